#include "rewrite/rewrite_rules.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "rewrite/header_block.h"
#include "rewrite/match_patterns.h"

namespace qf {
namespace {

// --- Replacement expansion and the two replace loops ---

TEST(ExpandReplacement, GroupReferences) {
  // Group 1 and 2 take part, group 3 ("opt") does not.
  const RE2 pattern("(?P<word>[a-z]+)-(\\d+)(?P<opt>x)?");
  ASSERT_TRUE(pattern.ok());
  struct Case {
    const char* replacement;
    const char* expanded;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"", ""},
      // Escaped dollar.
      {"$$", "$"},
      {"$$1", "$1"},
      {"$$$1", "$abc"},
      // By number, by name, braced.
      {"$0", "abc-42"},
      {"$1/$2", "abc/42"},
      {"$word", "abc"},
      {"${word}s", "abcs"},
      {"${2}${1}", "42abc"},
      {"${01}", "abc"},
      // The longest run of name characters is the reference.
      {"$1x", ""},
      {"$word_", ""},
      {"$2.", "42."},
      // Groups that do not exist or did not take part insert nothing.
      {"<$opt>", "<>"},
      {"<$3>", "<>"},
      {"<$4>", "<>"},
      {"<$99999999999999999999999999>", "<>"},
      {"<${99999999999999999999999999}>", "<>"},
      {"<$nosuch>", "<>"},
      {"<${nosuch}>", "<>"},
      {"<${}>", "<>"},
      {"<${ 1 }>", "<>"},
      // No valid reference: the "$" stays.
      {"$", "$"},
      {"a$", "a$"},
      {"$-1", "$-1"},
      {"$ 1", "$ 1"},
      {"$\xC3\xA9", "$\xC3\xA9"},
      {"${1", "${1"},
      {"${1$2", "${142"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.replacement);
    EXPECT_EQ(replace_all_matches("[abc-42]", pattern, c.replacement),
              std::string("[") + c.expanded + "]");
  }
}

TEST(ExpandReplacement, AppendsToWhatIsThere) {
  const RE2 pattern("(a)(b)?");
  const std::string_view groups[] = {"a", "a", std::string_view()};
  std::string out = "keep:";
  expand_replacement("$1[$2]$$", pattern, groups, out);
  EXPECT_EQ(out, "keep:a[]$");
}

TEST(ReplaceAllMatches, LeftToRightWithoutOverlapOrRescan) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* result;
  };
  const Case kCases[] = {
      {"a", "banana", "o", "bonono"},
      {"aa", "aaa", "b", "ba"},
      {"a", "aaa", "aa", "aaaaaa"},    // inserted text is not searched
      {"a|ab", "abab", "X", "XbXb"},   // leftmost-first, not longest
      {"b", "abc", "", "ac"},
      {"z", "abc", "$0", "abc"},       // no match: text unchanged
      {"(a)(b)?", "a ab", "[$2$1]", "[a] [ba]"},
      {"", "", "-", "-"},
      // Empty matches: insert, then step over one whole character; none
      // right where a non-empty match ended.
      {"", "abc", "-", "-a-b-c-"},
      {"x*", "abxd", "-", "-a-b-d-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"x*", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "-",
       "-\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80-"},
      // Assertions see the text before the search start.
      {"^", "ab", "-", "-ab"},
      {"$", "ab", "-", "ab-"},
      {"\\b", "ab cd", "|", "|ab| |cd|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    const RE2 pattern(c.pattern);
    ASSERT_TRUE(pattern.ok());
    EXPECT_EQ(replace_all_matches(c.text, pattern, c.replacement), c.result);
  }
}

TEST(ReplaceAllMatches, ManyMatchesInALongText) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 200000; ++i) {
    text += "a-b ";
    expected += "b-a ";
  }
  const RE2 pattern("(a)-(b)");
  EXPECT_EQ(replace_all_matches(text, pattern, "$2-$1"), expected);
}

