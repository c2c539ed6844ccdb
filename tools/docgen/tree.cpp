/*
 * Flattens the command tree into a preorder list of nodes that point into the tree, so the tree
 * must outlive the list.
 */
#include "docgen/tree.hpp"

#include <algorithm>
#include <cctype>

namespace kiv::docgen {
namespace {

void visit(const cli::Command& command, const std::string& path, std::vector<Node>& nodes) {
  nodes.push_back({&command, path});
  for (const cli::Command* child : sortedChildren(command)) {
    // The root's path is empty, so its children get their bare name, without a leading blank.
    visit(*child, path.empty() ? child->name() : path + " " + child->name(), nodes);
  }
}

}  // namespace

std::vector<const cli::Command*> sortedChildren(const cli::Command& command) {
  std::vector<const cli::Command*> children;
  for (const auto& child : command.children) children.push_back(child.get());
  std::sort(children.begin(), children.end(),
            [](const cli::Command* a, const cli::Command* b) { return a->name() < b->name(); });
  return children;
}

std::vector<Node> walk(const cli::Command& root) {
  std::vector<Node> nodes;
  visit(root, "", nodes);
  return nodes;
}

std::string oneLine(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    // The cast keeps bytes above 127 from reaching isspace as negative values, which is undefined.
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      // The blank is only noted here and written before the next visible character, so " a\n\tb "
      // gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace kiv::docgen
