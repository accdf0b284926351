/*
 * Turns short configuration texts into RewriteSettings and compares the fields with values written
 * out here. Most cases go through settings_from, so the parser and build_rewrite_settings are
 * tested together. The last test calls read_hostname_map itself, because it also looks at the
 * dropped pieces and their reasons. The defaults are spelled out instead of taken from kSettings,
 * so a changed fallback in the table makes a test here fail.
 */
#include "src/settings/rewrite_settings.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// The map is new for each call, so a key set by one case cannot reach the next.
RewriteSettings settings_from(std::string_view config_text) {
  ConfigMap map;
  parse_config_text(config_text, map);
  return build_rewrite_settings(map);
}

TEST(BuildRewriteSettings, MissingOrEmptyKeysTakeTheDefaults) {
  // The first text has no key at all, the second names the keys with nothing after '='; both must
  // give the same defaults.
  for (const char* text : {"", "brand_name=\nmessageid_prefix=\nxmailer_replacement=\n"
                               "modify_files=\nstrip_headers=\nhostname_map=\ntsm_base_dir=\n"
                               "max_message_size=\n"}) {
    SCOPED_TRACE(text);
    const RewriteSettings s = settings_from(text);
    EXPECT_EQ(s.brand_name, "SMTP");
    EXPECT_EQ(s.messageid_prefix, "msg-");
    EXPECT_EQ(s.xmailer_replacement, "");
    EXPECT_FALSE(s.modify_files);
    EXPECT_TRUE(s.strip_headers.empty());
    EXPECT_TRUE(s.hostname_map.empty());
    EXPECT_EQ(s.tsm_base_dir, "C:\\Tessmark Files");
    EXPECT_EQ(s.max_message_size, std::size_t{512} * 1024 * 1024);
  }
}

// A byte count is plain digits, more than 0; anything else keeps the
// default.
TEST(BuildRewriteSettings, MaxMessageSizeIsAPositiveWholeNumberOfBytes) {
  constexpr std::size_t kDefault = std::size_t{512} * 1024 * 1024;
  struct Case {
    const char* line;
    std::size_t size;
  };
  // 18446744073709551615 is 2^64 - 1, so this table needs a 64-bit std::size_t. The row after it
  // is 2^64, which must give the default of 536870912 and not wrap round to 0.
  const Case kCases[] = {
      {"max_message_size=1048576", 1048576},
      {"max_message_size = 1 ", 1},
      {"max_message_size=18446744073709551615", 18446744073709551615u},  // the most there is
      {"max_message_size=18446744073709551616", kDefault},               // one more
      {"max_message_size=0", kDefault},
      {"max_message_size=-1", kDefault},
      {"max_message_size=+5", kDefault},
      {"max_message_size=512M", kDefault},
      {"max_message_size=1e6", kDefault},
      {"max_message_size=1 000", kDefault},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(settings_from(c.line).max_message_size, c.size);
  }
}

TEST(BuildRewriteSettings, TakesConfiguredTexts) {
  const RewriteSettings s = settings_from(
      "brand_name = Example Mail \n messageid_prefix=ex-\nxmailer_replacement=Mailer 2\n"
      "tsm_base_dir=/srv/tsm\n");
  EXPECT_EQ(s.brand_name, "Example Mail");
  EXPECT_EQ(s.messageid_prefix, "ex-");
  EXPECT_EQ(s.xmailer_replacement, "Mailer 2");
  EXPECT_EQ(s.tsm_base_dir, "/srv/tsm");
}

TEST(BuildRewriteSettings, ModifyFilesIsTrueOnlyForTheExactWord) {
  struct Case {
    const char* line;
    bool modify;
  };
  // Blanks around the word are trimmed before the comparison, but letter case counts, and "true!"
  // shows that a matching start is not enough. The last row has no key and so gets the fallback
  // "false".
  const Case kCases[] = {
      {"modify_files=true", true}, {"modify_files =  true  ", true},
      {"modify_files=True", false}, {"modify_files=TRUE", false}, {"modify_files=1", false},
      {"modify_files=yes", false},  {"modify_files=true!", false}, {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(settings_from(c.line).modify_files, c.modify);
  }
}

TEST(BuildRewriteSettings, StripHeadersAreTrimmedLowerCasedNonEmptyAndInOrder) {
  // Cut at the commas this is eight pieces, four of them empty once trimmed. The bytes C2 A0 are a
  // no-break space in UTF-8, trimmed like a blank. The repeated prefix stays, since nothing
  // removes duplicates.
  const RewriteSettings s =
      settings_from("strip_headers= ,X-Tessmark-, ,,Received\xC2\xA0, x-tessmark-,\xCE\xA3,");
  const std::vector<std::string> expected = {"x-tessmark-", "received", "x-tessmark-",
                                             "\xCF\x83"};  // a lone Σ is not final
  EXPECT_EQ(s.strip_headers, expected);
}

TEST(BuildRewriteSettings, HostnameMapKeepsOnlyWellFormedPairs) {
  struct Case {
    const char* value;
    std::vector<HostnamePair> pairs;
  };
  const Case kCases[] = {
      {"mx1.corp.internal:mail.example.com", {{"mx1.corp.internal", "mail.example.com"}}},
      {" a : b , c:d ", {{"a", "b"}, {"c", "d"}}},
      {"nocolon, a:b", {{"a", "b"}}},                  // a piece without ':' is dropped
      {":b, a:, a:b", {{"a", "b"}}},                   // empty side: dropped
      {" : b, a :  ", {}},
      {"a:b:c", {{"a", "b:c"}}},                       // the first ':' cuts
      {"In Side:Out Side", {{"In Side", "Out Side"}}}, // inner blanks and case kept
      {"a:b,a:b", {{"a", "b"}, {"a", "b"}}},           // repeats kept
      {",,,", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(settings_from(std::string("hostname_map=") + c.value).hostname_map, c.pairs);
  }
}

// Each dropped piece comes back with why and where it stood among the
// pairs kept, so the check can name it in the order written.
TEST(ReadHostnameMap, SaysWhatItDropsAndWhy) {
  // The number in a dropped piece is the count of pairs kept before it: x comes before any pair,
  // so 0; :w and v: come after y : z, so 1. The empty piece between two commas is not reported at
  // all.
  const SettingRead<std::vector<HostnamePair>> read =
      read_hostname_map(" x , y : z, :w,, v:, u:t ", PieceDetail::EveryPiece);
  EXPECT_EQ(read.value, (std::vector<HostnamePair>{{"y", "z"}, {"u", "t"}}));
  EXPECT_EQ(read.pieces, (std::vector<std::string_view>{"y : z", "u:t"}));
  EXPECT_EQ(read.dropped, (std::vector<DroppedPiece>{{"x", DropReason::NoColon, 0},
                                                     {":w", DropReason::NoInternalName, 1},
                                                     {"v:", DropReason::NoPublicName, 1}}));
  // The helper asks for the pairs only.
  EXPECT_TRUE(read_hostname_map("y:z").pieces.empty());
}

}  // namespace
}  // namespace qf
