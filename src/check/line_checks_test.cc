/*
 * Holds the check to two standards: the exact wording of its findings, and what the helper's own
 * reader and rewrite rules do with the same text. Fixture files and short inline texts go through
 * check_config_text, and the results are compared as whole messages or output lines. Where a
 * finding makes a claim about the helper, the tests also run the helper's functions and compare,
 * so a change on one side alone fails. Further tests cover files that cannot be read, long runs of
 * the same mistake, home folders and the escaping of control characters.
 */
#include "src/check/line_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "shared/src/log/logger.h"
#include "shared/src/text/text.h"
#include "src/check/run_check.h"
#include "src/check/value_checks.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/helper_files.h"
#include "src/settings/rewrite_settings.h"
#include "src/settings/setting_table.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = QF_CHECK_FIXTURES;

// Rendering before comparing puts the file name, the line number and the message into one string,
// so a mistake in any of them shows in the same comparison.
std::vector<std::string> rendered(const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  for (const Finding& finding : findings) lines.push_back(render_finding(finding));
  return lines;
}

// The check of one fixture, each finding rendered as its output line.
std::vector<std::string> check_fixture(const fs::path& path, std::string_view shown_as) {
  auto text = read_config_file(path);
  // Without this expectation a fixture that cannot be read would pass as one without findings,
  // since the function then returns an empty list. It cannot be an ASSERT, which needs a function
  // that returns nothing.
  EXPECT_TRUE(text.has_value()) << path << ": " << (text ? "" : describe_read_error(text.error(), path));
  if (!text) return {};
  return rendered(check_config_text(shown_as, *text));
}

