/*
 * Checks the exact text the JSON writers append: a table of strings through append_json_string,
 * then one small object built field by field.
 */
#include "shared/src/json/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

TEST(AppendJsonString, EscapesWhatJsonNeedsAndReplacesWhatIsNotUtf8) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\resc\x1b" "del\x7f", "\"tab\\u0009nl\\u000acr\\u000desc\\u001bdel\\u007f\""},
      {"caf\xc3\xa9 \xe2\x80\xae", "\"caf\xc3\xa9 \xe2\x80\xae\""},  // UTF-8 as it is
      {"a\xff" "b\xc3", "\"a\\ufffdb\\ufffd\""},                    // a stray byte, a cut sequence
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(AppendJsonField, WritesKeyValueAndTheCommaBetween) {
  std::string out = "{";
  append_json_field(out, "name", "m.qf");
  append_json_field(out, "count", std::uint64_t{3});
  // With `last` set no comma is left before the closing brace.
  append_json_bool(out, "ok", true, /*last=*/true);
  out += '}';
  EXPECT_EQ(out, "{\"name\":\"m.qf\",\"count\":3,\"ok\":true}");
}

}  // namespace
}  // namespace qf
