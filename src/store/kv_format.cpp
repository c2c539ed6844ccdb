#include "store/kv_format.hpp"

#include <filesystem>
#include <istream>

#include "util/paths.hpp"

namespace kiv::store {
namespace {
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// One line without its LF; false at the end of input. A line that reaches the
// limit is reported through `tooLong` without reading the rest of it.
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  std::istream::sentry ok(in, true);
  if (!ok) return false;
  auto* buf = in.rdbuf();
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
    if (line.size() >= kMaxLineBytes) {
      tooLong = true;
      return true;
    }
  }
}
}  // namespace

Result<KeyValues> loadFromReader(std::istream& reader) {
  KeyValues values;
  std::string line;
  bool tooLong = false;
  while (readLine(reader, line, tooLong)) {
    if (tooLong) return fail("failed to read configuration: line too long (64 KiB or more)");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view view(line);
    if (view.starts_with("//") || view.starts_with("#")) continue;
    auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(view.substr(0, eq));
    if (key.empty()) continue;
    values[std::string(key)] = std::string(trim(view.substr(eq + 1)));
  }
  if (reader.bad()) return fail("failed to read configuration: read error");
  return values;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

std::string onDisk(std::string_view realPath) { return paths::resolve(cleanPath(realPath)); }

}  // namespace kiv::store