// Each list must match in full and in order, so a finding too many fails just as a missing one
// does. Fixtures with an empty list guard against false alarms: they hold text that looks close to
// a mistake but is read as it seems.
TEST(CheckConfigText, OneFixturePerMistake) {
  struct Case {
    const char* fixture;
    std::vector<std::string> expected;
  };
  // The first fixture goes through the stages of the key suggestion. "strip_header" is a start of
  // strip_headers once the separators are gone, "Log-Level" equals log_level in lower case without
  // separators, "colour" is near no key, and a line that starts with "=" has no key to compare.
  // Among the log levels, 256 leaves 0 modulo 256 and -1 leaves 255, which is why one silences the
  // log and the other opens it fully.
  const Case kCases[] = {
      // Keys the helper stores and never reads.
      {"unknown-key.cfg",
       {"unknown-key.cfg:2: unknown key \"strip_header\" (did you mean \"strip_headers\"?): "
        "ignored",
        "unknown-key.cfg:3: unknown key \"Log-Level\" (did you mean \"log_level\"?): ignored",
        "unknown-key.cfg:4: unknown key \"colour\": ignored",
        "unknown-key.cfg:5: no key before \"=\": ignored"}},
      {"byte-order-mark.cfg",
       {"byte-order-mark.cfg:1: the line starts with a byte-order mark (U+FEFF), which the "
        "helper reads as part of the key: modify_files is not set by this line and keeps its "
        "default, false, a dry run"}},
      {"byte-order-mark-set-later.cfg",
       {"byte-order-mark-set-later.cfg:1: the line starts with a byte-order mark (U+FEFF), "
        "which the helper reads as part of the key: brand_name is not set by this line; line 2 "
        "sets it"}},
      // Behind the mark a comment is still no setting: nothing is lost.
      {"byte-order-mark-comment.cfg", {}},
      {"repeated.cfg",
       {"repeated.cfg:1: log_level is set again later: the last line for it, line 4, counts and "
        "this one is ignored",
        "repeated.cfg:3: log_level is set again later: the last line for it, line 4, counts and "
        "this one is ignored"}},

      // Lines the helper skips or runs together.
      {"no-equals.cfg",
       {"no-equals.cfg:1: \"log_level: 4\" has no \"=\": the helper skips the line (write "
        "\"log_level=4\")",
        "no-equals.cfg:2: \"modify_files true\" has no \"=\": the helper skips the line (write "
        "\"modify_files=true\")",
        "no-equals.cfg:3: \"strip_header x-tessmark-\" has no \"=\": the helper skips the line "
        "(write \"strip_headers=x-tessmark-\")",
        "no-equals.cfg:4: \"This line is prose, not a setting\" has no \"=\" and is no comment: "
        "the helper skips the line (a setting is key=value, a comment starts with \"#\")"}},
      {"lone-carriage-return.cfg",
       {"lone-carriage-return.cfg:1: holds a carriage return that does not end the line (only "
        "a line feed does): the text after it is part of the value of brand_name",
        "lone-carriage-return.cfg:2: holds a carriage return that does not end the line (only "
        "a line feed does): to the helper all of it is one comment, the text after it included",
        "lone-carriage-return.cfg:3: holds a carriage return that does not end the line (only "
        "a line feed does): the text around it makes up one key, \"hostname\\x0dmap\", which is "
        "ignored"}},

      // Values read otherwise than they seem.
      {"modify-files.cfg",
       {"modify-files.cfg:1: modify_files=True: only the lower-case word \"true\" switches it "
        "on: dry run, no file is written back"}},
      {"modify-files-values.cfg",
       {"modify-files-values.cfg:1: modify_files=yes: only the lower-case word \"true\" "
        "switches it on: dry run, no file is written back"}},
      {"log-level-words.cfg",
       {"log-level-words.cfg:1: log_level=debug is not a whole number (write 4 for DEBUG): "
        "threshold 3 (INFO) is used"}},
      {"log-level-hex.cfg",
       {"log-level-hex.cfg:1: log_level=0x4 is not a whole number (hexadecimal is not read): "
        "threshold 3 (INFO) is used"}},
      {"max-message-size.cfg",
       {"max-message-size.cfg:1: max_message_size=512M is not a positive whole number of "
        "bytes: the default, 536870912 bytes (512 MiB), is used"}},
      {"log-level-comment.cfg",
       {"log-level-comment.cfg:1: log_level=4 # verbose is not a whole number (\"#\" starts no "
        "comment after a value): threshold 3 (INFO) is used"}},
      {"log-level-modulo.cfg",
       {"log-level-modulo.cfg:1: log_level=256 is taken modulo 256: threshold 0: nothing is "
        "logged"}},
      {"log-level-negative.cfg",
       {"log-level-negative.cfg:1: log_level=-1 is taken modulo 256: threshold 255: every line "
        "is logged, as with 4"}},
      {"log-level-quiet-ok.cfg", {}},
      {"quotes.cfg",
       {"quotes.cfg:1: xmailer_replacement=\"Example Mail\": there is no quoting, so the quotes "
        "are part of the value",
        "quotes.cfg:2: modify_files='true': the quotes are part of the value, and only the "
        "lower-case word \"true\" switches it on: dry run, no file is written back"}},
      {"trailing-comment.cfg",
       {"trailing-comment.cfg:1: brand_name=ESMTP # our brand: there are no comments after a "
        "value, so \"# our brand\" is part of it",
        "trailing-comment.cfg:2: strip_headers: there are no comments after a value, so \"# "
        "both\" is part of the last entry"}},
      {"strip-glob.cfg",
       {"strip-glob.cfg:1: strip_headers entry \"x-tessmark-*\": \"*\" is no wildcard but part "
        "of the name, so it removes only headers whose names start with \"x-tessmark-*\" (every "
        "entry is a name prefix already: write \"x-tessmark-\")",
        "strip-glob.cfg:1: strip_headers entry \"x-spam-?\": \"?\" is no wildcard but part of "
        "the name, so it removes only headers whose names start with \"x-spam-?\" (every entry "
        "is a name prefix already: write \"x-spam-\")",
        "strip-glob.cfg:1: strip_headers entry \"x-a x-b\" holds a blank: it removes only "
        "headers whose names start with \"x-a x-b\", which no well-formed header has (a \",\" "
        "missing?)",
        "strip-glob.cfg:1: strip_headers entry \"x-mailer:\" holds \":\", which no header name "
        "does: it removes nothing",
        "strip-glob.cfg:1: strip_headers entry '\"x-quoted\"' holds quotes, which are part of "
        "the name: it removes only headers whose names start with '\"x-quoted\"'"}},
      {"dollar.cfg",
       {"dollar.cfg:1: brand_name=$1 v2: the helper expands \"$\" references in it, so "
        "Received headers get \"( v2)\", not \"($1 v2)\" (write \"$$\" for a plain \"$\")",
        "dollar.cfg:2: messageid_prefix=${name}-: the helper expands \"$\" references in it, "
        "so Message-IDs start \"<-\" in place of the server's own prefix, not \"<${name}-\" (write \"$$\" "
        "for a plain \"$\")",
        "dollar.cfg:3: xmailer_replacement=Mailer $0: \"$\" references are not expanded here, "
        "unlike in brand_name and messageid_prefix: the header reads \"X-Mailer: Mailer $0\""}},
      // A "$" that starts no reference, and a "$$" written on purpose.
      {"dollar-literal.cfg", {}},
      {"log-dir-relative.cfg",
       {"log-dir-relative.cfg:1: log_dir=logs is a relative path: the helper takes it from the "
        "working directory the mail server gives it, not from its own folder"}},

      // hostname_map pieces dropped, names that are no host names, pairs
      // that never fire.
      {"hostname-pieces.cfg",
       {"hostname-pieces.cfg:1: hostname_map piece \"mx1.corp.internal\" has no \":\" between "
        "an internal and a public name: dropped",
        "hostname-pieces.cfg:1: hostname_map piece \"mx2.corp.internal=mail2.example.com\" is "
        "written with \"=\", but a pair is internal:public: dropped (write "
        "\"mx2.corp.internal:mail2.example.com\")",
        "hostname-pieces.cfg:1: hostname_map piece \"mx3.corp.internal->mail3.example.com\" is "
        "written with \"->\", but a pair is internal:public: dropped (write "
        "\"mx3.corp.internal:mail3.example.com\")",
        "hostname-pieces.cfg:1: hostname_map piece \":example.net\" has no internal name before "
        "\":\": dropped",
        "hostname-pieces.cfg:1: hostname_map piece \"relay.corp.internal:\" has no public name "
        "after \":\": dropped"}},
      {"hostname-names.cfg",
       {"hostname-names.cfg:1: hostname_map pair \"smtp corp.internal:smtp.example.com\": the "
        "internal name \"smtp corp.internal\" is not a host name (it holds a blank): it is "
        "replaced as plain text wherever it occurs",
        "hostname-names.cfg:1: hostname_map pair \"gw;corp.internal:gw.example.com\" holds "
        "\";\", which separates no pairs: pairs are separated by \",\" (write "
        "\"gw,corp.internal:gw.example.com\"), and as written \"gw;corp.internal\" is replaced "
        "by \"gw.example.com\"",
        "hostname-names.cfg:1: hostname_map pair \"mx4.corp.internal:mail4.example.com:25\" "
        "holds a second \":\", which belongs to the public name: \"mx4.corp.internal\" is "
        "replaced by \"mail4.example.com:25\" (a port cannot be part of a name)",
        "hostname-names.cfg:1: hostname_map pair \"mx5.corp.internal:25\": the public name "
        "\"25\" is a number, like a port, not a host name: \"mx5.corp.internal\" is replaced by "
        "\"25\"",
        "hostname-names.cfg:1: hostname_map pair \"*.corp.internal:example.com\": the internal "
        "name \"*.corp.internal\" is not a host name (it holds \"*\", which is no wildcard): it "
        "is replaced as plain text wherever it occurs",
        "hostname-names.cfg:1: hostname_map pair \"MX6.Corp.Internal:mail6.example.com\": "
        "matching is exact and case-sensitive, so only \"MX6.Corp.Internal\" written in these "
        "capitals is replaced"}},
      {"hostname-unreachable.cfg",
       {"hostname-unreachable.cfg:1: hostname_map pair \"mx1.corp.internal:mail.example.com\" "
        "never applies: pair \"corp.internal:example.com\" before it has already replaced the "
        "\"corp.internal\" in every \"mx1.corp.internal\" (list the longer name first)",
        "hostname-unreachable.cfg:1: hostname_map pair \"corp.internal:example.org\" never "
        "applies: pair \"corp.internal:example.com\" before it has already replaced every "
        "\"corp.internal\""}},
      // Of the earlier names a later one holds, the first listed that
      // nothing brings back is named, wherever it stands in the name.
      {"hostname-unreachable-order.cfg",
       {"hostname-unreachable-order.cfg:3: hostname_map pair "
        "\"gw.corp.internal:mail.example.com\" never applies: pair \"internal:example.com\" "
        "before it has already replaced the \"internal\" in every \"gw.corp.internal\" (list "
        "the longer name first)"}},
      // Shorter after longer, or a replacement in between that brings the
      // name back: every pair can fire.
      {"hostname-reachable.cfg", {}},

      {"clean.cfg", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(check_fixture(kFixtures / c.fixture, c.fixture), c.expected);
  }
}

// The configurations in the samples and in the documentation are what people copy, so the check
// must have nothing to say about them. A new finding that fires on either of them fails here.
TEST(CheckConfigText, BundledConfigurationsAreClean) {
  for (const fs::path& path : {fs::path(QF_SAMPLES_DIR) / "quillon-filter.cfg",
                              fs::path(QF_DOCS_DIR) / "quillon-filter.cfg"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(check_fixture(path, path.string()), std::vector<std::string>{});
  }
}

// Checks each message twice: against the wording in the table, and against the threshold that
// read_log_level gives for the same text. A finding with the right words but the wrong number
// therefore fails.
TEST(CheckConfigText, LogLevelValues) {
  struct Case {
    const char* value;
    const char* expected;  // the finding's message; empty: none
  };
  // The remainders can be followed by hand: 257 - 256 = 1, 259 - 256 = 3 and -252 + 256 = 4. 260
  // leaves 4 and 255 stays 255, which both log everything, so neither draws a finding. 256 divides
  // 2^63, so -9223372036854775808 leaves 0 and the number one above it leaves 1.
  // 9223372036854775808 is one more than a signed 64-bit integer holds and is no longer read as a
  // number.
  const Case kCases[] = {
      // Plain whole numbers in 0..4, signs and leading zeros: read as they seem.
      {"0", ""}, {"4", ""}, {"+2", ""}, {"002", ""}, {"-0", ""}, {"", ""},
      // Past 4 everything is logged, which is what a big number suggests.
      {"5", ""}, {"255", ""}, {"260", ""},
      // Modulo 256 turns these into something else.
      {"257", "log_level=257 is taken modulo 256: threshold 1 (ERROR)"},
      {"259", "log_level=259 is taken modulo 256: threshold 3 (INFO)"},
      {"-252", "log_level=-252 is taken modulo 256: threshold 4 (DEBUG)"},
      {"-9223372036854775807",
       "log_level=-9223372036854775807 is taken modulo 256: threshold 1 (ERROR)"},
      // A negative number whose remainder is 0 logs nothing, as it seems to.
      {"-9223372036854775808", ""},
      // Out of the signed 64-bit range, or not a number at all.
      {"9223372036854775808",
       "log_level=9223372036854775808 is not a whole number: threshold 3 (INFO) is used"},
      {"3.5", "log_level=3.5 is not a whole number: threshold 3 (INFO) is used"},
      {"DEBUG", "log_level=DEBUG is not a whole number (write 4 for DEBUG): threshold 3 (INFO) "
                "is used"},
      {"warning", "log_level=warning is not a whole number (write 2 for WARN): threshold 3 "
                  "(INFO) is used"},
      {"\"4\"", "log_level=\"4\" is not a whole number (the quotes are part of it): threshold 3 "
                "(INFO) is used"},
      {"+-1", "log_level=+-1 is not a whole number: threshold 3 (INFO) is used"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const std::string text = std::string("log_level=") + c.value + "\n";
    const std::vector<Finding> findings = check_config_text("f.cfg", text);
    std::vector<std::string> expected;
    // An empty `expected` leaves the list empty, so a value that should pass fails on any finding
    // at all.
    if (*c.expected != '\0') expected.push_back(c.expected);
    std::vector<std::string> messages;
    for (const Finding& finding : findings) messages.push_back(finding.message);
    EXPECT_EQ(messages, expected);
    // The threshold a finding names is the one the helper uses.
    ConfigMap map;
    // Reads the same text the way the helper does. The loop below has work only for values that
    // drew a finding; for the silent ones the comparison above is the whole test.
    parse_config_text(text, map);
    const std::string threshold = "threshold " + std::to_string(read_log_level(map));
    for (const std::string& message : messages) {
      EXPECT_NE(message.find(threshold), std::string::npos) << message;
    }
  }
}

// A value of each kind that is not the default, for the table test below.
std::string_view sample_value(SettingKind kind) {
  // Each value has to differ from the default of every setting of its kind, or the table test
  // would report that the helper does not read the key. A new kind needs a case here, since the
  // empty text below equals an empty default.
  switch (kind) {
    case SettingKind::Switch: return kSwitchOn;
    case SettingKind::WholeNumber: return "1";
    case SettingKind::ExpandedText:
    case SettingKind::PlainText: return "Sample";
    case SettingKind::NameList: return "x-sample";
    case SettingKind::HostPairs: return "a.example:b.example";
    case SettingKind::Folder: return "/sample";
  }
  return "";
}

// Everything the helper makes of a configuration map, in one text.
std::string what_the_helper_reads(const ConfigMap& map) {
  // Joins everything the helper derives from the map, so that two maps can be compared as two
  // strings. A new setting must be added to this text as well: until then its sample value changes
  // nothing here and the table test fails for it. The fixed "/program" folder keeps the log path
  // the same from call to call unless the map changes it.
  const RewriteSettings s = build_rewrite_settings(map);
  std::string text = s.brand_name + "|" + s.messageid_prefix + "|" + s.xmailer_replacement + "|" +
                     (s.modify_files ? "on" : "off") + "|" + s.tsm_base_dir + "|" +
                     std::to_string(s.max_message_size);
  for (const std::string& name : s.strip_headers) text += "|strip " + name;
  for (const HostnamePair& pair : s.hostname_map) text += "|map " + pair.from + ":" + pair.to;
  return text + "|" + log_file_path(map, "/program").string() + "|" +
         std::to_string(read_log_level(map));
}

// Every row of the settings table is read by the helper, its default is
// what the helper takes for an unset key, and the check knows the key and
// suggests it for a slip; so a key added to one and not the other fails.
TEST(SettingTable, EveryKeyIsReadByTheHelperAndKnownToTheCheck) {
  // The empty map gives the text for a helper with nothing set, which each row is compared with
  // twice: its sample value must change the text, and its table default must not.
  const std::string unset = what_the_helper_reads({});
  for (const SettingInfo& setting : kSettings) {
    SCOPED_TRACE(setting.key);
    // Keys are lowered before they are looked up, so a capital in the table would make its row
    // impossible to find.
    EXPECT_EQ(to_lower(setting.key), setting.key);
    ConfigMap map;
    map[std::string(setting.key)] = std::string(sample_value(setting.kind));
    EXPECT_NE(what_the_helper_reads(map), unset) << "the helper does not read it";
    // Overwrites the sample in the same map, so the default is tested as a value written out in
    // the file, not as a missing key.
    map[std::string(setting.key)] = std::string(setting.fallback);
    EXPECT_EQ(what_the_helper_reads(map), unset) << "the helper's default is not the table's";
    if (!setting.fallback.empty() && !setting.fallback_means.empty()) {
      // The check prints the wording in place of the bare default. "false, a dry run" starts with
      // "false", and this keeps the wording from drifting away from the value it describes.
      EXPECT_TRUE(setting.fallback_means.starts_with(setting.fallback)) << setting.fallback_means;
    }

    const std::string value = "=" + std::string(sample_value(setting.kind)) + "\n";
    // The sample may draw other findings, as some values do on their own account; the only thing
    // ruled out is that the key counts as unknown.
    for (const Finding& finding : check_config_text("f.cfg", std::string(setting.key) + value)) {
      EXPECT_EQ(finding.message.find("unknown key"), std::string::npos) << finding.message;
    }
    // One letter dropped from the middle of the key.
    std::string slip(setting.key);
    // In log_level this removes the letter at index 9 / 2 = 4 and leaves "log_evel", one deletion
    // away and within the limit of at least one slip that every key has. In brand_name it removes
    // the "_" at index 5, and "brandname" is found by the comparison without separators instead.
    slip.erase(slip.size() / 2, 1);
    const auto findings = check_config_text("f.cfg", slip + value);
    // Has to stop the test here, because front() on an empty list is undefined.
    ASSERT_FALSE(findings.empty());
    EXPECT_NE(findings.front().message.find("(did you mean \"" + std::string(setting.key) + "\"?)"),
              std::string::npos)
        << findings.front().message;
  }
  // Ties the constant used for an unset level to the table's text, so that the default cannot be
  // changed in one place only.
  EXPECT_EQ(parse_log_level(setting_info(SettingKey::LogLevel).fallback), kDefaultLogThreshold);
}

// What a setting's reader passes over is what the check names: every
// dropped piece of every setting is quoted by a finding that says it is
// dropped or that the default is used, and a value taken whole draws none.
TEST(CheckConfigText, EveryDroppedPieceIsAFinding) {
  struct Case {
    SettingKey key;
    const char* value;
    std::size_t dropped;  // pieces the helper's reader drops
  };
  // In "x, y:z, :w, v:, u:t" the pieces "x", ":w" and "v:" are dropped while "y:z" and "u:t" stay,
  // which makes three. Empty pieces between or after commas do not count, as in "a:b," and
  // "x-a,,x-b,". A log level of -1 is not dropped either: it is a whole number that wraps round to
  // 255, so its finding does not speak of a default.
  const Case kCases[] = {
      {SettingKey::HostnameMap, "a", 1},
      {SettingKey::HostnameMap, "a=b", 1},
      {SettingKey::HostnameMap, ":b", 1},
      {SettingKey::HostnameMap, "a:", 1},
      {SettingKey::HostnameMap, "a->b", 1},
      {SettingKey::HostnameMap, " : ", 1},
      {SettingKey::HostnameMap, "a :", 1},
      {SettingKey::HostnameMap, ": b", 1},
      {SettingKey::HostnameMap, " a : b ", 0},
      {SettingKey::HostnameMap, "a:b:c", 0},
      {SettingKey::HostnameMap, "a:b,", 0},
      {SettingKey::HostnameMap, "x, y:z, :w, v:, u:t", 3},
      {SettingKey::MaxMessageSize, "512M", 1},
      {SettingKey::MaxMessageSize, "0", 1},
      {SettingKey::MaxMessageSize, "1", 0},
      {SettingKey::LogLevel, "debug", 1},
      {SettingKey::LogLevel, "0x4", 1},
      {SettingKey::LogLevel, "\"4\"", 1},
      {SettingKey::LogLevel, "-1", 0},
      {SettingKey::StripHeaders, "x-a,,x-b,", 0},
  };
  // Compares the findings for one value with the pieces dropped by the helper's reader, and
  // returns how many were dropped. The table above also compares that count with a number; the
  // sweep below ignores it and relies on the comparisons made in here.
  const auto check = [](SettingKey key, std::string_view value) {
    SCOPED_TRACE(value);
    const std::string text = std::string(setting_info(key).key) + "=" + std::string(value) + "\n";
    const std::vector<Finding> findings = check_config_text("f.cfg", text);
    // dropped_pieces takes the value alone instead of a line, so the blanks around it are cut off
    // first.
    const std::vector<DroppedPiece> dropped = dropped_pieces(key, trim_white_space(value));
    std::size_t said_dropped = 0;
    for (const Finding& finding : findings) {
      // The two endings belong to the two ways a value is lost: a list piece is said to be
      // dropped, while a single value gives way to a default that "is used". The condition adds 0
      // or 1, so a finding that matches both ways still counts once.
      said_dropped += finding.message.find(": dropped") != std::string::npos ||
                      finding.message.ends_with(" is used");
    }
    // Equality catches both directions: a piece lost without a word, and a finding about a loss
    // that did not happen.
    EXPECT_EQ(said_dropped, dropped.size());
    for (const DroppedPiece& piece : dropped) {
      // The piece is passed through shown() because findings quote text in its escaped form. The
      // line must be 1, since the text holds just one setting.
      const bool quoted = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
        return f.line == 1 && f.message.find(shown(piece.text)) != std::string::npos;
      });
      EXPECT_TRUE(quoted) << "no finding names " << piece.text;
    }
    return dropped.size();
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(setting_info(c.key).key);
    EXPECT_EQ(check(c.key, c.value), c.dropped);
  }
  // Every setting, with values that some reader or other drops.
  for (const SettingInfo& setting : kSettings) {
    SCOPED_TRACE(setting.key);
    // Values that suit one kind of setting are malformed for another: "a" is a plain text but no
    // host pair and no number. Giving every value to every setting therefore also covers rows
    // added to the table later, without an expected count for each.
    for (const char* value : {"a", ":", "x:", ":y", "0", "-5", "debug", "1e6", "a, b:c"}) {
      check(setting.id, value);
    }
  }
}

// What the findings say the helper does is what its rules do.
class RulesAgree : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests below can use
  // patterns_ without checking it again. The patterns are moved into the fixture so that they
  // outlive the view handed to the rules.
  void SetUp() override {
    auto compiled = compile_match_patterns();
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    patterns_ = std::move(*compiled);
  }

  // The rewritten text of each header of `block`, and the hostname pairs
  // that fired, under the configuration `text`.
  RuleResult rewrite(std::string_view text, std::string_view block,
                     std::vector<std::string>& headers) {
    // The settings are built from the text by the helper's own functions, so the rules see what
    // they would see in a real run of that configuration.
    ConfigMap map;
    parse_config_text(text, map);
    std::vector<HeaderRecord> records = parse_header_block(block);
    // The rules leave their work in the records: a header is marked as removed or gets a
    // replacement, and its raw text stays. That is why the headers are read from `records`
    // afterwards, while the result tells which rules fired.
    auto result = apply_rewrite_rules(records, build_rewrite_settings(map), patterns_.view());
    EXPECT_TRUE(result.has_value());
    // Emptied first, so that a caller can use the same list for several runs.
    headers.clear();
    for (const HeaderRecord& record : records) {
      // Removed headers are left out, and an untouched one comes back as its raw text. A test can
      // thus tell removal from rewriting by the number of headers alone.
      if (!record.removed) headers.push_back(record.replacement.value_or(std::string(record.raw)));
    }
    // A failure has been recorded above; the empty result only lets the calling test run on to its
    // own expectations.
    return result ? std::move(*result) : RuleResult{};
  }

  CompiledPatterns patterns_;
};

