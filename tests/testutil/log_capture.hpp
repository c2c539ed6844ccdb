#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/sandbox.hpp"

namespace kiv::testing {

// Installs a process log writing to a temporary file for the life of the
// object, so a test can read the records its code wrote.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string text() const;
  std::vector<nlohmann::ordered_json> records() const;
  // Records whose "msg" is `msg`, or starts with it when `prefix` is true.
  std::vector<nlohmann::ordered_json> withMessage(const std::string& msg, bool prefix = false) const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace kiv::testing