TEST(ReplaceAllLiteral, ReplacesEachOccurrenceOnce) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* result;
  };
  const Case kCases[] = {
      {"mail and mail", "mail", "mail.public", "mail.public and mail.public"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "abc", "", ""},
      {"xay", "a", "", "xy"},
      {"mx1mx1", "mx1", "mx1", "mx1mx1"},
      {"MX1 mx1", "mx1", "h", "MX1 h"},  // case-sensitive
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.from + " -> " + c.to);
    EXPECT_EQ(replace_all_literal(c.text, c.from, c.to), c.result);
  }
}

// --- The rules ---

// The rules log through the process logger. Other tests in this program
// open that logger on a file of their own, so these tests never open it in
// the test process: each case runs in a forked child, which opens it (or
// inherits it already open) and finds the file by a probe line.

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Returns the file the process logger writes to, found among the open
// descriptors as the one that ends with a freshly logged probe line.
std::filesystem::path find_log_file() {
  const std::string probe = "rewrite rules test probe " + std::to_string(::getpid());
  log_line(LogLevel::Debug, probe);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (error || !std::filesystem::is_regular_file(target, error)) continue;
    if (read_file(target).ends_with(" DEBUG " + probe + "\n")) return target;
  }
  return {};
}

// Length-prefixed fields, so header texts with CR LF pass through a pipe.
void put_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

std::vector<std::string> take_fields(std::string_view in) {
  std::vector<std::string> fields;
  while (!in.empty()) {
    const std::size_t colon = in.find(':');
    if (colon == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(in.substr(0, colon)));
    fields.emplace_back(in.substr(colon + 1, size));
    in.remove_prefix(std::min(in.size(), colon + 1 + size));
  }
  return fields;
}

// Runs `body` in a forked child and returns what it produced, or a note on
// how the child ended when it did not end normally.
std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string result = body();
    std::string_view rest = result;
    while (!rest.empty()) {
      const ssize_t written = ::write(fds[1], rest.data(), rest.size());
      if (written <= 0) ::_exit(2);
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally, status " + std::to_string(status);
  }
  return result;
}

// The messages of the log lines in `log_text`, without their time; each
// must be a DEBUG line.
std::vector<std::string> debug_messages(std::string_view log_text) {
  constexpr std::size_t kTimestampSize = 20;  // "YYYY-MM-DD HH:MM:SS "
  constexpr std::string_view kLevel = "DEBUG ";
  std::vector<std::string> messages;
  std::istringstream lines{std::string(log_text)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view rest =
        std::string_view(line).substr(std::min(line.size(), kTimestampSize));
    messages.emplace_back(rest.starts_with(kLevel) ? rest.substr(kLevel.size())
                                                   : "not a DEBUG line: " + line);
  }
  return messages;
}

struct RuleCase {
  const char* label;
  RewriteSettings settings;
  std::string block;
  // Per record: "-" removed, "=" left as it was, else the replacement.
  std::vector<std::string> outcome;
  std::size_t count;
  std::vector<std::string> log;
};

// In the child: applies the rules and returns the count, each record's
// outcome as in RuleCase, and the DEBUG messages logged meanwhile.
std::string run_rules(const RuleCase& c) {
  const std::string own_log = testing::TempDir() + "rewrite_rules_test." +
                              std::to_string(::getpid()) + ".log";
  init_logger(own_log, static_cast<std::uint8_t>(LogLevel::Debug));
  const std::filesystem::path log_file = find_log_file();
  const std::size_t log_start = read_file(log_file).size();

  const CompiledPatterns patterns = compile_match_patterns();
  std::vector<HeaderRecord> records = parse_header_block(c.block);
  const std::vector<HeaderRecord> before = records;
  const std::size_t count = apply_rewrite_rules(records, c.settings, patterns.view());
  const std::string log_text = read_file(log_file).substr(log_start);
  std::filesystem::remove(own_log);

  std::string out;
  put_field(out, log_file.empty() ? "no log file found" : std::to_string(count));
  put_field(out, std::to_string(records.size()));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const HeaderRecord& record = records[i];
    if (record.name != before[i].name || record.raw != before[i].raw) {
      put_field(out, "name or raw changed");
    } else if (record.removed && record.replacement) {
      put_field(out, "removed and replaced");
    } else {
      put_field(out, record.removed ? "-" : record.replacement.value_or("="));
    }
  }
  for (const std::string& message : debug_messages(log_text)) put_field(out, message);
  return out;
}

