#pragma once

#include "model/metadata.hpp"
#include "privsep/messages.hpp"

// A record as the worker hands it back: the text of every field the record
// can set (the prefix and the text members), by field name.
namespace kiv::privsep {

template <model::Record R>
FieldValues fieldValuesOf(const R& record) {
  FieldValues values;
  for (const auto& field : R::Fields()) {
    if (field.kind == model::FieldKind::Base)
      values.emplace_back(std::string(model::kPrefixField), record.*field.text);
    if (field.kind == model::FieldKind::Text)
      values.emplace_back(std::string(field.name), record.*field.text);
  }
  return values;
}

// Fails on a name the record does not have: the worker never sends one.
template <model::Record R>
Result<R> recordFrom(const FieldValues& values) {
  R record;
  for (const auto& [name, value] : values) {
    if (!model::SetModelValue(record, name, value))
      return fail("the worker sent the unknown field " + name + " of " + record.Name());
  }
  return record;
}

}  // namespace kiv::privsep
