#include "src/rewrite/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/rewrite/match_patterns.h"
#include "src/rewrite/message_internal.h"
#include "src/rewrite/message_log.h"
#include "testing/header_records.h"
#include "testing/log_capture.h"

namespace qf {
namespace {

using namespace std::string_literals;

// Settings that write files back and strip "x-drop" headers, or, with
// `brand`, brand Received headers with it instead.
RewriteSettings settings_for(bool modify_files, std::string brand = "") {
  RewriteSettings settings;
  settings.modify_files = modify_files;
  if (brand.empty()) {
    settings.strip_headers = {"x-drop"};
  } else {
    settings.brand_name = std::move(brand);
  }
  return settings;
}

struct MessageCase {
  const char* label;
  std::string content;
  RewriteSettings settings;
  MessageOutcome outcome;
  std::size_t count;
  std::vector<RuleKind> events;
  std::string written;  // for Changed: the whole new file
};

TEST(RewriteMessage, OutcomesAndNewContent) {
  const RewriteSettings rewrite = settings_for(true);
  const RewriteSettings dry = settings_for(false);
  const MessageCase kCases[] = {
      {"not UTF-8: the place of the error",
       "X-A: ok\r\nX-B: \xC3\r\n\r\nbody",
       rewrite,
       MessageOutcome::NotUtf8,
       0,
       {},
       ""},
      // Lines end at LF only, so this would be one x-drop header holding
      // the body as well.
      {"CR-only line ends: skipped", "X-Drop: 1\rSubject: s\r\rbody\r", rewrite,
       MessageOutcome::CrOnly, 0, {}, ""},
      {"LF file with a stray CR in a header: read as ever",
       "X-Drop: 1\rSubject: s\nTo: t\n\nbody\r",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "To: t\r\n\nbody\r"},
      {"no separator, LF line ends: read as ever", "Subject: s\nX-Drop: 1\n", rewrite,
       MessageOutcome::Changed, 1, {RuleKind::StripHeader}, "Subject: s\r\n\r\n"},
      {"CR LF line ends that stand for a CR-only body: read as ever",
       "X-Drop: 1\r\nSubject: s\r\n\r\nbody\rmore\r",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "Subject: s\r\n\r\nbody\rmore\r"},
      {"no headers: an empty block", "\r\n\r\nX-Drop: 1\r\n", rewrite, MessageOutcome::NoHeaders,
       0, {}, ""},
      {"no rule fired", "Subject: s\r\n\r\nX-Drop: in the body\r\n", rewrite,
       MessageOutcome::NoChange, 0, {}, ""},
      {"dry run finds the changes and writes nothing",
       "X-Drop: 1\r\nReceived: by b (Tessmark)\r\n\r\nbody",
       dry,
       MessageOutcome::DryRun,
       2,
       {RuleKind::StripHeader, RuleKind::BrandReceived},
       ""},
      {"shorter block: body kept byte for byte",
       "X-Drop: 1\r\nSubject: s\r\n\r\nbody \xFF\r\n\r\nmore",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "Subject: s\r\n\r\nbody \xFF\r\n\r\nmore"},
      {"LF file: headers get CR LF, the separator's own ending stays",
       "X-Drop: 1\nSubject: s\n\nbody\n",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "Subject: s\r\n\nbody\n"},
      // Rebuilt inside the content: from the block's start forwards when no
      // header would be written over before it is read, else aside.
      {"LF fold rebuilt forwards in the room of a removed header",
       "X-Drop: 1\r\nS: a\n b\n\tc\r\n\r\nbody",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "S: a\r\n b\r\n\tc\r\n\r\nbody"},
      {"LF fold whose CRs use up all the room, up to the block's last byte",
       "X-Drop\na\n b\n c\n d\n e\n f\n g\n h\n\r\n\r\nbody",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "a\r\n b\r\n c\r\n d\r\n e\r\n f\r\n g\r\n h\r\n\r\nbody"},
      {"LF lines ahead of a removed header gain their CRs: built aside",
       "A: 1\nB: 2\nX-Drop: 1234567\n\nbody",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "A: 1\r\nB: 2\r\n\nbody"},
      {"block that grew past the old one and its separator",
       "Received: by b (Tessmark)\r\n\r\nbody",
       settings_for(true, "A much longer brand than the token"),
       MessageOutcome::Changed,
       1,
       {RuleKind::BrandReceived},
       "Received: by b (A much longer brand than the token)\r\n\r\nbody"},
      {"no separator: the whole file is the header block",
       "X-Drop: 1\r\nSubject: s",
       rewrite,
       MessageOutcome::Changed,
       1,
       {RuleKind::StripHeader},
       "Subject: s\r\n\r\n"},
  };
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value()) << patterns.error().message;
  for (const MessageCase& c : kCases) {
    SCOPED_TRACE(c.label);
    const MessageRewrite result = rewrite_message(c.content, c.settings, patterns->view());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.modification_count, c.count);
    std::vector<RuleKind> kinds;
    for (const RuleEvent& event : result.events) kinds.push_back(event.kind);
    EXPECT_EQ(kinds, c.events);
    EXPECT_EQ(result.new_content(), c.written);
    EXPECT_EQ(result.utf8_error.has_value(), c.outcome == MessageOutcome::NotUtf8);
  }
}

