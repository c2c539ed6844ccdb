#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "util/fd.hpp"
#include "util/write_all.hpp"

namespace kiv {
namespace {

void ignoreSignal(int) {}

// A write that a signal stops once part of the buffer is in: the system
// returns the part's length, and the rest must still follow.
TEST(WriteAll, GoesOnAfterAWriteThatASignalCutShort) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  const int capacity = ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);

  struct sigaction interrupt {};
  interrupt.sa_handler = ignoreSignal;  // no SA_RESTART: the write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

  const std::string data(static_cast<std::size_t>(capacity) * 16, 'x');
  Status written;
  std::thread writer([&] {
    written = writeAll(writeEnd.get(), data, "pipe");
    writeEnd.reset();  // the end of the data for the reader
  });
  // A full pipe means the writer is inside its first write with part of the
  // buffer written: the signal now ends that write short.
  for (int queued = 0; queued < capacity;) ASSERT_EQ(::ioctl(readEnd.get(), FIONREAD, &queued), 0);
  ::pthread_kill(writer.native_handle(), SIGUSR1);

  std::string received;
  char chunk[4096];
  for (ssize_t n = 0; (n = ::read(readEnd.get(), chunk, sizeof chunk)) > 0;)
    received.append(chunk, static_cast<std::size_t>(n));
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "the bytes arrived changed";
}

// Writes twenty bytes under a ten-byte file size limit and ends the process:
// status 0 when writeAll refused with the system's reason and the file holds
// the ten bytes that fitted. (The limit holds for the death test's capture of
// standard error too, so the outcome goes out as the status.)
[[noreturn]] void writePastTheSizeLimit(int fd, std::optional<off_t> offset) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{10, 10};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto written = writeAll(fd, "twenty bytes of text", "the file", offset);
  const bool refused = !written && written.error().message() == "write the file: File too large";
  std::_Exit(refused && ::lseek(fd, 0, SEEK_END) == 10 ? 0 : 1);
}

// Part of the buffer fits below the file size limit: the rest is refused, and
// that refusal is the result, not a success for the part that went in.
// At the file offset and at a given one, which must move on with each part.
TEST(WriteAll, ReportsTheRefusalAfterAPartialWrite) {
  for (const std::optional<off_t> offset : {std::optional<off_t>{}, std::optional<off_t>{0}}) {
    SCOPED_TRACE(offset ? "at an offset" : "at the file offset");
    char path[] = "/tmp/kiv-write-all-XXXXXX";
    Fd file(::mkstemp(path));
    ASSERT_TRUE(file);
    ::unlink(path);
    EXPECT_EXIT(writePastTheSizeLimit(file.get(), offset), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kiv