TEST_F(RulesAgree, DollarFindingsQuoteTheRewrittenText) {
  struct Case {
    const char* config;
    const char* header;
    const char* rewritten;  // the finding quotes this text and the rule makes it
  };
  // A reference that the pattern has no value for expands to nothing. "$1 v2" therefore becomes "
  // v2", and the brackets round it give "( v2)"; "${x}SMTP" shrinks to "SMTP", and "${name}-"
  // leaves "-" right after the "<". The X-Mailer text is not expanded, so its "$0" appears as
  // written both in the finding and in the header.
  const Case kCases[] = {
      {"brand_name=$1 v2", "Received: by mx1 (Tessmark PRO v24.5.2) id 1", "( v2)"},
      {"brand_name=${x}SMTP", "Received: by mx1 (Tessmark PRO v24.5.2) id 1", "(SMTP)"},
      {"messageid_prefix=${name}-", "Message-ID: <vexio-1@mx1>", "<-"},
      {"xmailer_replacement=Mailer $0", "X-Mailer: Tessmark", "X-Mailer: Mailer $0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    const std::vector<Finding> findings = check_config_text("f.cfg", c.config);
    // Must hold before findings[0] is used, and it also rules out a second finding about the same
    // line.
    ASSERT_EQ(findings.size(), 1u);
    // The finding is searched for the text in double quotes, as it is shown to the user; the
    // header below is searched for the bare text. One expected string serves both, so message and
    // rule cannot disagree unnoticed.
    EXPECT_NE(findings[0].message.find(std::string("\"") + c.rewritten + "\""),
              std::string::npos)
        << findings[0].message;
    std::vector<std::string> headers;
    rewrite(c.config, std::string(c.header) + "\r\n", headers);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_NE(headers[0].find(c.rewritten), std::string::npos) << headers[0];
  }
}

TEST_F(RulesAgree, StripEntriesMatchAsTheFindingsSay) {
  const std::string config = qf::test::read_file(kFixtures / "strip-glob.cfg");
  // Six headers go in, chosen so that a wildcard reading of the entries would remove others than
  // the literal one does. "X-Tessmark-*Odd" starts with the entry "x-tessmark-*" and goes, while
  // "X-Tessmark-Queue" stays. The header with quotes in its name goes because its entry has them
  // too. "X-Mailer" and "X-A" stay, since the entries "x-mailer:" and "x-a x-b" are longer than
  // these names.
  const std::string block =
      "X-Tessmark-Queue: 1\r\nX-Spam-Flag: no\r\nX-Mailer: Other\r\nX-A: 1\r\n"
      "\"X-Quoted\": 1\r\nX-Tessmark-*Odd: 1\r\n";
  std::vector<std::string> headers;
  rewrite(config, block, headers);
  // Only the names that really start with an entry, "*" and quotes
  // included, go.
  EXPECT_EQ(headers, (std::vector<std::string>{"X-Tessmark-Queue: 1", "X-Spam-Flag: no",
                                               "X-Mailer: Other", "X-A: 1"}));
}

TEST_F(RulesAgree, PairsThatNeverApplyNeverFire) {
  // One fixture has pairs that cannot fire and the other has none, so the comparison is made with
  // both answers.
  for (const char* fixture : {"hostname-unreachable.cfg", "hostname-reachable.cfg"}) {
    SCOPED_TRACE(fixture);
    const std::string config = qf::test::read_file(kFixtures / fixture);
    ConfigMap map;
    parse_config_text(config, map);
    // The position in this list identifies a pair throughout the test: `flagged`, `fired` and the
    // index in a rule event all use it, so the order read from the file must be kept.
    const std::vector<HostnamePair> pairs = build_rewrite_settings(map).hostname_map;
    std::vector<bool> flagged(pairs.size());
    for (const Finding& finding : check_config_text(fixture, config)) {
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Rebuilds the start of the message from the pair as the helper read it. If the wording of
        // the finding changes, this text has to change with it, or no pair is flagged any more.
        const std::string named =
            "pair \"" + pairs[i].from + ":" + pairs[i].to + "\" never applies";
        if (finding.message.find(named) != std::string::npos) flagged[i] = true;
      }
    }
    // Headers made of the internal names, alone, doubled and in a sentence.
    std::string block;
    // Every pair gets its internal name in several settings, so a pair that can fire has the
    // chance to. The doubled name puts two occurrences side by side, and the sentence puts one
    // before a full stop.
    for (const HostnamePair& pair : pairs) {
      block += "X-Name: " + pair.from + "\r\nX-Twice: " + pair.from + pair.from +
               "\r\nX-Text: from " + pair.from + " by " + pair.from + ".\r\n";
    }
    std::vector<std::string> headers;
    const RuleResult result = rewrite(config, block, headers);
    std::vector<bool> fired(pairs.size());
    for (const RuleEvent& event : result.events) {
      // The events of other rules are passed over, as hostname_pair is meaningful as an index only
      // for this kind.
      if (event.kind == RuleKind::Hostname) fired[event.hostname_pair] = true;
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      SCOPED_TRACE(pairs[i].from + ":" + pairs[i].to);
      // Exactly one of the two must hold: a flagged pair that fires is a false alarm, and a silent
      // pair that does not fire was missed. With "corp.internal:example.com" listed first,
      // "mx1.corp.internal" has become "mx1.example.com" by the time its own pair is tried, so
      // that pair is flagged and does not fire.
      EXPECT_NE(flagged[i], fired[i]);
    }
  }
}

