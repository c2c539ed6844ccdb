/*
 * Points the process log at a file in a temporary directory from construction to destruction, and
 * reads that file again from disk on each query, so a query sees what had reached the file by
 * then.
 */
#include "testutil/log_capture.hpp"

#include <sstream>
#include <stdexcept>

#include "log/log.hpp"

namespace kiv::testing {

LogCapture::LogCapture() : path_(dir_.path() / "kiv-cli.log") {
  ensureServiceAccount();
  auto opened = log::Logger::open(path_.string());
  if (!opened) throw std::runtime_error("cannot open the test log: " + opened.error().message());
  log::install(std::move(*opened));
}

LogCapture::~LogCapture() { log::uninstall(); }

std::string LogCapture::text() const { return readFile(path_); }

std::vector<nlohmann::ordered_json> LogCapture::records() const {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text());
  // A line that is not valid JSON makes parse throw, so a malformed record fails the test instead
  // of being skipped.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

std::vector<nlohmann::ordered_json> LogCapture::withMessage(const std::string& msg, bool prefix) const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& record : records()) {
    std::string text = record.value("msg", "");
    if (prefix ? text.starts_with(msg) : text == msg) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace kiv::testing
