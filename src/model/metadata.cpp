/*
 * Turns the textual tags of a record's field table into flags and checks a record snapshot for
 * required fields left empty.
 */
#include "model/metadata.hpp"

#include <fmt/format.h>

namespace kiv::model {

KeyTag parseKeyTag(const Tags& tags) {
  return KeyTag{
      .KeyName = std::string(tags.key),
      .Display = std::string(tags.display),
      .Encoded = tags.encoded == "true",
      .Encrypted = tags.encrypt == "true",
      .Required = tags.required == "true",
      .Temporary = tags.temporary == "true",
  };
}

const KeyTag& MetaData::tagOf(const std::string& fieldName) const {
  // Static, because the function returns a reference that has to outlive the call.
  static const KeyTag empty;
  auto it = FieldMetaData.find(fieldName);
  return it == FieldMetaData.end() ? empty : it->second;
}

Status ValidateModelMetaData(std::string_view name, const MetaData& meta) {
  // The map runs in name order, so a System lacking both Version and AuthToken reports AuthToken.
  for (const auto& [field, value] : meta.FieldValue) {
    if (meta.tagOf(field).Required && value.empty()) return fail(fmt::format("{}.{} is empty!", name, field));
  }
  return {};
}

}  // namespace kiv::model
