#include "cli/tabwriter.hpp"

namespace kiv::cli {
namespace {
int runeCount(std::string_view text) {
  int count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}
}  // namespace

std::string TabWriter::flush() {
  lines_.clear();
  Line current;
  std::string cell;
  for (char c : buffer_) {
    if (c == '\t' || c == '\n') {
      current.push_back({cell, runeCount(cell)});
      cell.clear();
      if (c == '\n') {
        lines_.push_back(std::move(current));
        current.clear();
      }
    } else {
      cell += c;
    }
  }
  lastLineEndsWithNewline_ = cell.empty() && current.empty();
  if (!lastLineEndsWithNewline_) {
    current.push_back({cell, runeCount(cell)});
    lines_.push_back(std::move(current));
  }
  buffer_.clear();

  std::string out;
  widths_.clear();
  format(out, 0, lines_.size());
  return out;
}

void TabWriter::format(std::string& out, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    // This line has a cell in this column: print the lines before the block.
    writeLines(out, line0, current);
    line0 = current;
    int width = minWidth_;
    for (; current < line1; ++current) {
      const Line& line = lines_[current];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    format(out, line0, current);
    widths_.pop_back();
    line0 = current;
    if (current >= line1) break;
  }
  writeLines(out, line0, line1);
}

void TabWriter::writeLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& cell = line[j];
      out += cell.text;
      if (j < widths_.size() && j + 1 < line.size()) {
        int cellWidth = (widths_[j] + tabWidth_ - 1) / tabWidth_ * tabWidth_;
        int padding = cellWidth - cell.width;
        out.append(static_cast<size_t>((padding + tabWidth_ - 1) / tabWidth_), '\t');
      }
    }
    if (i + 1 < lines_.size() || lastLineEndsWithNewline_) out += '\n';
  }
}

}  // namespace kiv::cli