TEST(RewriteMessage, NotUtf8SaysWhere) {
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value());
  const MessageRewrite result =
      rewrite_message("X-A: ok\r\nX-B: \xC3\r\n\r\nbody", {}, patterns->view());
  ASSERT_TRUE(result.utf8_error.has_value());
  EXPECT_EQ(result.utf8_error->offset, 14u);
}

// A header block that does not grow is rebuilt inside the buffer the
// content came in, so a large body is never copied; one that grows gets a
// buffer of its own.
TEST(RewriteMessage, ReusesTheContentBufferWhenTheBlockFits) {
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value());
  const std::string body(1 << 20, 'b');

  std::string content = "X-Drop: 1\r\nSubject: s\r\n\r\n" + body;
  const char* original = content.data();
  MessageRewrite shrunk = rewrite_message(
      std::move(content), settings_for(true), patterns->view());
  ASSERT_EQ(shrunk.outcome, MessageOutcome::Changed);
  EXPECT_EQ(shrunk.buffer.data(), original);
  EXPECT_EQ(shrunk.content_offset, std::string_view("X-Drop: 1\r\n").size());
  EXPECT_TRUE(shrunk.new_content() == "Subject: s\r\n\r\n" + body);

  MessageRewrite grown = rewrite_message("Received: (Tessmark)\r\n\r\n" + body,
                                         settings_for(true, "Longer brand"),
                                         patterns->view());
  ASSERT_EQ(grown.outcome, MessageOutcome::Changed);
  EXPECT_EQ(grown.content_offset, 0u);
  EXPECT_TRUE(grown.new_content() == "Received: (Longer brand)\r\n\r\n" + body);
}

