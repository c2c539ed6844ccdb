/*
 * Breaks things for tests on purpose: it starts, holds back and kills child processes, mounts
 * small or read-only file systems over directories, fills them up and probes file locks. Child and
 * TestMount own what they start or mount, and their destructors end it even when a test fails
 * halfway. FaultRandom supplies repeatable choices, and the sandbox helpers at the end prepare and
 * compare configuration files.
 */
#include "testutil/fault_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/fd.hpp"

namespace kiv::testing {
namespace fs = std::filesystem;

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& input, bool gate,
             bool capture) {
  // The input goes through a file, not a pipe, so that a killed child never
  // leaves the parent blocked on a write.
  char inputPath[] = "/tmp/kivchild-in-XXXXXX";
  int inFd = ::mkstemp(inputPath);
  if (inFd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(inputPath);
  if (!input.empty() && ::write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("write failed");
  }
  ::lseek(inFd, 0, SEEK_SET);

  int outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (capture) {
    char outPath[] = "/tmp/kivchild-out-XXXXXX";
    ::close(outFd);
    outFd = ::mkstemp(outPath);
    captureFile_ = outPath;
  }
  int gatePipe[2] = {-1, -1};
  if (gate && ::pipe2(gatePipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // Built before the fork, which leaves the child only descriptor calls and exec.run().
  const ChildExec exec(program, args, env);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (gate) {
      ::close(gatePipe[1]);
      char byte;
      // No byte is ever sent: the read returns 0 once every write end is closed, which is why the
      // child closes its own copy first. A child forked later holds a copy of this write end until
      // it runs its program, so release all gated children before waiting for one.
      while (::read(gatePipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    exec.run();
  }
  ::close(inFd);
  ::close(outFd);
  if (gate) {
    ::close(gatePipe[0]);
    gate_ = gatePipe[1];
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
  release();
  // A child not yet reaped is killed and waited for, so neither a process nor a zombie outlives
  // the object.
  if (!status_) {
    kill(SIGKILL);
    wait();
  }
  if (!captureFile_.empty()) ::unlink(captureFile_.c_str());
}

void Child::release() {
  if (gate_ >= 0) ::close(gate_);
  gate_ = -1;
}

void Child::kill(int signal) {
  // After reaping, the pid may belong to another process, so no signal is sent once the status is
  // known.
  if (!status_) ::kill(pid_, signal);
}

int Child::wait() {
  if (status_) return *status_;
  // A child still held at the gate would never end, so waiting opens it.
  release();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

bool Child::ended() {
  if (status_) return true;
  int status = 0;
  // A successful call here reaps the child, so the status must be stored for a later wait(). A
  // gated child counts as running.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::string Child::output() const { return captureFile_.empty() ? "" : readFile(captureFile_); }

void releaseAll(std::vector<Child*> children) {
  for (auto* child : children) child->release();
}

FaultRandom::FaultRandom() {
  const char* fixed = std::getenv("KIV_FAULT_SEED");
  // KIV_FAULT_SEED is read as a decimal number; without it the clock gives a new seed for each
  // object.
  seed_ = fixed != nullptr
              ? std::strtoull(fixed, nullptr, 10)
              : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  state_ = seed_;
}

std::uint64_t FaultRandom::below(std::uint64_t bound) {
  // splitmix64: small, and the same sequence on every platform for a seed.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // A bound of 10 gives 0 to 9. A bound of 0 gives 0 but still advances the sequence.
  return bound == 0 ? 0 : z % bound;
}

namespace {
std::string mountError(const std::string& what) {
  return what + ": " + std::strerror(errno) + (runningAsRoot() ? "" : " (needs root)");
}

// Copies the regular files of `from` into `to`, keeping owner and mode.
void copyFiles(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) {
      // The owner is set before the mode because chown may clear the set-user-ID and set-group-ID
      // bits. Without root it can fail, and the copy then keeps the caller as owner.
      [[maybe_unused]] int ignored = ::chown((to / entry.path().filename()).c_str(), st.st_uid, st.st_gid);
      ::chmod((to / entry.path().filename()).c_str(), st.st_mode & 07777);
    }
  }
}
}  // namespace

TestMount TestMount::smallTmpfs(const fs::path& dir, std::size_t bytes) {
  TestMount mount;
  // The copy sits beside the directory, "/a/etc.saved" for "/a/etc", so the mount does not hide
  // it.
  fs::path saved = dir.string() + ".saved";
  fs::create_directories(saved);
  copyFiles(dir, saved);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    mount.error_ = mountError("mount tmpfs on " + dir.string());
    fs::remove_all(saved);
    return mount;
  }
  // The destructor unmounts only when dir_ is set. Setting it before the files are copied in means
  // that a copy that throws, for instance because the tmpfs is too small, still leads to an
  // unmount.
  mount.dir_ = dir;
  mount.copyBack_ = true;
  copyFiles(saved, dir);
  fs::remove_all(saved);
  return mount;
}

TestMount TestMount::readOnly(const fs::path& dir) {
  TestMount mount;
  // Linux ignores MS_RDONLY while creating a bind mount, so the read-only flag takes a second,
  // remounting call.
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    mount.error_ = mountError("bind " + dir.string());
    return mount;
  }
  // Set between the two calls, so that the bind is undone even when the remount fails.
  mount.dir_ = dir;
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    mount.error_ = mountError("remount read-only " + dir.string());
  }
  return mount;
}

// The source's dir_ is emptied so that only one of the two objects unmounts.
TestMount::TestMount(TestMount&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), error_(std::move(other.error_)), copyBack_(other.copyBack_) {}

TestMount::~TestMount() {
  if (dir_.empty()) return;
  fs::path saved = dir_.string() + ".saved";
  if (copyBack_) {
    // These files are not carried back to the real directory; "filler" is the one fillFileSystem()
    // leaves.
    for (const char* name : {"filler", "spare0", "spare1"}) fs::remove(dir_ / name);
    fs::create_directories(saved);
    // The contents must be saved before the unmount discards the tmpfs. Copying back only adds and
    // overwrites, so a file deleted during the test reappears from the directory underneath.
    copyFiles(dir_, saved);
  }
  ::umount2(dir_.c_str(), MNT_DETACH);
  if (copyBack_) {
    copyFiles(saved, dir_);
    fs::remove_all(saved);
  }
}

// Stops only when a write fails, so `dir` should lie on a small mount such as smallTmpfs().
fs::path fillFileSystem(const fs::path& dir) {
  fs::path filler = dir / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open filler failed");
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // A tmpfs may still take a partial page.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
  return filler;
}

void prepareConfiguredSandbox(const Sandbox& sandbox) {
  auto first = sandbox.run({"args", "list"}, "yes\n");
  if (first.status != 0) throw std::runtime_error("first run failed: " + first.out + first.err);
  // An unmarked secret is taken as it stands and written back encrypted.
  writeFile(sandbox.runtimeFile(), std::string("kiv.drovik-endpoint.url=https://drovik\n"
                                               "kiv.drovik-endpoint.sauser=kiv\n"
                                               "kiv.drovik-endpoint.sapass=") +
                                       kFaultSecret + "\njvm.options=-Xmx1g\n");
  // This second run does the encrypting. The file itself is checked, not the run's exit status.
  auto second = sandbox.run({"args", "list"});
  if (readFile(sandbox.runtimeFile()).find("sapass=ENC:") == std::string::npos) {
    throw std::runtime_error("secret not stored encrypted: " + second.out + second.err);
  }
}

std::string withoutCiphertexts(const std::string& runtimeText) {
  // "sapass=ENC:ab12" becomes "sapass=ENC:", while unencrypted values stay and are still compared.
  static const std::regex encrypted("=ENC:[^\n]*");
  return std::regex_replace(runtimeText, encrypted, "=ENC:");
}

std::vector<std::string> filesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // Names come in directory order, which is unspecified.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

bool lockHeld(const fs::path& path) {
  kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct flock probe {};
  // A write lock conflicts with read and write locks alike, so the probe finds both; the kernel
  // sets F_UNLCK when nothing conflicts. Locks of the calling process never conflict with its own
  // probe, and closing this descriptor drops any it holds on the file.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return ::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A missing lock file counts as free.
bool lockFree(const Sandbox& sandbox) { return !lockHeld(sandbox.file("/etc/KIVSystem.lock")); }

}  // namespace kiv::testing
