#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kiv::model {

// The tag attributes of one field exactly as its record's field table writes
// them. A flag attribute counts only when it reads "true".
struct Tags {
  std::string_view key = {};  // empty: the field is neither saved, loaded, printed nor validated
  std::string_view display = {};
  std::string_view encoded = {};
  std::string_view encrypt = {};
  std::string_view required = {};
  std::string_view temporary = {};
};

// The parsed tags of one field.
struct KeyTag {
  std::string KeyName;
  std::string Display;
  bool Encoded = false;
  bool Encrypted = false;
  bool Required = false;
  bool Temporary = false;
};

KeyTag parseKeyTag(const Tags& tags);

// A snapshot of one record: labels in field order, every field's value (plus
// "Prefix" for records with a base) and the tags of the keyed fields.
struct MetaData {
  std::vector<std::string> DisplayFields;
  std::map<std::string, std::string> FieldValue;
  std::map<std::string, KeyTag> FieldMetaData;

  // The tags of a field; the empty tag for "Prefix" and fields without a key name.
  const KeyTag& tagOf(const std::string& fieldName) const;
};

enum class FieldKind {
  Base,    // the base record holding the key prefix
  Text,    // a text member
  Opaque,  // a value that is not text: reads as a placeholder, cannot be set
};

// One entry of a record's field table. Records list their fields in
// declaration order; that order is the order of tables and of saved key lines.
template <typename R>
struct Field {
  std::string_view name;
  FieldKind kind = FieldKind::Text;
  std::string R::*text = nullptr;  // Base: the prefix member; Text: the value member
  Tags tags = {};
};

inline constexpr std::string_view kPrefixField = "Prefix";
inline constexpr std::string_view kOpaquePlaceholder = "<not text>";

inline const Error FieldCanNotBeSet{"Field can't be set"};

// A record is any type with a static field table `Fields()` and a title `Name()`.
template <typename R>
concept Record = requires(const R& r) {
  { R::Fields() } -> std::convertible_to<std::span<const Field<R>>>;
  { r.Name() } -> std::convertible_to<std::string>;
};

template <Record R>
MetaData GetModelMetaData(const R& record) {
  MetaData meta;
  for (const auto& field : R::Fields()) {
    if (field.kind == FieldKind::Base) {
      meta.FieldValue[std::string(kPrefixField)] = record.*field.text;
      continue;
    }
    std::string name(field.name);
    meta.FieldValue[name] =
        field.kind == FieldKind::Text ? record.*field.text : std::string(kOpaquePlaceholder);
    if (field.tags.key.empty()) continue;
    KeyTag tag = parseKeyTag(field.tags);
    meta.DisplayFields.push_back(tag.Display);
    meta.FieldMetaData[name] = std::move(tag);
  }
  return meta;
}

template <Record R>
Status SetModelValue(R& target, std::string_view fieldName, const std::string& value) {
  for (const auto& field : R::Fields()) {
    bool match = field.kind == FieldKind::Base ? fieldName == kPrefixField
                                               : field.kind == FieldKind::Text && fieldName == field.name;
    if (match) {
      target.*field.text = value;
      return {};
    }
  }
  return fail(FieldCanNotBeSet);
}

// Merges the non-empty fields of `source` into `target`; an empty field of
// `source` never clears one of `target`.
template <Record R>
void CopyModel(R& target, const R& source) {
  for (const auto& [name, value] : GetModelMetaData(source).FieldValue) {
    if (!value.empty()) (void)SetModelValue(target, name, value);
  }
}

// Fails with "<name>.<Field> is empty!" for an empty required field.
Status ValidateModelMetaData(std::string_view name, const MetaData& meta);

}  // namespace kiv::model