// The rules see a long block a few hundred headers at a time, and the
// headers are read a second time to write them. Every change, wherever it
// falls, must come out as parsing and rewriting the whole block at once
// gives it: the same events at the same header positions and the same
// bytes. The block mixes CR LF and LF-alone folds; changes sit at the
// first and last header and on both sides of where one batch of headers
// ends and the next begins.
TEST(RewriteMessage, LongBlocksMatchTheRulesOverAllHeadersAtOnce) {
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value());
  RewriteSettings settings = settings_for(true, "Brand");
  settings.strip_headers = {"x-drop", "x-k", "x-tessmark-"};
  settings.hostname_map = {{"mx1.corp", "mail.example"}};
  // Names that the rules take or leave however they are spelled: in any
  // case, with white space before the ':', with none, beyond ASCII (KELVIN
  // SIGN lowers to "k"), holding a host name, or longer than a word.
  const std::string kNamed[] = {
      "RECEIVED: by x (Tessmark)",  "x-mailer\t: Tessmark Mail",  "Message-ID :<tessmark-1@x>",
      "X-DROP-more: 1",             "x-dro: kept",                  "X-\u212A: stripped",
      "X-\u212B: kept",              "Via: mx1.corp",                "Mx1.corp: kept, case counts",
      "No-colon-at-all mx1.corp",   "A-name-longer-than-a-word: v", "Rec: x",
      "X-Mailer: someone else",     "Received-SPF: pass",           "received:mx1.corp",
      "X-TESSMARK-Score: 1",        "X-Tessmarc-Score: kept",       "x-tessmark: kept, shorter",
      "X-tessMARK-Spam-Flag: no"};
  for (const std::size_t count : {std::size_t{511}, std::size_t{1500}}) {
    SCOPED_TRACE(count);
    std::string content;
    for (std::size_t i = 0; i < count; ++i) {
      if (i == 0 || i == 510 || i == 511 || i == 512 || i == 1023 || i == count - 1) {
        content += "X-Drop: " + std::to_string(i) + "\r\n";
      } else if (i % 97 == 0) {
        content += "Received: from mx1.corp\n (Tessmark)\r\n";
      } else if (i % 89 == 0) {
        content += "Subject: line " + std::to_string(i) + "\r\n\tgoes on\r\n";
      } else if (i % 7 == 0) {
        content += kNamed[(i / 7) % std::size(kNamed)] + "\r\n";
      } else {
        content += "A" + std::to_string(i) + ":b\r\n";
      }
    }
    content += "\r\nbody\r\n";

    const QueueFileParts parts = split_queue_file(content);
    std::vector<HeaderRecord> records = parse_header_block(parts.header_block);
    ASSERT_EQ(records.size(), count);
    const auto whole = apply_rewrite_rules(records, settings, patterns->view());
    ASSERT_TRUE(whole.has_value());

    const MessageRewrite result = rewrite_message(content, settings, patterns->view());
    ASSERT_EQ(result.outcome, MessageOutcome::Changed);
    EXPECT_EQ(result.modification_count, whole->modification_count);
    EXPECT_EQ(result.events, whole->events);
    EXPECT_EQ(result.new_content(), test::assemble_queue_file(records, parts));

    // Without events the file comes out the same.
    const MessageRewrite quiet =
        rewrite_message(content, settings, patterns->view(), RuleDetail::None);
    EXPECT_EQ(quiet.modification_count, whole->modification_count);
    EXPECT_TRUE(quiet.events.empty());
    EXPECT_EQ(quiet.new_content(), result.new_content());
  }
}

// A search that fails is never taken for "no match": the message is left
// as it came, and the log names the file and the engine's reason. A match
// limit of 0 makes every search that reaches the matcher fail.
TEST(RewriteMessage, FailedSearchLeavesTheMessageAlone) {
  const auto patterns = compile_match_patterns({.match = 0});
  ASSERT_TRUE(patterns.has_value()) << patterns.error().message;
  const RewriteSettings settings{.modify_files = true, .strip_headers = {"x-drop"}};
  const std::string content = "X-Drop: 1\r\nReceived: by b (Tessmark)\r\n\r\nbody";
  const MessageRewrite result = rewrite_message(content, settings, patterns->view());
  EXPECT_EQ(result.outcome, MessageOutcome::MatchFailed);
  ASSERT_TRUE(result.match_error.has_value());
  EXPECT_EQ(result.match_error->message, "match limit exceeded");
  EXPECT_EQ(result.modification_count, 0u);
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(result.new_content(), "");
  EXPECT_EQ(result.buffer, content);

  // Nor when it fails after other headers were changed already, and
  // written: the buffer is then scratch, but nothing is to be written.
  std::string later = "X-Drop: 1\r\n";
  for (int i = 0; i < 2000; ++i) later += "A:b\r\n";
  later += "Received: by b (Tessmark)\r\n\r\nbody";
  const MessageRewrite late = rewrite_message(later, settings, patterns->view());
  EXPECT_EQ(late.outcome, MessageOutcome::MatchFailed);
  EXPECT_EQ(late.modification_count, 0u);
  EXPECT_TRUE(late.events.empty());
  EXPECT_EQ(late.new_content(), "");

  test::ScopedLogCapture log;
  log_message_rewrite(result, "/q/msg1.qf", settings);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR Pattern search failed in /q/msg1.qf, file not modified: "
                             "match limit exceeded"}));
}