void check_rules(const RuleCase& c) {
  SCOPED_TRACE(c.label);
  const std::string result = run_in_child([&c] { return run_rules(c); });
  const std::vector<std::string> fields = take_fields(result);
  ASSERT_GE(fields.size(), 2u) << result;
  EXPECT_EQ(fields[0], std::to_string(c.count));
  const std::size_t record_count = std::stoul(fields[1]);
  ASSERT_GE(fields.size(), 2 + record_count) << result;
  const std::vector<std::string> outcome(fields.begin() + 2,
                                         fields.begin() + 2 + static_cast<long>(record_count));
  const std::vector<std::string> log(fields.begin() + 2 + static_cast<long>(record_count),
                                     fields.end());
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(log, c.log);
}

const char kServerReceived[] =
    "Received: from a by mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 1234";

TEST(ApplyRewriteRules, PatternRules) {
  const RuleCase kCases[] = {
      {"nothing applies",
       {},
       "Subject: hi\r\nReceived: by mx (Postfix)\r\nMessage-ID: <abc@x>\r\n"
       "X-Mailer: Thunderbird\r\n\r\nX-Received: by b (Tessmark)\r\nIn-Reply-To: <vexio-1@x>",
       {"=", "=", "=", "=", "=", "=", "="},
       0,
       {}},
      {"received product token",
       {},
       kServerReceived,
       {"Received: from a by mx1.corp.internal (SMTP) with ESMTPSA id 1234"},
       1,
       {"  REWRITE Received: TSM product -> (SMTP)"}},
      {"every token of a folded received",
       {.brand_name = "Acme"},
       "RECEIVED : from a (Tessmark)\r\n\tby b (tessmark PRO) id 1",
       {"RECEIVED : from a (Acme)\r\n\tby b (Acme) id 1"},
       1,
       {"  REWRITE Received: TSM product -> (Acme)"}},
      {"message-id prefix, every match",
       {},
       "Message-ID: <vexio-5f2a@mx1> <vexio-2@b>",
       {"Message-ID: <msg-5f2a@mx1> <msg-2@b>"},
       1,
       {"  REWRITE Message-ID: vexio- -> msg-"}},
      {"naming x-mailer removed, host names not tried",
       {.hostname_map = {{"mx1", "mx.example"}}},
       "x-mailer: tessmark on mx1\r\nX-Mailer: Tessmark Mail Server v24.5.2",
       {"-", "-"},
       2,
       {"  STRIP: X-Mailer (Tessmark)", "  STRIP: X-Mailer (Tessmark)"}},
      {"folded x-mailer replaced by one line",
       {.xmailer_replacement = "Acme Mailer"},
       "X-MAILER: Tessmark\r\n Mail Server v24.5.2",
       {"X-Mailer: Acme Mailer"},
       1,
       {"  REWRITE X-Mailer -> Acme Mailer"}},
      {"x-mailer replacement then host names",
       {.xmailer_replacement = "Mailer on mx1", .hostname_map = {{"mx1", "mx.example"}}},
       "X-Mailer: Tessmark",
       {"X-Mailer: Mailer on mx.example"},
       1,
       {"  REWRITE X-Mailer -> Mailer on mx1", "  HOSTNAME: mx1 -> mx.example in x-mailer"}},
      {"other x-mailer left to the host names",
       {.hostname_map = {{"mx1", "mx.example"}}},
       "X-Mailer: Thunderbird on mx1",
       {"X-Mailer: Thunderbird on mx.example"},
       1,
       {"  HOSTNAME: mx1 -> mx.example in x-mailer"}},
      {"brand with an escaped dollar",
       {.brand_name = "A$$B"},
       "Received: by b (Tessmark)",
       {"Received: by b (A$B)"},
       1,
       {"  REWRITE Received: TSM product -> (A$$B)"}},
      {"brand naming no group",
       {.brand_name = "A$nosuch B"},
       "Received: by b (Tessmark)",
       {"Received: by b (A B)"},
       1,
       {"  REWRITE Received: TSM product -> (A$nosuch B)"}},
      {"prefix expanded against the match",
       {.messageid_prefix = "x$0"},
       "Message-ID: <vexio-1@h>",
       {"Message-ID: <x<vexio-1@h>"},
       1,
       {"  REWRITE Message-ID: vexio- -> x$0"}},
  };
  for (const RuleCase& c : kCases) check_rules(c);
}

