#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/metadata.hpp"
#include "util/error.hpp"

namespace kiv::model {

// The bordered two-column table: a title line, a border, one row per label of
// `keys` that `kvs` holds (labels right-aligned, values left-aligned), a border.
std::string PrintKVWithFormat(std::string_view title, const std::map<std::string, std::string>& kvs,
                              const std::vector<std::string>& keys);

// Writes `text` in one write; fails when the stream does.
Status writeText(std::ostream& writer, std::string_view text);

namespace detail {
template <Record R, typename Keep>
std::string printSelected(std::string_view title, const R& record, Keep keep) {
  MetaData meta = GetModelMetaData(record);
  std::map<std::string, std::string> rows;
  for (const auto& [name, value] : meta.FieldValue) {
    const KeyTag& tag = meta.tagOf(name);
    if (keep(tag)) rows[tag.Display] = value;
  }
  return PrintKVWithFormat(title, rows, meta.DisplayFields);
}
}  // namespace detail

// Every keyed field that is not temporary and whose key name does not occur
// anywhere in `ignored` (a plain substring test, so "amqp-fingerprints_sha_256"
// also hides "fingerprints_sha_256").
template <Record R>
std::string PrintModel(std::string_view title, std::string_view ignored, const R& record) {
  return detail::printSelected(title, record, [&](const KeyTag& tag) {
    return !tag.Temporary && ignored.find(tag.KeyName) == std::string_view::npos;
  });
}

// The rows PrintModel shows, in the table's order, as key name and value.
template <Record R>
std::vector<std::pair<std::string, std::string>> ModelValues(std::string_view ignored, const R& record) {
  MetaData meta = GetModelMetaData(record);
  std::map<std::string, std::pair<std::string, std::string>> byLabel;
  for (const auto& [name, value] : meta.FieldValue) {
    const KeyTag& tag = meta.tagOf(name);
    if (!tag.Temporary && ignored.find(tag.KeyName) == std::string_view::npos) {
      byLabel[tag.Display] = {tag.KeyName, value};
    }
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& label : meta.DisplayFields) {
    if (auto row = byLabel.find(label); row != byLabel.end()) rows.push_back(row->second);
  }
  return rows;
}

// Only the labelled fields whose key names occur in `fields`, temporary ones included.
template <Record R>
std::string PrintModelByFields(std::string_view title, std::string_view fields, const R& record) {
  return detail::printSelected(title, record, [&](const KeyTag& tag) {
    return !tag.Display.empty() && fields.find(tag.KeyName) != std::string_view::npos;
  });
}

}  // namespace kiv::model
