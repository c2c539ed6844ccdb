#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/peer_text.hpp"

#include "util/fd.hpp"

namespace kiv::log {

// One named field of a record. An error field whose error is absent is left out.
class Field {
 public:
  Field(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  Field(std::string key, const char* value) : key_(std::move(key)), value_(value) {}
  Field(std::string key, std::string_view value) : key_(std::move(key)), value_(std::string(value)) {}
  // A peer's text is a JSON string of its own in the log: whole, its line
  // feeds escaped by the encoding.
  Field(std::string key, const PeerText& value) : key_(std::move(key)), value_(value.bytes()) {}
  Field(std::string key, std::int64_t value) : key_(std::move(key)), value_(value) {}
  Field(std::string key, int value) : key_(std::move(key)), value_(value) {}
  Field(std::string key, const Error& error) : key_(std::move(key)), value_(error.message()) {}
  Field(std::string key, const std::optional<Error>& error) : key_(std::move(key)) {
    if (error) value_ = error->message();
    else present_ = false;
  }
  Field(std::string key, nlohmann::ordered_json value) : key_(std::move(key)), value_(std::move(value)) {}

  const std::string& key() const { return key_; }
  const nlohmann::ordered_json& value() const { return value_; }
  bool present() const { return present_; }

 private:
  std::string key_;
  nlohmann::ordered_json value_;
  bool present_ = true;
};

enum class Level { Info, Error };

// The structured logger: JSON lines appended to one file, caller annotated,
// stack traces on error records, sampled per level and message: each pair's
// one-second window opens with its first record.
class Logger {
 public:
  // What the sampling windows are measured with (tests hand in their own).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Prepares the file (created 0660 and given to the service account when
  // running as root, left alone when present) and opens it for appending. A
  // symbolic link, a FIFO or a file with more than one link at the path is
  // refused (openFileForKiv). Errors name the file `shownName` when given.
  static Result<std::unique_ptr<Logger>> open(const std::string& path, Clock clock = {},
                                              const std::string& shownName = {});
  // A logger that hands each finished line to `sink` instead of a file (the
  // worker process, whose lines the monitor appends).
  using LineSink = std::function<void(std::string_view line)>;
  static std::unique_ptr<Logger> forwarding(LineSink sink, Clock clock = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void info(std::string_view msg, const std::vector<Field>& fields = {},
            std::source_location where = std::source_location::current());
  void error(std::string_view msg, const std::vector<Field>& fields = {},
             std::source_location where = std::source_location::current());

  void write(Level level, std::string_view msg, const std::vector<Field>& fields, std::source_location where);
  // Appends one record line made by another logger (a forwarding one).
  void appendLine(std::string_view line);

 private:
  Logger(Fd fd, Clock clock);
  bool sampled(Level level, std::string_view msg);

  Fd fd_;
  LineSink sink_;
  Clock clock_;
  struct Sampler;
  std::unique_ptr<Sampler> sampler_;
};

// The process-wide handles. Until `prepareLogger` (or `install`) has run, records
// are dropped, so library code can log from unit tests without a log file.
Logger& logger();
bool ready();
// The formatted-message view: callers build the message (fmt::format) and the
// record carries their location.
void sinfo(std::string_view message, std::source_location where = std::source_location::current());

// Starts the log at "<workDir>/log/kiv-cli.log" (workDir is a real location; the
// sandbox build resolves it).
Status prepareLogger(std::string_view workDir);
// Installs a logger as the process-wide one (tests use it with a temporary file).
void install(std::unique_ptr<Logger> logger);
void uninstall();

// Convenience forms of logger().info / logger().error.
inline void info(std::string_view msg, const std::vector<Field>& fields = {},
                 std::source_location where = std::source_location::current()) {
  logger().info(msg, fields, where);
}
inline void error(std::string_view msg, const std::vector<Field>& fields = {},
                  std::source_location where = std::source_location::current()) {
  logger().error(msg, fields, where);
}

}  // namespace kiv::log