// Until a rule fires every header is written where it already is, so a
// message that no rule changes comes back byte for byte, for reuse: also
// where a header's text plus CR LF would reach into the separator.
TEST(RewriteMessage, NoChangeHandsTheContentBackAsItCame) {
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value());
  for (const std::string& content :
       {"A: 1\r\nB: 2\r\n\r\nbody"s, "A: 1\nB: 2\n\r\n\r\n"s, "A: 1\r\nB: 2\r\n"s,
        "A: 1\r\n b\n c\r\n\r\nbody"s}) {
    SCOPED_TRACE(content);
    const MessageRewrite result = rewrite_message(content, settings_for(true), patterns->view());
    EXPECT_EQ(result.outcome, MessageOutcome::NoChange);
    EXPECT_EQ(result.buffer, content);
  }
}

// A map whose public names hold their internal one makes a header grow
// with every pair; the rewrite stops once what it builds passes
// max_message_size, and never builds more than that. Exactly at the limit
// is still fine.
TEST(RewriteMessage, ContentOverTheSizeLimitIsTooLarge) {
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value());
  RewriteSettings doubling{.modify_files = true};
  for (int i = 0; i < 40; ++i) doubling.hostname_map.push_back({"a", "aa"});
  doubling.max_message_size = 1 << 20;  // 2^40 bytes if it ran on
  const MessageRewrite grown = rewrite_message("S: a\r\n\r\nbody", doubling, patterns->view());
  EXPECT_EQ(grown.outcome, MessageOutcome::TooLarge);
  EXPECT_EQ(grown.modification_count, 0u);
  EXPECT_TRUE(grown.events.empty());
  EXPECT_EQ(grown.new_content(), "");

  struct Case {
    const char* label;
    std::string content;
    std::size_t limit;
    bool modify_files;
    MessageOutcome outcome;
  };
  // "S: mx" becomes "S: mail.example" (15 bytes): with CR LF, the block's
  // blank line and "body", 23 bytes.
  const Case kCases[] = {
      {"at the limit", "S: mx\r\n\r\nbody", 23, true, MessageOutcome::Changed},
      {"one byte over", "S: mx\r\n\r\nbody", 22, true, MessageOutcome::TooLarge},
      {"a dry run too", "S: mx\r\n\r\nbody", 22, false, MessageOutcome::TooLarge},
      {"over only by headers no rule changed, after one that changed",
       "S: mx\r\nA:" + std::string(100, 'b') + "\r\n\r\nbody", 100, true,
       MessageOutcome::TooLarge},
      {"headers no rule changed are no failure by themselves",
       "A:" + std::string(100, 'b') + "\r\n\r\nbody", 50, true, MessageOutcome::NoChange},
      {"a removed header takes no room", "X-Drop: mx\r\n\r\nbody", 6, true,
       MessageOutcome::Changed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const RewriteSettings settings{.modify_files = c.modify_files,
                                   .strip_headers = {"x-drop"},
                                   .hostname_map = {{"mx", "mail.example"}},
                                   .max_message_size = c.limit};
    EXPECT_EQ(rewrite_message(c.content, settings, patterns->view()).outcome, c.outcome);
  }

  test::ScopedLogCapture log;
  log_message_rewrite(grown, "/q/msg1.qf", doubling);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR Failed to write queue file /q/msg1.qf: the rewritten file "
                             "would be over the limit of 1048576 bytes"}));
}

