#include "store/kv_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <vector>

#include "util/goquote.hpp"
#include "util/text.hpp"

namespace kiv::store {

std::optional<std::string_view> keyOfLine(std::string_view line) {
  if (line.starts_with("//") || line.starts_with("#")) return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = trim(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return key;
}

Status checkLine(std::string_view key, std::string_view value) {
  if (holdsControlCharacter(key)) return fail(fmt::format("the key {} holds a control character", goQuote(key)));
  if (holdsControlCharacter(value)) return fail(fmt::format("the value of {} holds a control character", key));
  return {};
}

Status checkKeyReadsBack(std::string_view key) {
  if (auto fits = checkLine(key, ""); !fits) return fits;
  if (keyOfLine(std::string(key) + "=") != key)
    return fail(fmt::format("the key {} does not read back as itself", goQuote(key)));
  return {};
}

Result<KeyValues> loadFromReader(std::istream& reader) {
  KeyValues values;
  // A line of kMaxLineBytes or more fails the read without the rest of it
  // being read: getline stops with failbit once the buffer is full.
  std::vector<char> buffer(kMaxLineBytes);
  auto hint = values.end();
  for (;;) {
    reader.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (reader.fail() && !reader.eof() && !reader.bad()) {
      return fail("failed to read configuration: line too long (64 KiB or more)");
    }
    // The count includes the LF that ended the line; a last line has none.
    auto length = static_cast<std::size_t>(reader.gcount());
    if (length == 0 && reader.eof()) break;
    if (!reader.eof()) --length;
    std::string_view view(buffer.data(), length);
    if (view.ends_with('\r')) view.remove_suffix(1);
    if (auto key = keyOfLine(view)) {
      // Files are written in key order within each block, so the place
      // right after the previous key is usually the one.
      hint = std::next(values.insert_or_assign(hint, std::string(*key),
                                               std::string(trim(view.substr(view.find('=') + 1)))));
    }
    if (reader.eof() || reader.bad()) break;
  }
  if (reader.bad()) return fail("failed to read configuration: read error");
  return values;
}

Status checkLinesWriteBack(std::string_view text) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto key = keyOfLine(line);
    if (!key) continue;
    if (auto fits = checkLine(*key, trim(line.substr(line.find('=') + 1))); !fits)
      return fail(fmt::format("line {}: {}", number, fits.error().message()));
  }
  return {};
}

std::string keyLineStart(std::string_view key) {
  // A key that starts like a comment came from a line with blanks before it;
  // written with one blank it reads back as the same key.
  if (key.starts_with("#") || key.starts_with("//")) return " " + std::string(key);
  return std::string(key);
}

Status checkLineLengths(std::string_view text, std::string_view shownPath) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (end >= kMaxLineBytes) {
      const std::string_view line = text.substr(0, end);
      return fail(fmt::format("save {}: the value of {} is too long (64 KiB or more)", shownPath,
                              line.substr(0, std::min<std::size_t>(line.find('='), 256))));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return {};
}

}  // namespace kiv::store
