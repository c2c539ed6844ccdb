#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testutil/sandbox.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"

namespace kiv {
namespace {
using kiv::testing::TempDir;
using kiv::testing::writeFile;

TEST(ReadRegularFile, ContentBeyondOneBufferAndErrorsNamingTheShownName) {
  TempDir dir;
  // Larger than one read, with a NUL, so that neither a short read nor a C string ends it.
  std::string content(3 * 8192 + 7, 'x');
  content[100] = '\0';
  writeFile(dir.path() / "big", content);
  auto read = readRegularFile((dir.path() / "big").string(), content.size());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, content);

  auto missing = readRegularFile((dir.path() / "missing").string(), 100, "/etc/KIVSystem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /etc/KIVSystem: No such file or directory");

  auto directory = readRegularFile(dir.path().string(), 100, "/etc/KIVSystem");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "open /etc/KIVSystem: is not a regular file");
}

// Whatever stands at the path, the read ends at once: a FIFO nobody writes,
// a device without end, a sparse file far beyond the bound.
TEST(ReadRegularFile, RefusesWhatIsNotABoundedRegularFileWithoutWaiting) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = (dir.path() / "sparse").string();
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, "open /etc/KIVEnvironments: is not a regular file"},
      {"/dev/zero", "open /etc/KIVEnvironments: is not a regular file"},
      {sparse, "read /etc/KIVEnvironments: larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto read = readRegularFile(c.path, kMaxConfigFileBytes, "/etc/KIVEnvironments");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// A regular file's size tells before any read whether what is left from the
// offset fits: a file too large is refused with nothing read (the offset has
// not moved), one that fits from a later offset is read from there.
TEST(ReadBounded, ARegularFileTooLargeIsRefusedBeforeAnythingIsRead) {
  TempDir dir;
  const auto path = dir.path() / "file";
  writeFile(path, "0123456789" + std::string(100, 'x'));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (const off_t start : {off_t{0}, off_t{10}}) {
    SCOPED_TRACE(start);
    ASSERT_EQ(::lseek(fd.get(), start, SEEK_SET), start);
    auto read = readBounded(fd.get(), "the file", 99);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "read the file: larger than 99 bytes");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), start) << "read before refusing";
  }
  ASSERT_EQ(::lseek(fd.get(), 11, SEEK_SET), 11);
  auto rest = readBounded(fd.get(), "the file", 99);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, std::string(99, 'x'));
}

TEST(ReadBounded, ABoundReachedWhileReadingFailsToo) {
  // A pipe has no size to look at first: the bound holds while reading.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::write(pipe[1], "0123456789", 10), 10);
  ::close(pipe[1]);
  auto read = readBounded(pipe[0], "the pipe", 9);
  ::close(pipe[0]);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read the pipe: larger than 9 bytes");
}

}  // namespace
}  // namespace kiv
