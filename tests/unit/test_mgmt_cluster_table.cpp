/*
 * Pins the exact text that printK8sClusterList writes for a list of clusters. The table helper
 * turns rows of five strings into K8sCluster records, prints them to a string stream and returns
 * the text, which linesOf cuts up where a test looks at single rows. The expectations cover the
 * empty table, column widths, non-ASCII names and control characters.
 */
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "commands/k8s.hpp"

namespace kiv {
namespace {

// getline drops the newline and adds no empty entry after the last one, so the count equals the
// number of printed lines. A raw newline inside a cell would raise it.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each row as the service sends it: id, ref id, name, org name, address.
std::string table(const std::vector<std::array<std::string, 5>>& rows) {
  std::vector<mgmt::K8sCluster> clusters;
  for (const auto& [id, refID, name, orgName, address] : rows) {
    clusters.push_back({PeerText(id), PeerText(refID), PeerText(name), PeerText(orgName), PeerText(address)});
  }
  std::ostringstream out;
  printK8sClusterList(clusters, out);
  return out.str();
}

TEST(ClusterTable, EmptyListIsFourLinesOfTitleWidth) {
  // The titles take 6 + 12 + 8 + 16 = 42 characters, a space on both sides of the four adds 8, and
  // five separators make 55.
  const std::string border = "+--------+--------------+----------+------------------+";
  const std::string text = table({});
  EXPECT_EQ(text, border + "\n| Ref ID | Cluster Name | Org Name | External Address |\n" + border + "\n" +
                      border + "\n");
  auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(line.size(), 55u) << line;
}

TEST(ClusterTable, RowsKeepReplyOrderAndHideTheId) {
  EXPECT_EQ(table({{"id-1", "c-17", "delta", "org1", ""}, {"id-2", "a", "b", "c", "d"}}),
            "+--------+--------------+----------+------------------+\n"
            "| Ref ID | Cluster Name | Org Name | External Address |\n"
            "+--------+--------------+----------+------------------+\n"
            "| c-17   | delta        | org1     |                  |\n"
            "| a      | b            | c        | d                |\n"
            "+--------+--------------+----------+------------------+\n");
}

TEST(ClusterTable, LongValuesWidenTheirColumn) {
  auto lines = linesOf(table({{"", "c-17", "delta", "org1", "k8s-master.example.internal:6443"},
                              {"", "reference-long", "n", "o", ""}}));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "+----------------+--------------+----------+----------------------------------+");
  EXPECT_EQ(lines[1], "| Ref ID         | Cluster Name | Org Name | External Address                 |");
  EXPECT_EQ(lines[3], "| c-17           | delta        | org1     | k8s-master.example.internal:6443 |");
  EXPECT_EQ(lines[4], "| reference-long | n            | o        |                                  |");
}

TEST(ClusterTable, NonAsciiNamesStayAligned) {
  auto lines = linesOf(table({{"", "c-1", "Zürich-süd-cluster", "ÖBB", ""}}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "| Ref ID | Cluster Name       | Org Name | External Address |");
  // The cluster name has 18 characters but 20 bytes in UTF-8. Padding must count characters, which
  // is why the border shows 20 dashes (18 plus two spaces) and not 22.
  EXPECT_EQ(lines[3], "| c-1    | Zürich-süd-cluster | ÖBB      |                  |");
  EXPECT_EQ(lines[0], "+--------+--------------------+----------+------------------+");
}

TEST(ClusterTable, ControlCharactersFromTheServiceShowAsEscapes) {
  auto text = table({{"", "c\r1", "cluster\x1b[31mRED", "org\x1b]0;title\x07", "10.0.0.1\n:6443"}});
  // A newline can't be searched for here, since the table's own lines end with it; the count of
  // five lines below covers that case.
  EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos);
  auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "| c\\r1   | cluster\\x1b[31mRED | org\\x1b]0;title\\a | 10.0.0.1\\n:6443  |");
  EXPECT_EQ(lines[0].size(), lines[3].size());
}

}  // namespace
}  // namespace kiv
