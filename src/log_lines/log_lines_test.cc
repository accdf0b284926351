#include "src/log_lines/log_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shared/src/text/text.h"

namespace qf {
namespace {

using Values = std::vector<std::string>;

Values values_of(const ParsedLogMessage& message) {
  return Values(message.values.begin(), message.values.end());
}

// Values that look like other kinds' texts: each line is still read as the
// one kind it can be.
TEST(ParseLogMessage, ReadsALineAsTheOneKindItCanBe) {
  struct Case {
    const char* what;
    LogKind kind;
    Values values;
  };
  const Case kCases[] = {
      // A count holds digits only: a path that ends in the words of the
      // modifications line is still a rewritten file.
      {"path ending in the modifications text", LogKind::Rewritten,
       {"/q/x 3 header modification(s) applied"}},
      {"path that is the modifications text", LogKind::Rewritten,
       {"header modification(s) applied"}},
      {"count", LogKind::Modifications, {"3"}},
      {"path ending in the cut-line text", LogKind::Command,
       {"1 FILE /q/IN, 5 bytes dropped beyond the line limit: x"}},
      {"cut line holding a cut line", LogKind::CutCommand,
       {"12", "1 FILE /q/IN, 5 bytes dropped beyond the line limit: x"}},
      // Where two kinds match, the longer fixed text wins: the X-Mailer
      // strip is not a strip of a header named "X-Mailer (Tessmark)".
      {"X-Mailer strip", LogKind::StripXMailer, {}},
      {"strip of a header named like it", LogKind::StripHeader, {"x-mailer (tessmark)"}},
      {"strip of a header named like a rewrite", LogKind::StripHeader,
       {"REWRITE X-Mailer -> y"}},
      {"processing a path named like a line", LogKind::Processing,
       {"File rewritten successfully: /q/a"}},
      {"read failure with the words of a write failure", LogKind::ReadFailed,
       {"/q/Failed to write queue file /q/b", "No such file (os error 2)"}},
      {"host name holding a header name", LogKind::Hostname, {"a", "b", "received in to"}},
      {"empty values", LogKind::MatchFailed, {"", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    const LogLineFormat& line = log_line_format(c.kind);
    std::string text;
    switch (views.size()) {
      case 0: text = make_log_message(c.kind, {}).text; break;
      case 1: text = make_log_message(c.kind, {views[0]}).text; break;
      case 2: text = make_log_message(c.kind, {views[0], views[1]}).text; break;
      default: text = make_log_message(c.kind, {views[0], views[1], views[2]}).text; break;
    }
    const ParsedLogMessage read = parse_log_message(line.level, text);
    EXPECT_EQ(read.kind, c.kind) << text;
    EXPECT_EQ(values_of(read), c.values);
  }
}

TEST(ParseLogMessage, KnowsNoTextAtAnotherLevelOrOutsideTheTable) {
  struct Case {
    LogLevel level;
    const char* message;
  };
  const Case kCases[] = {
      {LogLevel::Error, "File rewritten successfully: /q/a"},  // an INFO text
      {LogLevel::Info, "  STRIP: x"},                          // a DEBUG text
      {LogLevel::Info, "x header modification(s) applied"},    // not a count
      {LogLevel::Info, " header modification(s) applied"},     // an empty count
      {LogLevel::Warn, "IN, -5 bytes dropped beyond the line limit: x"},
      {LogLevel::Info, "Processing:"},
      {LogLevel::Error, "Something else"},
      {LogLevel::Info, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const ParsedLogMessage read = parse_log_message(c.level, c.message);
    EXPECT_EQ(read.kind, LogKind::Other);
    EXPECT_TRUE(read.values.empty());
  }
}

// A random value for a hole of `line`: digits for a count; else pieces
// that include the other kinds' texts, control characters (written
// escaped) and nothing, but never the literal text that follows the hole
// when another hole comes after it: no reader could tell where such a
// value ends.
std::string random_value(std::mt19937& random, const LogLineFormat& line, std::size_t hole) {
  if ((line.count_holes >> hole & 1) != 0) return std::to_string(random() % 100000);
  static const std::vector<std::string> kPieces = [] {
    std::vector<std::string> pieces = {"/var/spool/q/", "a", "Z9", " ", ": ", " -> ", " in ",
                                       "(", ")", "{}", "\xc3\xa4", "\x1b[2J", "\x07", "\r",
                                       "\n", "\xc2\x9b", "\x9b", "\\x1b", "\xe2\x80\xae", "."};
    for (const LogLineFormat& other : kLogLines) {
      for (std::size_t at = 0; at < other.format.size();) {
        const std::size_t hole_at = other.format.find("{}", at);
        const std::size_t end = hole_at == std::string_view::npos ? other.format.size() : hole_at;
        if (end > at) pieces.emplace_back(other.format.substr(at, end - at));
        at = end + 2;
      }
    }
    return pieces;
  }();
  // The literal after this hole, when another hole follows it.
  std::string_view after;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= hole; ++i) at = line.format.find("{}", at) + 2;
  if (const std::size_t next = line.format.find("{}", at); next != std::string_view::npos) {
    after = line.format.substr(at, next - at);
  }
  for (;;) {
    std::string value;
    for (std::size_t n = random() % 5; n > 0; --n) value += kPieces[random() % kPieces.size()];
    // An LF before a blank stays in the line as a folded header's break,
    // and a physical line of its own is no part of this line.
    bool folded = false;
    for (std::size_t i = 0; i + 1 < value.size(); ++i) {
      folded |= value[i] == '\n' && (value[i + 1] == ' ' || value[i + 1] == '\t');
    }
    if (folded || value.ends_with('\n')) continue;
    if (!after.empty() && escaped_text(value, EscapeFor::Log).find(after) != std::string::npos) {
      continue;
    }
    // A header name is written lower-cased, so a strip is never that of a
    // header named "X-Mailer (Tessmark)".
    if (line.kind == LogKind::StripHeader && value == "X-Mailer (Tessmark)") continue;
    return value;
  }
}

// Every kind of the table, written as the logger writes it with random
// values, reads back as that kind with those values, as written (escaped).
TEST(LogLines, EveryKindReadsBackWithItsValues) {
  std::mt19937 random(20261221);
  for (const LogLineFormat& line : kLogLines) {
    SCOPED_TRACE(line.format);
    std::size_t holes = 0;
    for (std::size_t at = line.format.find("{}"); at != std::string_view::npos;
         at = line.format.find("{}", at + 2)) {
      ++holes;
    }
    ASSERT_LE(holes, 3u);
    for (int trial = 0; trial < 300; ++trial) {
      Values values;
      for (std::size_t hole = 0; hole < holes; ++hole) {
        values.push_back(random_value(random, line, hole));
      }
      values.resize(3);
      const LogMessage message =
          make_log_message(line.kind, {values[0], values[1], values[2]});
      values.resize(holes);
      const std::string written = format_log_line("2026-12-21 08:05:03", line.level, message.text);
      SCOPED_TRACE(written);
      ASSERT_TRUE(written.ends_with('\n'));
      const std::optional<LogLine> entry =
          parse_log_line(std::string_view(written).substr(0, written.size() - 1));
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->level, line.level);
      const ParsedLogMessage read = parse_log_message(entry->level, entry->message);
      ASSERT_EQ(read.kind, line.kind);
      Values expected;
      for (const std::string& value : values)
        expected.push_back(escaped_text(value, EscapeFor::Log));
      EXPECT_EQ(values_of(read), expected);
    }
  }
}

}  // namespace
}  // namespace qf