// With a sink the events leave batch by batch, in order, and none is kept.
TEST(RewriteMessage, EventsGoToTheSinkAsTheRulesMakeThem) {
  const auto patterns = compile_match_patterns();
  ASSERT_TRUE(patterns.has_value());
  const RewriteSettings settings{.modify_files = true, .strip_headers = {"x-drop"}};
  std::string content;
  for (int i = 0; i < 1300; ++i) content += "X-Drop: " + std::to_string(i) + "\r\n";
  content += "\r\nbody";
  const MessageRewrite kept = rewrite_message(content, settings, patterns->view());
  std::vector<std::size_t> batch_sizes;
  std::vector<RuleEvent> handed;
  const MessageRewrite streamed = rewrite_message(
      content, settings, patterns->view(), RuleDetail::Changes,
      [&](std::span<const RuleEvent> events) {
        batch_sizes.push_back(events.size());
        handed.insert(handed.end(), events.begin(), events.end());
      });
  EXPECT_EQ(streamed.outcome, MessageOutcome::Changed);
  EXPECT_TRUE(streamed.events.empty());
  EXPECT_EQ(handed, kept.events);
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{512, 512, 276}));
  EXPECT_EQ(streamed.new_content(), kept.new_content());
}

// Runs the writer over the headers of `content` as the core does, each
// header's fate given by `outcome` ("-" removed, "=" kept, else its new
// text); `expected` gets the same file assembled plainly beforehand.
NewContentWriter::Content write_headers(std::string& content,
                                        const std::vector<std::string>& outcome,
                                        std::string& expected) {
  const QueueFileParts parts = split_queue_file(content);
  std::vector<HeaderRecord> records;
  std::vector<HeaderSpan> spans;
  std::vector<std::size_t> unread_from;
  HeaderCursor cursor(parts.header_block);
  while (const std::optional<HeaderSpan> span = cursor.next()) {
    set_header_record(records.emplace_back(), parts.header_block, *span);
    spans.push_back(*span);
    unread_from.push_back(cursor.position());
  }
  EXPECT_EQ(records.size(), outcome.size());
  for (std::size_t i = 0; i < records.size() && i < outcome.size(); ++i) {
    if (outcome[i] == "-") records[i].removed = true;
    if (outcome[i] != "-" && outcome[i] != "=") records[i].replacement = outcome[i];
  }
  expected = test::assemble_queue_file(records, parts);
  NewContentWriter writer(content, parts);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].removed) continue;
    if (records[i].replacement) {
      writer.put(std::move(*records[i].replacement), unread_from[i]);
    } else {
      writer.keep(spans[i], unread_from[i]);
    }
  }
  return std::move(writer).finish();
}

// `count` short headers with LF line ends, about 4 KB of them every 270.
std::string lf_headers(int count) {
  std::string headers;
  for (int i = 0; i < count; ++i) headers += "H" + std::to_string(i) + ": value\n";
  return headers;
}

