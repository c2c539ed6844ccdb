#include "model/print.hpp"

#include <algorithm>
#include <ostream>

#include "util/goquote.hpp"

namespace kiv::model {
namespace {
// Padding counts characters (UTF-8 code points) while widths count bytes, so
// only ASCII columns line up exactly.
std::size_t charCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void appendPadLeft(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = charCount(text);
  out.append(width > n ? width - n : 0, ' ').append(text);
}

void appendPadRight(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = charCount(text);
  out.append(text).append(width > n ? width - n : 0, ' ');
}
}  // namespace

std::string PrintKVWithFormat(std::string_view title, const std::map<std::string, std::string>& kvs,
                              const std::vector<std::string>& keys) {
  // Values come from files and from servers: a control character in a cell
  // shows as an escape and cannot act on the terminal. Widths are those of the
  // cells as shown.
  long kmax = 0, vmax = 0;
  for (const auto& [label, value] : kvs) {
    kmax = std::max(kmax, static_cast<long>(escapeControls(label).size()));
    vmax = std::max(vmax, static_cast<long>(escapeControls(value).size()));
  }
  const long titleLen = static_cast<long>(title.size());
  const long e = (kmax + vmax + 5 - titleLen) / 2;  // truncates toward zero
  const long margin = e < 0 ? 1 : e;
  long kw = kmax, vw = vmax;
  if (e < 0) kw = vw = titleLen / 2 - 2;

  std::string out;
  out.append(static_cast<std::size_t>(margin), ' ')
      .append(title)
      .append(static_cast<std::size_t>(margin), ' ');
  out += '\n';
  std::string border = "+" + std::string(static_cast<std::size_t>(kw + 2), '-') + "+" +
                       std::string(static_cast<std::size_t>(vw + 2), '-') + "+\n";
  out += border;
  // Keys usually come in the table's own order: the entry after the previous
  // one is tried before a search.
  auto next = kvs.begin();
  for (const auto& label : keys) {
    auto it = next != kvs.end() && next->first == label ? next : kvs.find(label);
    if (it == kvs.end()) continue;
    next = std::next(it);
    out.append("| ");
    appendPadLeft(out, escapeControls(label), static_cast<std::size_t>(kmax));
    out.append(" | ");
    appendPadRight(out, escapeControls(it->second), static_cast<std::size_t>(vmax));
    out.append(" |\n");
  }
  out += border;
  return out;
}

Status writeText(std::ostream& writer, std::string_view text) {
  writer.write(text.data(), static_cast<std::streamsize>(text.size()));
  writer.flush();
  if (!writer) return fail("write error: failed to write to the output");
  return {};
}

}  // namespace kiv::model
