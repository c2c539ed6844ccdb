/*
 * Tests the field tables that describe each record and the generic functions that read them:
 * collecting metadata, merging, setting a field by name and validating. A record lists its fields
 * with a kind, a member pointer and string tags, and the functions walk that list. Sample is a
 * small record made to reach tag cases, while the other tests use the real records. The last test
 * pins the number of keyed fields, so adding a field means updating it.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "model/metadata.hpp"
#include "model/records.hpp"

namespace kiv::model {
namespace {

// A record whose tags exercise the parser: wrong-case flags, no label, no key.
struct Sample : Model {
  std::string Shouting;
  std::string Unlabelled;
  std::string Untagged;

  static std::span<const Field<Sample>> Fields() {
    // The array is static because the returned span only refers to it; a local array would be gone
    // after the return.
    static const std::array kFields{
        Field<Sample>{"Model", FieldKind::Base, &Sample::Prefix, {}},
        Field<Sample>{
            "Shouting",
            FieldKind::Text,
            &Sample::Shouting,
            {.key = "shout", .display = "Shout", .encoded = "True", .encrypt = "TRUE", .required = "yes"}},
        Field<Sample>{
            "Unlabelled", FieldKind::Text, &Sample::Unlabelled, {.key = "bare", .required = "true"}},
        Field<Sample>{"Untagged", FieldKind::Text, &Sample::Untagged, {}},
    };
    return kFields;
  }
  std::string Name() const { return "Sample"; }
};

// "True", "TRUE" and "yes" all leave their flag off. A field with a key but no label still adds an
// empty label, while one without a key adds none, though its value is collected.
TEST(ModelMetaData, OnlyExactTrueSetsAFlagAndKeylessFieldsStayOutOfTheTags) {
  Sample sample;
  sample.Prefix = "kiv.sample";
  sample.Untagged = "u";
  MetaData meta = GetModelMetaData(sample);

  const KeyTag& shout = meta.tagOf("Shouting");
  EXPECT_EQ(shout.KeyName, "shout");
  EXPECT_FALSE(shout.Encoded || shout.Encrypted || shout.Required || shout.Temporary);
  EXPECT_TRUE(meta.tagOf("Unlabelled").Required);
  EXPECT_EQ(meta.DisplayFields, (std::vector<std::string>{"Shout", ""}));
  EXPECT_EQ(meta.FieldValue.at("Prefix"), "kiv.sample");
  EXPECT_EQ(meta.FieldValue.at("Untagged"), "u");
  EXPECT_FALSE(meta.FieldMetaData.contains("Untagged"));
  EXPECT_TRUE(meta.tagOf("Prefix").KeyName.empty());
  // Shouting is empty as well, but its "yes" does not make it required, so the error names
  // Unlabelled.
  EXPECT_EQ(ValidateModelMetaData("Sample", meta).error().message(), "Sample.Unlabelled is empty!");
}

TEST(ModelMetaData, CopyModelMergesOnlyNonEmptyFields) {
  Drovik target;
  target.Prefix = "kiv.drovik-endpoint";
  target.URL = "https://old";
  target.ServiceUser = "keep";

  Drovik empty;
  // Merging a blank record changes nothing, which also means that a merge cannot clear a field.
  CopyModel(target, empty);
  EXPECT_EQ(target.Prefix, "kiv.drovik-endpoint");
  EXPECT_EQ(target.URL, "https://old");

  Drovik change;
  change.URL = "https://new";
  change.ExtensionUUID = "uuid";
  CopyModel(target, change);
  EXPECT_EQ(target.URL, "https://new");
  EXPECT_EQ(target.ExtensionUUID, "uuid");
  EXPECT_EQ(target.ServiceUser, "keep");
  EXPECT_EQ(target.Prefix, "kiv.drovik-endpoint");

  Drovik prefixed;
  prefixed.Prefix = "other";
  // The prefix from the base follows the same rule: it is replaced only when the source has one.
  CopyModel(target, prefixed);
  EXPECT_EQ(target.Prefix, "other");
}

TEST(ModelMetaData, SetModelValueRefusesWhatCannotBeSet) {
  Amqp amqp;
  EXPECT_TRUE(SetModelValue(amqp, "Host", "broker"));
  EXPECT_TRUE(SetModelValue(amqp, "Prefix", "p"));
  EXPECT_EQ(amqp.Host, "broker");
  EXPECT_EQ(amqp.Prefix, "p");
  // "Model" is the table's name for the base entry and cannot be set, although "Prefix", the
  // member behind it, can.
  for (const char* name : {"Nope", "Model", ""}) {
    auto set = SetModelValue(amqp, name, "x");
    ASSERT_FALSE(set) << name;
    EXPECT_TRUE(set.error().is(FieldCanNotBeSet));
  }
  CertificateInfo cert;
  EXPECT_FALSE(SetModelValue(cert, "X509Cert", "x"));
  // Prefix was settable on Amqp above but is refused here, so this depends on the record type.
  EXPECT_FALSE(SetModelValue(cert, "Prefix", "x"));
  EXPECT_EQ(amqp.Host, "broker");
}

TEST(ModelRecords, ValidationNamesTheTitleAndTheFieldIdentifier) {
  Drovik loaded;  // as read back from the runtime file: no administrator login
  for (const auto& field : Drovik::Fields()) {
    // Fills the text fields not tagged temporary, which leaves just the login fields empty.
    if (field.kind == FieldKind::Text && field.tags.temporary != "true") loaded.*field.text = "v";
  }
  auto invalid = loaded.Validate();
  ASSERT_FALSE(invalid);
  // Both login fields are empty at this point, and the test does not fix which one is reported
  // first.
  EXPECT_TRUE(invalid.error().message() == "Drovik Setting for Lumtra.Username is empty!" ||
              invalid.error().message() == "Drovik Setting for Lumtra.Password is empty!")
      << invalid.error().message();
  loaded.Username = "admin@system";
  loaded.Password = "pw";
  EXPECT_TRUE(loaded.Validate());

  // The inner braces initialise the Model base, and the remaining values follow declaration order,
  // so reordering members shifts them. The fourth value may be empty without failing validation.
  Amqp amqp{{"kiv.drovik-amqp"}, "h", "5671", "", "/", "ex", "rk", "q", "u", "p"};
  EXPECT_TRUE(amqp.Validate());
  amqp.Host.clear();
  EXPECT_EQ(amqp.Validate().error().message(), "AMQP.Host is empty!");
  amqp.Host = " ";  // blanks are a value
  EXPECT_TRUE(amqp.Validate());

  // A blank certificate record passes, so none of its fields is required.
  EXPECT_TRUE(CertificateInfo{}.Validate());

  System system{{"kiv.system"}, "4", "", "k", "t", "AES_CFB", "128", "NoPadding", "a"};
  EXPECT_EQ(system.Validate().error().message(), "System.PreVersion is empty!");
}

TEST(ModelRecords, FieldTablesKeepDistinctLabelsAndTheKeyCounts) {
  auto labels = [](const auto& record) {
    auto meta = GetModelMetaData(record);
    // A set drops repeats, so equal sizes prove that the labels differ. Two fields with one label
    // would collide in a map keyed by label, the form in which the table printer takes its values.
    std::set<std::string> unique(meta.DisplayFields.begin(), meta.DisplayFields.end());
    EXPECT_EQ(unique.size(), meta.DisplayFields.size()) << record.Name();
    // Counts the keyed fields, whether or not they are temporary.
    return meta.FieldMetaData.size();
  };
  EXPECT_EQ(labels(System{}), 8u);
  EXPECT_EQ(labels(Drovik{}), 25u);
  EXPECT_EQ(labels(Amqp{}), 9u);
  EXPECT_EQ(labels(CertificateInfo{}), 10u);
}

}  // namespace
}  // namespace kiv::model
