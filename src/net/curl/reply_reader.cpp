#include "net/curl/reply_reader.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "net/curl/transfer.hpp"
#include "util/text.hpp"

namespace kiv::net::curl {
namespace {

// A header line's blanks, and its line break at the end.
std::string trimmed(std::string_view s) { return std::string(trim(s, " \t", " \t\r\n")); }

// "HTTP/1.1 404 Not Found", "HTTP/2 200".
void parseStatusLine(std::string_view line, Response& response) {
  std::string text = trimmed(line);
  size_t firstSpace = text.find(' ');
  std::string protocol = text.substr(0, firstSpace);
  response.protocol = protocol == "HTTP/2" ? "HTTP/2.0" : protocol == "HTTP/3" ? "HTTP/3.0" : protocol;
  response.status = firstSpace == std::string::npos ? 0 : std::atoi(text.c_str() + firstSpace + 1);
  size_t secondSpace = firstSpace == std::string::npos ? std::string::npos : text.find(' ', firstSpace + 1);
  response.reason = PeerText(secondSpace == std::string::npos ? "" : text.substr(secondSpace + 1));
  response.headers.clear();
}

}  // namespace

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->take(size * count)) return 0;
  transfer->headerBytes += size * count;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Interim (1xx) and proxy CONNECT replies come first; the last head wins.
    parseStatusLine(line, transfer->response);
    transfer->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->headersDone = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.push_back(
        {trimmed(line.substr(0, colon)), PeerText(trimmed(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->take(size * count)) return 0;
  transfer->response.body.append(data, size * count);
  return size * count;
}

}  // namespace kiv::net::curl