// Written inside the buffer the headers are read from, the file must be
// the same bytes as one assembled aside. Texts move to the front where
// headers before them went, and to the back where a header before them
// grew; each must be read before anything lands on it. A block that grew
// past the room of the old one and its separator gets a buffer of its own.
TEST(NewContentWriter, WritesWhatAPlainAssemblyWrites) {
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> outcome;
    bool same_buffer;
  };
  const Case kCases[] = {
      {"shorter replacement", "A: 1\r\nB: 2222\r\n\r\nbody", {"=", "B: 2"}, true},
      {"same length: the whole buffer", "A: 1\r\nB: 2222\r\n\r\nbody", {"=", "B: 3333"}, true},
      {"one byte longer", "A: 1\r\nB: 2222\r\n\r\nbody", {"=", "B: 22222"}, false},
      {"LF file with a header removed", "A: 1\nB: 2\n\nbody\n\nmore", {"=", "-"}, true},
      {"LF file whose lines gain a CR", "A: 1\nB: 2\n\nbody", {"=", "="}, false},
      {"no separator, all removed", "A: 1111\r\nB: 2222", {"-", "-"}, true},
      {"empty body", "A: 1111\r\nB: 2222\r\n\r\n", {"-", "="}, true},
      {"body bytes untouched", "A: 1\r\nB: 2\r\n\r\n\xff\0\r\n\r\n"s, {"=", "-"}, true},
      {"first removed: all move to the front", "X: 1\r\nA: aaaa\r\nB: bbbb\r\n\r\nbody",
       {"-", "=", "="}, true},
      {"a grown header before kept ones, a removed one after",
       "A: a\r\nB: b\r\nC: cccccccccccccccc\r\nD: d\r\nE: eeeeeeeeeeee\r\n\r\nbody",
       {"A: aaaaaaaaaa", "=", "-", "=", "-"}, true},
      {"every other removed", "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\nb",
       {"-", "=", "-", "=", "-"}, true},
      {"kept headers moved together, ended by a new text and a removed one",
       "X: 1\r\nA: a\r\nB: b\r\nC: ccccc\r\nD: d\r\nE: e\r\nF: f\r\nG: g\r\n\r\nbody",
       {"-", "=", "=", "C: c", "=", "=", "-", "="}, true},
      {"kept texts longer than the shift",
       "X: 1\r\nA: " + std::string(100, 'a') + "\r\nB: " + std::string(100, 'b') +
           "\r\n\r\nbody",
       {"-", "=", "="}, true},
      {"nothing moves", "A: 1\r\nB: 2\r\n\r\nbody", {"=", "A: 9"}, true},
      {"a header grown after a kept one", "X: 1\r\nB: bbbb\r\nC: c\r\n\r\nbody",
       {"-", "=", "C: cccc"}, true},
      {"to the front and to the back in one block",
       "X: 1\r\nB: bbbbbbbb\r\nC: c\r\nD: dddddddd\r\nE: eeeeeeeeeeee\r\n\r\nbody",
       {"-", "=", "C: cccc", "=", "-"}, true},
      {"LF fold kept after a removed header", "X-Drop: 1\r\nS: a\n b\n\tc\r\n\r\nbody",
       {"-", "="}, true},
      // Headers aside that the block holds are noted as runs of its lines.
      {"LF headers gain their CRs: one run of the block, a buffer of its own",
       lf_headers(400) + "\nbody", std::vector<std::string>(400, "="), false},
      {"a run aside, then a removed header gives the room back",
       lf_headers(400) + "X-Drop: " + std::string(1000, 'd') + "\n\nbody",
       [] {
         std::vector<std::string> outcome(400, "=");
         outcome.push_back("-");
         return outcome;
       }(),
       true},
      {"runs and new texts in turn",
       "A: 1\nB: 2\nC: 3\nD: 4\nE: 5\nF: 6\n\nbody",
       {"=", "B: 22", "=", "=", "D: 4444", "="}, false},
      {"a text larger than a piece aside",
       "A: 1\r\n\r\n" + std::string(3 << 20, 'b'), {"A: " + std::string(2 << 20, 'a')}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string content = c.content;
    const char* const original = content.data();  // each content is too long to be held inline
    std::string expected;
    const NewContentWriter::Content written = write_headers(content, c.outcome, expected);
    EXPECT_TRUE(std::string_view(written.buffer).substr(written.offset) == expected);
    EXPECT_EQ(written.buffer.data() == original, c.same_buffer);
  }
}

}  // namespace
}  // namespace qf
