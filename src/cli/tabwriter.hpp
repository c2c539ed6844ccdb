#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// Aligns tab-terminated cells into columns the way Go's text/tabwriter does with
// padding character '\t': within a block of consecutive lines that have a cell
// in the same column, the column is as wide as its widest cell plus `padding`,
// rounded up to a multiple of `tabWidth`, and each cell is followed by as many
// tabs as reach that width. The text after a line's last tab is not a cell.
class TabWriter {
 public:
  TabWriter(int minWidth, int tabWidth, int padding) : minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding) {}

  void write(std::string_view text) { buffer_ += text; }
  // The aligned text of everything written so far; the buffer is emptied.
  std::string flush();

 private:
  struct Cell {
    std::string text;
    int width = 0;
  };
  using Line = std::vector<Cell>;

  void format(std::string& out, size_t line0, size_t line1);
  void writeLines(std::string& out, size_t line0, size_t line1);

  int minWidth_;
  int tabWidth_;
  int padding_;
  std::string buffer_;
  std::vector<Line> lines_;
  std::vector<int> widths_;
  bool lastLineEndsWithNewline_ = false;
};

}  // namespace kiv::cli
