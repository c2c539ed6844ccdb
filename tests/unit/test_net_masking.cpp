/*
 * Checks that credentials are replaced by six asterisks in HTTP dumps and bodies while the
 * surrounding text stays byte for byte the same. Header masking works on a whole dump; body
 * masking recognises XML password elements and JSON token members in the same function. Each table
 * pairs an input with its exact output, including look-alikes that must stay untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/masking.hpp"

namespace kiv::net {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// The whole value goes, including a scheme word such as Basic, while the header name stays
// readable. A value with no CR LF after it is left as it is.
TEST(MaskSensitiveHeaders, MasksCredentialHeadersOnly) {
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nAuthorization: Basic YWRtaW46cGFzcw==\r\nAccept: a\r\n\r\n",
       "POST / HTTP/1.1\r\nAuthorization: ******\r\nAccept: a\r\n\r\n"},
      {"Authorization: Bearer tok\r\nAuthorization: Bearer other\r\n",
       "Authorization: ******\r\nAuthorization: ******\r\n"},
      {"HTTP/1.1 200 OK\r\nX-Tarsel-Ostrel-Access-Token: abc.def\r\n\r\n{}",
       "HTTP/1.1 200 OK\r\nX-Tarsel-Ostrel-Access-Token: ******\r\n\r\n{}"},
      {"X-Ostrel-Authorization: x\r\n", "X-Ostrel-Authorization: ******\r\n"},
      // A name that merely ends in Authorization keeps its head.
      {"Proxy-Authorization: Basic x\r\n", "Proxy-Authorization: ******\r\n"},
      // The value may hold a CR; it ends at the first CR LF.
      {"Authorization: a\rb\r\nNext: v\r\n", "Authorization: ******\r\nNext: v\r\n"},
      // The body is masked too.
      {"\r\n\r\nsome text Authorization: Bearer leaked\r\nmore",
       "\r\n\r\nsome text Authorization: ******\r\nmore"},
      // Case-sensitive, needs a value and a CR LF on the same line.
      {"authorization: Basic x\r\n", "authorization: Basic x\r\n"},
      {"Authorization:\r\n", "Authorization:\r\n"},
      {"Authorization: x\nAccept: y\r\n", "Authorization: x\nAccept: y\r\n"},
      {"Authorization: unterminated", "Authorization: unterminated"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskSensitiveHeaders(c.input), c.expected) << c.input;
}

// 4 << 20 is 4 MiB on one line. A matcher that recurses for each character, as std::regex may,
// would exhaust the stack here. Both outcomes are covered: no line end, so no change, and a proper
// end, so masked.
TEST(MaskSensitiveHeaders, HandlesLongLinesWithoutBlowingTheStack) {
  std::string body(4 << 20, 'a');
  std::string dump = "Authorization: " + body;  // never terminated
  EXPECT_EQ(maskSensitiveHeaders(dump), dump);
  EXPECT_EQ(maskSensitiveHeaders("Authorization: " + body + "\r\n"), "Authorization: ******\r\n");
}

// The element name counts without its prefix and in either case, but must match fully, so
// PasswordHint is kept. Everything between the tags is replaced, whitespace included. An element
// that never closes is masked to the end of the input, so a truncated body does not leak its
// secret.
TEST(MaskBodySecrets, PasswordElementsWhateverTheLayout) {
  const Case cases[] = {
      {R"(<root:User xmlns:root="urn:x" name="svc"><root:IsEnabled>true</root:IsEnabled>)"
       R"(<root:Password>S3cr&amp;t</root:Password></root:User>)",
       R"(<root:User xmlns:root="urn:x" name="svc"><root:IsEnabled>true</root:IsEnabled>)"
       R"(<root:Password>******</root:Password></root:User>)"},
      {"<root:User>\n  <root:Password xml:space=\"preserve\">\n    pw\n  </root:Password >\n</root:User>",
       "<root:User>\n  <root:Password xml:space=\"preserve\">******</root:Password >\n</root:User>"},
      {"<User><Password>pw</Password><ns2:password>pw2</ns2:password></User>",
       "<User><Password>******</Password><ns2:password>******</ns2:password></User>"},
      // A fake end tag inside CDATA does not end the secret.
      {"<root:Password><![CDATA[a</root:Password>leak]]></root:Password><x/>",
       "<root:Password>******</root:Password><x/>"},
      {"<root:Password>never closed", "<root:Password>******"},
      {"<root:Password/><root:PasswordHint>h</root:PasswordHint>",
       "<root:Password/><root:PasswordHint>h</root:PasswordHint>"},
      {"<!-- <root:Password>c</root:Password> --><a>t</a>",
       "<!-- <root:Password>c</root:Password> --><a>t</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskBodySecrets(c.input), c.expected) << c.input;
}

TEST(MaskBodySecrets, TokenMembersWhateverTheLayout) {
  const Case cases[] = {
      {R"({"token":"abc.def"})", R"({"token":"******"})"},
      {"{\n  \"name\" : \"x\",\n  \"token\" :\t\"abc\"\n}",
       "{\n  \"name\" : \"x\",\n  \"token\" :\t\"******\"\n}"},
      {R"({"Token":"abc","TOKEN":"def"})", R"({"Token":"******","TOKEN":"******"})"},
      {R"({"\u0074oken":"abc"})", R"({"\u0074oken":"******"})"},
      {R"({"data":{"token":"a\"b\\"},"n":1})", R"({"data":{"token":"******"},"n":1})"},
      {R"({"token":12345,"x":true})", R"({"token":"******","x":true})"},
      {R"({"token":{"value":"abc"}})", R"({"token":"******"})"},
      {R"([{"token":"a"},{"token":"b"}])", R"([{"token":"******"},{"token":"******"}])"},
      {R"({"token":"unterminated)", R"({"token":"******")"},
      // Not the member: left alone.
      {R"({"name":"token","tokenType":"x","note":"\"token\": no"})",
       R"({"name":"token","tokenType":"x","note":"\"token\": no"})"},
      {"plain text body", "plain text body"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskBodySecrets(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kiv::net