// Lines that once passed without a word: what is said, and that --check
// then ends with a warning (status 1). The file checked is the helper's own
// configuration, so the check reads nothing outside its folder.
TEST(CheckConfigText, LinesTheHelperReadsOtherwise) {
  struct Case {
    const char* line;
    const char* said;  // nullptr: nothing
  };
  // The two silent brand names mark the edge of the bracket finding: "Mail (EU)" ends with a
  // bracket but does not start with one, and "(Mail" starts with one but does not end with one.
  // Only "(SMTP)", framed on both sides, is reported. In the last case the ";" makes one pair of
  // what was meant as two, so everything after the first ":" becomes the public name.
  const Case kCases[] = {
      // A line without "=" that names no setting.
      {"Received-Rewrite: yes",
       "\"Received-Rewrite: yes\" has no \"=\" and is no comment: the helper skips the line (a "
       "setting is key=value, a comment starts with \"#\")"},
      // Texts that the rules frame themselves.
      {"brand_name=(SMTP)",
       "brand_name=(SMTP): the helper puts \"()\" around it itself, so Received headers get "
       "\"((SMTP))\" (write \"brand_name=SMTP\")"},
      {"messageid_prefix=<msg-",
       "messageid_prefix=<msg-: the helper puts \"<\" around it itself, so Message-IDs start "
       "\"<<msg-\" (write \"messageid_prefix=msg-\")"},
      {"brand_name=Mail (EU)", nullptr},
      {"brand_name=(Mail", nullptr},
      // ";" between pairs.
      {"hostname_map=mx1.corp.internal:mail.example.com; mx2.corp.internal:mail2.example.com",
       "hostname_map pair \"mx1.corp.internal:mail.example.com; "
       "mx2.corp.internal:mail2.example.com\" holds \";\", which separates no pairs: pairs are "
       "separated by \",\" (write \"mx1.corp.internal:mail.example.com, "
       "mx2.corp.internal:mail2.example.com\"), and as written \"mx1.corp.internal\" is replaced "
       "by \"mail.example.com; mx2.corp.internal:mail2.example.com\""},
  };
  test::TempDir scratch("qf-lines");
  // Resolves symbolic links in the path, since the report is searched for the path of the
  // configuration further down and the temporary folder may be reached through a link.
  const fs::path dir = fs::canonical(scratch.path());
  const fs::path helper = dir / "quillon-filter";
  // A small script plays the helper program. The mode set next makes it executable, as a program
  // has to be.
  ASSERT_TRUE(qf::test::write_file(helper, "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  const fs::path config = dir / "quillon-filter.cfg";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // The line is first checked on its own under a short name, where the full list of findings can
    // be compared. The complete check then has to report the same message under the real path.
    const std::vector<std::string> said = rendered(check_config_text("f.cfg", c.line));
    if (c.said == nullptr) {
      EXPECT_EQ(said, std::vector<std::string>{});
      // A line that should draw nothing is done here: the rest of the loop expects a warning.
      continue;
    }
    EXPECT_EQ(said, std::vector<std::string>{std::string("f.cfg:1: ") + c.said});

    ASSERT_TRUE(qf::test::write_file(config, std::string(c.line) + "\n"));
    const CheckOutcome outcome = run_check({config, helper, "/nonexistent", std::nullopt});
    // The heaviest kind is compared, so notes from other parts of the check do no harm, while
    // anything heavier than a warning fails.
    EXPECT_EQ(heaviest_kind(outcome.findings), FindingKind::Warning) << outcome.report;
    // The newline at the end makes sure that the message ends where expected and nothing has been
    // added to it.
    EXPECT_NE(outcome.report.find(config.string() + ":1: " + c.said + "\n"), std::string::npos)
        << outcome.report;
  }
}

TEST(ReadConfigFile, WhatTheHelperPassesOver) {
  test::TempDir scratch("qf-not-utf8");
  const fs::path latin1 = fs::path(scratch.path()) / "my file.cfg";
  // The first line holds a correct two-byte character and must not be complained about. In the
  // second, "brand_name=" fills columns 1 to 11, "S" is 12, the two bytes of the next character
  // share 13, "rvice" runs to 18 and the blank is 19, so the first bad byte is in column 20.
  // Counted in bytes it would be 21.
  ASSERT_TRUE(qf::test::write_file(latin1, "# caf\xC3\xA9 in UTF-8\nbrand_name=S\xC3\xA9rvice \xE9t\xE9\n"));
  const fs::path cut_short = fs::path(scratch.path()) / "cut.cfg";
  // The two bytes begin a three-byte character that the file ends before finishing. They follow
  // the 11 characters of "brand_name=", hence column 12.
  ASSERT_TRUE(qf::test::write_file(cut_short, "brand_name=\xE2\x82"));
  struct Case {
    fs::path path;
    std::string said;
  };
  const Case kCases[] = {
      {kFixtures / "not-utf8.cfg",
       "is not UTF-8 text (line 1, column 15: a byte that no UTF-8 character starts or goes on "
       "with; a Latin-1 file is converted with: iconv -f LATIN1 -t UTF-8 " +
           (kFixtures / "not-utf8.cfg").string() + " > " + (kFixtures / "not-utf8.cfg").string() +
           ".utf8)"},
      // Columns count characters, not bytes; a name with a blank is quoted.
      {latin1, "is not UTF-8 text (line 2, column 20: a byte that no UTF-8 character starts or "
               "goes on with; a Latin-1 file is converted with: iconv -f LATIN1 -t UTF-8 '" +
                   latin1.string() + "' > '" + latin1.string() + ".utf8')"},
      {cut_short, "is not UTF-8 text (line 1, column 12: a character cut short by the end of the "
                  "file; a Latin-1 file is converted with: iconv -f LATIN1 -t UTF-8 " +
                      cut_short.string() + " > " + cut_short.string() + ".utf8)"},
      {kFixtures, "is a folder"},
      {kFixtures / "missing.cfg", "cannot be read: No such file or directory (os error 2)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto read = read_config_file(c.path);
    // error() may only be asked for when there is no value, so a file that is read after all has
    // to end the test here.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(describe_read_error(read.error(), c.path), c.said);
  }
  // The counterpart to the failures above: a valid file comes back byte for byte as it is on disk,
  // with nothing trimmed or converted.
  EXPECT_EQ(read_config_file(kFixtures / "clean.cfg").value(),
            qf::test::read_file(kFixtures / "clean.cfg"));
}

// A file of many lines with one mistake each: the first few findings of
// each kind, then one that counts the rest, on the first line not shown.
TEST(CheckConfigText, RepeatedLineFindingsAreCounted) {
  std::string text;
  for (int i = 0; i < 7; ++i) text += "colour" + std::to_string(i) + "=1\nprose\nlog_level=1\n";
  const std::vector<std::string> said = rendered(check_config_text("f.cfg", text));
  const std::vector<std::string> expected = {
      "f.cfg:1: unknown key \"colour0\": ignored",
      "f.cfg:2: \"prose\" has no \"=\" and is no comment: the helper skips the line (a setting "
      "is key=value, a comment starts with \"#\")",
      "f.cfg:3: log_level is set again later: the last line for it, line 21, counts and this "
      "one is ignored",
  };
  // Five findings of each kind are shown and one more counts the rest, which makes 18. The size
  // must be right before the iterators below step three places in from either end.
  ASSERT_EQ(said.size(), 3u * 5 + 3) << testing::PrintToString(said);
  EXPECT_EQ(std::vector<std::string>(said.begin(), said.begin() + 3), expected);
  const std::vector<std::string> counted = {
      "f.cfg:16: lines with keys the helper ignores: 2 more like the ones above (7 in all)",
      "f.cfg:17: lines without \"=\" that the helper skips: 2 more like the ones above (7 in "
      "all)",
      "f.cfg:18: lines for a key that is set again later: 1 more like the ones above (6 in all)",
  };
  EXPECT_EQ(std::vector<std::string>(said.end() - 3, said.end()), counted);
}

// "~" names a folder of that name to the helper: the finding says so and
// gives the folder a shell would have made of it.
TEST(CheckConfigText, TildeIsNotExpanded) {
  const char* const saved_home = std::getenv("HOME");
  // The value is copied, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> home_before =
      saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  // A fixed home folder makes the suggested paths the same on every machine. The environment
  // belongs to the whole process, so the old value is put back at the end for the tests that run
  // afterwards.
  ASSERT_EQ(::setenv("HOME", "/home/tester", 1), 0);
  const std::string kNotExpanded =
      ": the helper does not expand \"~\": it takes the path as written, relative to the "
      "working directory the mail server gives it, where \"~\" is a folder of that name; write "
      "the full path";
  struct Case {
    const char* line;
    std::string said;
  };
  // The suggestion replaces just the "~" and keeps what follows: "~/qf-logs" becomes
  // "/home/tester/qf-logs", and "~" alone becomes "/home/tester". With an unknown user the message
  // ends after the general advice, since there is no path to suggest.
  const Case kCases[] = {
      {"log_dir=~/qf-logs", "log_dir=~/qf-logs" + kNotExpanded +
                                " (\"log_dir=/home/tester/qf-logs\", if \"~\" means your home "
                                "folder)"},
      {"tsm_base_dir=~", "tsm_base_dir=~" + kNotExpanded +
                             " (\"tsm_base_dir=/home/tester\", if \"~\" means your home folder)"},
      // A user the system does not know: no folder to offer.
      {"log_dir=~no-such-user-qf/logs", "log_dir=~no-such-user-qf/logs" + kNotExpanded},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rendered(check_config_text("f.cfg", c.line)),
              std::vector<std::string>{"f.cfg:1: " + c.said});
  }
  // "~NAME" is that user's home, as the user database has it.
  const std::optional<HomeExpansion> root = expand_home("~root/qf-logs");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->path.starts_with("/") && root->path.ends_with("/qf-logs")) << root->path;
  EXPECT_EQ(root->whose, "the home folder of root");
  // A variable that was not set has to be removed again, because an empty HOME is not the same as
  // none.
  if (home_before) {
    ::setenv("HOME", home_before->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Configuration text reaches the terminal escaped, in every finding that
// quotes it: a key, a value, a piece and the file's name.
TEST(CheckConfigText, ControlCharactersAreShownEscaped) {
  struct Case {
    const char* file;
    std::string text;
    const char* shows;  // the escaped text a finding holds
  };
  const Case kCases[] = {
      // ESC = CR x: the lone CR runs the key into the value's line.
      {"f.cfg", "\x1b=\rx\n", "value of \\x1b"},
      {"f.cfg", "brand_name=\"a\x1b[2Jb\"\n", "\"a\\x1b[2Jb\""},
      {"f.cfg", "col\rour=1\n", "\"col\\x0dour\""},
      {"f.cfg", "hostname_map=a\xC2\x9B\n", "\"a\\x9b\""},
      {"f.cfg", "hostname_map=a\xC2\x9B b:x\n", "\"a\\x9b b\""},
      {"f.cfg", "x\xE2\x80\xAEy=1\n", "\"x\\u202ey\""},
      {"f\x1b]0;t\x07.cfg", "colour=1\n", "f\\x1b]0;t\\x07.cfg:1:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string out = render_findings(check_config_text(c.file, c.text));
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Plain char may be signed, and the bytes of characters beyond ASCII would then be negative
      // and fail the test against 0x20.
      const auto byte = static_cast<unsigned char>(out[i]);
      // A newline is allowed because it ends the output lines; every other byte below 0x20 would
      // reach the terminal as a control.
      EXPECT_TRUE(byte >= 0x20 || byte == '\n') << "raw control at " << i << ": " << out;
      EXPECT_NE(byte, 0x7F) << out;
    }
    // The byte loop cannot catch these two: each is a character whose UTF-8 bytes all lie above
    // 0x7F, so its whole sequence has to be searched for.
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos) << out;
  }
}

TEST(RenderFinding, Shapes) {
  EXPECT_EQ(render_finding({"a.cfg", 3, "m", FindingKind::Warning}), "a.cfg:3: m");
  EXPECT_EQ(render_finding({"a.cfg", 0, "m", FindingKind::Warning}), "a.cfg: m");
  EXPECT_EQ(render_finding({"a.cfg", 0, "m", FindingKind::Note}), "note: a.cfg: m");
  EXPECT_EQ(render_finding({"", 0, "m", FindingKind::Note}), "note: m");
  // A name with a control character or a mark in it shows what is there.
  EXPECT_EQ(render_finding({"a\nb\xEF\xBB\xBF.cfg", 1, "m", FindingKind::Warning}),
            "a\\x0ab<U+FEFF>.cfg:1: m");
}

}  // namespace
}  // namespace qf::check
