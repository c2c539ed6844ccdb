#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "drovik/documents.hpp"

namespace kiv::drovik {
namespace {

// A boolean attribute is one of the words, blanks around it allowed; a blank
// attribute is false.
TEST(XmlBoolAttribute, ReadsTheWordInsideItsBlanks) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {
      {"true", true}, {" \ttrue\r\n", true}, {"\n1 ", true}, {" F", false}, {"", false}, {" \t\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    pugi::xml_document document;
    document.append_child("R").append_attribute("enabled").set_value(c.text);
    auto value = xmlBoolAttribute(document.document_element(), "enabled");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, c.value);
  }
  pugi::xml_document document;
  document.append_child("R").append_attribute("enabled").set_value("\vtrue");
  EXPECT_FALSE(xmlBoolAttribute(document.document_element(), "enabled"))
      << "a vertical tab is not a blank here";
}

}  // namespace
}  // namespace kiv::drovik