TEST(ApplyRewriteRules, StripRule) {
  const RuleCase kCases[] = {
      {"x- takes any x-mailer with the strip message",
       {.strip_headers = {"x-"}},
       "X-Mailer: Tessmark\r\nX-Spam: yes\r\nSubject: s",
       {"-", "-", "="},
       2,
       {"  STRIP: x-mailer", "  STRIP: x-spam"}},
      {"received stripped before its rule",
       {.strip_headers = {"received"}},
       "Received: by b (Tessmark)\r\n Received: folded",
       {"-"},
       1,
       {"  STRIP: received"}},
      {"a prefix, not longer than the name; first entry decides",
       {.strip_headers = {"subjects", "to", "t"}},
       "Subject: s\r\nTo: a\r\nToken: t",
       {"=", "-", "-"},
       2,
       {"  STRIP: to", "  STRIP: token"}},
      {"strip wins over host names",
       {.strip_headers = {"to"}, .hostname_map = {{"mx1", "mx"}}},
       "To: a@mx1\r\nCc: b@mx1",
       {"-", "Cc: b@mx"},
       2,
       {"  STRIP: to", "  HOSTNAME: mx1 -> mx in cc"}},
  };
  for (const RuleCase& c : kCases) check_rules(c);
}

TEST(ApplyRewriteRules, HostNameRule) {
  const RuleCase kCases[] = {
      {"received with token and host name counts once",
       {.hostname_map = {{"mx1.corp.internal", "mx.example.com"}}},
       kServerReceived,
       {"Received: from a by mx.example.com (SMTP) with ESMTPSA id 1234"},
       1,
       {"  REWRITE Received: TSM product -> (SMTP)",
        "  HOSTNAME: mx1.corp.internal -> mx.example.com in received"}},
      {"pairs see each other's results",
       {.hostname_map = {{"mx1", "mx2"}, {"mx2", "mx3"}}},
       "To: x@mx1",
       {"To: x@mx3"},
       1,
       {"  HOSTNAME: mx1 -> mx2 in to", "  HOSTNAME: mx2 -> mx3 in to"}},
      {"to holding its from changes each occurrence once",
       {.hostname_map = {{"mail", "mail.public"}}},
       "Received: from mail\r\n\tby mail",
       {"Received: from mail.public\r\n\tby mail.public"},
       1,
       {"  HOSTNAME: mail -> mail.public in received"}},
      {"equal from and to still fires",
       {.hostname_map = {{"mx1", "mx1"}}},
       "To: a@mx1",
       {"To: a@mx1"},
       1,
       {"  HOSTNAME: mx1 -> mx1 in to"}},
      {"case-sensitive, over the name too",
       {.hostname_map = {{"MX1", "x"}, {"Subj", "Topic"}}},
       "To: a@mx1\r\nSubject: s",
       {"=", "Topicect: s"},
       1,
       {"  HOSTNAME: Subj -> Topic in subject"}},
  };
  for (const RuleCase& c : kCases) check_rules(c);
}

}  // namespace
}  // namespace qf
