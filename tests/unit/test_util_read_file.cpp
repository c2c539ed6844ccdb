#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "testutil/sandbox.hpp"
#include "util/read_file.hpp"

namespace kiv {
namespace {
using kiv::testing::TempDir;
using kiv::testing::writeFile;

TEST(ReadWholeFile, ContentBeyondOneBufferAndErrorsNamingTheShownName) {
  TempDir dir;
  // Larger than one read, with a NUL, so that neither a short read nor a C string ends it.
  std::string content(3 * 8192 + 7, 'x');
  content[100] = '\0';
  writeFile(dir.path() / "big", content);
  auto read = readWholeFile((dir.path() / "big").string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, content);

  auto missing = readWholeFile((dir.path() / "missing").string(), "/etc/KIVSystem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /etc/KIVSystem: No such file or directory");

  const std::string directory = dir.path().string();
  auto unreadable = readWholeFile(directory);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + directory + ": Is a directory");
}

TEST(ReadWholeFile, FifoWithoutWriterDoesNotWait) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = readWholeFile(fifo);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "");
}

}  // namespace
}  // namespace kiv
