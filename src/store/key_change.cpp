#include "store/key_change.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log/log.hpp"
#include "store/atomic_file.hpp"

namespace kiv::store {
namespace {
// The first line of a pending runtime file; the reader skips it as a comment.
constexpr std::string_view kMarker = "#pending for system file sha256 ";

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(fmt::format("read {}: read error", path));
  return text;
}
}  // namespace

std::string pendingRuntimePath(const std::string& runtimePath) { return runtimePath + ".new"; }

Status writePendingRuntime(const std::string& runtimePath, std::string_view systemText,
                           std::string_view runtimeText, const std::string& shownName) {
  std::string content = fmt::format("{}{}\n", kMarker, sha256Hex(systemText));
  content += runtimeText;
  return writeFileAtomically(pendingRuntimePath(runtimePath), content, 0660, shownName + ".new");
}

Status commitPendingRuntime(const std::string& runtimePath) {
  return replaceFileWith(pendingRuntimePath(runtimePath), runtimePath);
}

void discardPendingRuntime(const std::string& runtimePath) {
  ::unlink(pendingRuntimePath(runtimePath).c_str());
}

Status finishKeyChange(const std::string& systemPath, const std::string& runtimePath) {
  const std::string pending = pendingRuntimePath(runtimePath);
  if (::access(pending.c_str(), F_OK) != 0) return {};
  auto pendingText = readWhole(pending);
  auto systemText = readWhole(systemPath);
  if (pendingText && systemText &&
      pendingText->starts_with(fmt::format("{}{}\n", kMarker, sha256Hex(*systemText)))) {
    log::info("Finishing an interrupted change of the master key");
    return commitPendingRuntime(runtimePath);
  }
  log::info("Dropping an unfinished change of the master key");
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("remove {}: {}", pending, std::strerror(errno)));
  }
  return {};
}

}  // namespace kiv::store
