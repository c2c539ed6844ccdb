#include "log/log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "util/accounts.hpp"
#include "util/paths.hpp"
#include "util/write_all.hpp"

namespace kiv::log {
namespace {

// Within a window the first 100 records of a message are written, then one in every 100: the
// 200th, the 300th and so on.
constexpr int kSampleFirst = 100;
constexpr int kSampleThereafter = 100;

// A function-local static is built on first use, so logging works even from code that runs before
// `main`.
std::unique_ptr<Logger>& installed() {
  static std::unique_ptr<Logger> instance;
  return instance;
}

std::string levelName(Level level) { return level == Level::Error ? "error" : "info"; }

// The JSON writer escapes the C0 controls only. DEL, the C1 controls (U+0080
// to U+009F: CSI, which some terminals act on, and NEL, which some viewers
// take for a line break) and the separators U+2028 and U+2029 may come from a
// peer's text; they are written as JSON escapes, so that a record read on a
// terminal or in a viewer stays one line of plain text. Outside its strings a
// record holds ASCII only, so every escape lands inside a string.
std::string escapeInvisibleControls(std::string line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    const auto third = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else if (byte == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
      out += fmt::format("\\u{:04x}", 0x2000 + (third - 0x80));
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

// "2026-12-16T07:38:54.123+0100", or "...Z" at offset zero.
std::string timestampNow() {
  auto now = std::chrono::system_clock::now();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  std::string zone = "Z";
  if (offset != 0) {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first because / and % on a negative offset would give negative parts.
    // An offset of 19800 seconds gives "+0530", and -12600 gives "-0330".
    long abs = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02}{:02}", sign, abs / 3600, (abs % 3600) / 60);
  }
  return fmt::format("{}.{:03}{}", date, millis, zone);
}

// The last directory and the file name of the source, then the line.
std::string shortCaller(const std::source_location& where) {
  std::string_view file = where.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto previous = file.rfind('/', last - 1);
    file.remove_prefix(previous == std::string_view::npos ? 0 : previous + 1);
  }
  return fmt::format("{}:{}", file, where.line());
}

std::string stackTrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 2; i < count; ++i) {  // skip the logger's own frames
    if (!trace.empty()) trace += '\n';
    // `backtrace_symbols` returns null when it cannot allocate; the bare addresses are written
    // then.
    trace += symbols != nullptr ? symbols[i] : fmt::format("{}", frames[i]);
  }
  // The array and its strings are one allocation, so a single `free` releases them all.
  std::free(symbols);
  return trace;
}

class NullSink {
 public:
  static Logger& get();
};

}  // namespace

// Counts records per level and message text. Each distinct text gets a window of its own, so
// varying data belongs in the fields: put into the message, it would defeat the sampling.
struct Logger::Sampler {
  struct Window {
    std::chrono::steady_clock::time_point opened;
    int count = 0;
  };
  std::map<std::pair<Level, std::string>, Window> windows;
};

// An empty `clock` selects the steady clock, which does not jump when the system time is changed.
Logger::Logger(Fd fd, Clock clock)
    : fd_(std::move(fd)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sampler_(std::make_unique<Sampler>()) {}

Result<std::unique_ptr<Logger>> Logger::open(const std::string& path, Clock clock,
                                             const std::string& shownName) {
  Fd fd;
  // An empty path gives a logger without a file, which drops its records; `NullSink` is built this
  // way.
  if (!path.empty()) {
    // The log directory belongs to the service account, so whatever stands at
    // the path may have been put there by it: a link or a hard link to another
    // file, a FIFO. Only a regular file of its own is opened.
    auto opened = openFileForKiv(path, O_WRONLY | O_APPEND, ExistingFile::Keep, shownName);
    if (!opened) return fail(opened.error());
    fd = std::move(*opened);
  }
  std::unique_ptr<Logger> logger(new Logger(std::move(fd), std::move(clock)));
  return logger;
}

std::unique_ptr<Logger> Logger::forwarding(LineSink sink, Clock clock) {
  std::unique_ptr<Logger> logger(new Logger(Fd(), std::move(clock)));
  logger->sink_ = std::move(sink);
  return logger;
}

// Defined here because the `unique_ptr` member needs the complete `Sampler` to destroy it.
Logger::~Logger() = default;

bool Logger::sampled(Level level, std::string_view msg) {
  const auto now = clock_();
  // `try_emplace` leaves an existing window as it is; a new one starts at 0 and is counted below.
  auto [entry, opened] = sampler_->windows.try_emplace({level, std::string(msg)}, Sampler::Window{now, 0});
  Sampler::Window& window = entry->second;
  if (!opened && now - window.opened >= std::chrono::seconds(1)) window = {now, 0};
  // Dropped records count too, which is how the 200th is reached after the 101st to 199th were
  // skipped.
  int n = ++window.count;
  return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

void Logger::write(Level level, std::string_view msg, const std::vector<Field>& fields,
                   std::source_location where) {
  if ((!fd_ && !sink_) || !sampled(level, msg)) return;
  nlohmann::ordered_json record;
  record["level"] = levelName(level);
  record["timestamp"] = timestampNow();
  record["caller"] = shortCaller(where);
  record["msg"] = std::string(msg);
  for (const Field& field : fields) {
    if (field.present()) record[field.key()] = field.value();
  }
  if (level == Level::Error) record["stacktrace"] = stackTrace();
  std::string line =
      escapeInvisibleControls(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
  if (sink_) {
    sink_(line);
    return;
  }
  appendLine(line);
}

void Logger::appendLine(std::string_view line) {
  if (!fd_) return;
  // A failed write does not stop the command.
  [[maybe_unused]] auto written = writeAll(fd_.get(), line, "log");
}

void Logger::info(std::string_view msg, const std::vector<Field>& fields, std::source_location where) {
  write(Level::Info, msg, fields, where);
}

void Logger::error(std::string_view msg, const std::vector<Field>& fields, std::source_location where) {
  write(Level::Error, msg, fields, where);
}

Logger& NullSink::get() {
  // Dereferenced without a check: with an empty path, `open` has no step that can fail.
  static std::unique_ptr<Logger> sink = std::move(*Logger::open(""));
  return *sink;
}

Logger& logger() {
  auto& current = installed();
  return current ? *current : NullSink::get();
}

bool ready() { return installed() != nullptr; }

void sinfo(std::string_view message, std::source_location where) { logger().info(message, {}, where); }

Status prepareLogger(std::string_view workDir) {
  const std::string realPath = fmt::format("{}/log/kiv-cli.log", workDir);
  // The resolved path is opened, while errors name the unresolved one. On failure the logger
  // installed before stays in place.
  auto opened = Logger::open(paths::resolve(realPath), {}, realPath);
  if (!opened) return fail(opened.error());
  install(std::move(*opened));
  return {};
}

// Destroys the previous logger, so a reference obtained from `logger()` must not be kept across
// this call or `uninstall`.
void install(std::unique_ptr<Logger> logger) { installed() = std::move(logger); }
void uninstall() { installed().reset(); }

}  // namespace kiv::log
