// Runs one queue file through rewrite_message, the in-memory core that
// QueueFileHandler::process uses, and checks its result against the steps it is
// made of (split_queue_file, validate_utf8, parse_header_block,
// apply_rewrite_rules with the built-in patterns, assembly), each checked
// on its own; the core's own writer, which builds the new file inside the
// read buffer where it can, against a plain assembly of the records; and
// max_message_size, which a new content must not pass.
//
// Input: configuration text up to the first NUL byte, then the queue file.
// The configuration goes through parse_config_text and
// build_rewrite_settings, so the fuzzer chooses strip entries, host-name
// pairs, brand texts with "$" references and the X-Mailer value; text that
// is not UTF-8 gives the default settings, as an unreadable file does.
// Without a NUL byte the whole input is the queue file.
//
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/src/config/config_file.h"
#include "fuzz/fuzz_check.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/message.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"
#include "shared/src/text/text.h"
#include "testing/header_records.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

// The lines of a header block, read the plain way: cut at every LF, one CR
// before it dropped, no empty line after a final LF.
std::vector<std::string_view> block_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    const std::size_t newline = block.find('\n');
    std::string_view line = block.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    block.remove_prefix(newline + 1);
  }
  return lines;
}

// The lines of a record text; lines themselves never hold an LF, so the
// first CR LF always is the line break.
std::vector<std::string_view> record_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t join = text.find(kCrLf);
    lines.push_back(text.substr(0, join));
    if (join == std::string_view::npos) return lines;
    text.remove_prefix(join + kCrLf.size());
  }
}

bool is_continuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

std::string_view text_of(const qf::HeaderRecord& record) {
  if (record.replacement) return *record.replacement;
  return record.raw;
}

void check_split(std::string_view file, const qf::QueueFileParts& parts) {
  QF_FUZZ_CHECK(parts.header_block.data() == file.data());
  const std::size_t separator_offset = parts.header_block.size();
  QF_FUZZ_CHECK(separator_offset + parts.body.size() <= file.size());
  const std::string_view separator = file.substr(
      separator_offset, file.size() - separator_offset - parts.body.size());
  QF_FUZZ_CHECK(std::string(parts.header_block) + std::string(separator) +
                    std::string(parts.body) == file);
  // The first CR LF CR LF anywhere wins; LF LF counts only without one.
  const std::size_t crlf = file.find("\r\n\r\n");
  const std::size_t lf = file.find("\n\n");
  if (crlf != std::string_view::npos) {
    QF_FUZZ_CHECK(separator == "\r\n\r\n" && separator_offset == crlf);
    QF_FUZZ_CHECK(parts.block_line_ending == "\r\n");
  } else if (lf != std::string_view::npos) {
    QF_FUZZ_CHECK(separator == "\n\n" && separator_offset == lf);
    QF_FUZZ_CHECK(parts.block_line_ending == "\n");
  } else {
    QF_FUZZ_CHECK(separator.empty() && parts.body.empty());
    QF_FUZZ_CHECK(parts.block_line_ending == "\r\n");
  }
}

// Parsing loses nothing but the line terminators: the records' lines, in
// order, are the block's lines, each record starts where a header starts,
// and its name comes from its own text.
void check_parse(std::string_view block, const std::vector<qf::HeaderRecord>& records) {
  const std::vector<std::string_view> lines = block_lines(block);
  std::size_t next_line = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::vector<std::string_view> own = record_lines(records[i].raw);
    for (std::size_t k = 0; k < own.size(); ++k) {
      QF_FUZZ_CHECK(next_line < lines.size() && own[k] == lines[next_line]);
      ++next_line;
      // Only the very first line of the block may look like a continuation
      // and still start a record.
      if (k == 0 && i != 0) QF_FUZZ_CHECK(!is_continuation(own[k]));
      if (k != 0) QF_FUZZ_CHECK(is_continuation(own[k]));
    }
    // The name runs to the first ':' of the whole text, folds included.
    const std::string_view raw = records[i].raw;
    const std::string_view before_colon = raw.substr(0, raw.find(':'));
    QF_FUZZ_CHECK(records[i].name == qf::to_lower(qf::trim_white_space(before_colon)));
    QF_FUZZ_CHECK(!records[i].removed && !records[i].replacement);
  }
  QF_FUZZ_CHECK(next_line == lines.size());
}

// What the rules must have done regardless of the patterns: strip entries
// remove, and a header that no rule can concern is left alone.
void check_rules(const std::vector<qf::HeaderRecord>& records,
                 const qf::RewriteSettings& settings, std::size_t count) {
  std::size_t changed = 0;
  for (const qf::HeaderRecord& record : records) {
    QF_FUZZ_CHECK(!(record.removed && record.replacement));
    if (record.removed || record.replacement) ++changed;

    bool stripped = false;
    for (const std::string& prefix : settings.strip_headers) {
      stripped = stripped || record.name.starts_with(prefix);
    }
    if (stripped) QF_FUZZ_CHECK(record.removed);
    if (record.removed && !stripped) {
      QF_FUZZ_CHECK(record.name == "x-mailer" && settings.xmailer_replacement.empty());
    }

    bool host_occurs = false;
    for (const qf::HostnamePair& pair : settings.hostname_map) {
      host_occurs = host_occurs || record.raw.find(pair.from) != std::string::npos;
    }
    const bool named = record.name == "received" || record.name == "message-id" ||
                       record.name == "x-mailer";
    if (!stripped && !named && !host_occurs) {
      QF_FUZZ_CHECK(!record.removed && !record.replacement);
    }
  }
  QF_FUZZ_CHECK(count == changed);
}

// The header block as it is written back: each kept record's text and
// CR LF.
std::string written_block(const std::vector<qf::HeaderRecord>& records) {
  std::string block;
  for (const qf::HeaderRecord& record : records) {
    if (record.removed) continue;
    block += text_of(record);
    block += kCrLf;
  }
  return block;
}

// Parsing the written block gives back the kept records' texts, in order.
//
// This holds because every LF in a record text is part of a CR LF that is
// followed by a space or TAB, so it parses back as a fold of the same
// record. Raw texts are made that way: lines joined with CR LF, every line
// after the first a continuation. The rules keep it so. Configuration
// values hold no LF and are trimmed, so a brand, prefix, X-Mailer value or
// host name brings in no line break, and a host name can neither take in a
// CR LF nor the blank after one. The Received match runs from "(" to ")",
// so a fold inside it goes whole, blank included, and "$" references put
// back only whole matches. Beyond that: only the first record can start
// with a continuation line, and it stays first; a text ending in CR is
// written as CR CR LF, which parses back to the text with its CR; an empty
// text is written as an empty line, which parses back as an empty record.
//
// The whole written file does not always split at the same place: a kept
// empty record puts CR LF CR LF inside the block, which a later read would
// take for the separator. That is the format, not a fault, so only the
// written block is parsed again here.
void check_reparse(const std::vector<qf::HeaderRecord>& records, const std::string& block) {
  const std::vector<qf::HeaderRecord> again = qf::parse_header_block(block);
  std::size_t next = 0;
  for (const qf::HeaderRecord& record : records) {
    if (record.removed) continue;
    QF_FUZZ_CHECK(next < again.size() && again[next].raw == text_of(record));
    ++next;
  }
  QF_FUZZ_CHECK(next == again.size());
}

const qf::CompiledPatterns& patterns() {
  // QueueFileHandler::process compiles them per file; once is enough here and the
  // result is the same.
  static const qf::CompiledPatterns compiled = [] {
    auto made = qf::compile_match_patterns();
    QF_FUZZ_CHECK(made.has_value());
    return std::move(*made);
  }();
  return compiled;
}

// The core's result for `file` agrees with the steps checked one by one:
// `outcome` and `count` are what they found, and `assembled` what the
// separate-buffer assembly gave (empty unless rules fired).
void check_rewrite_message(std::string_view file, qf::RewriteSettings settings,
                           qf::MessageOutcome outcome, std::size_t count,
                           const std::string& assembled) {
  settings.modify_files = true;
  const qf::MessageRewrite rewrite =
      qf::rewrite_message(std::string(file), settings, patterns().view());
  QF_FUZZ_CHECK(rewrite.outcome == outcome);
  QF_FUZZ_CHECK(rewrite.modification_count == count);
  QF_FUZZ_CHECK(rewrite.utf8_error.has_value() == (outcome == qf::MessageOutcome::NotUtf8));
  if (outcome == qf::MessageOutcome::Changed) {
    QF_FUZZ_CHECK(rewrite.new_content() == assembled);
    QF_FUZZ_CHECK(!rewrite.events.empty() && rewrite.events.size() >= count);
  } else {
    // Nothing to write: but for a rewrite stopped midway, the content
    // comes back untouched, for reuse.
    QF_FUZZ_CHECK(rewrite.new_content().empty());
    QF_FUZZ_CHECK(outcome == qf::MessageOutcome::TooLarge || rewrite.buffer == file);
  }

  // A dry run finds the same changes and assembles nothing, and stops
  // where a rewrite stops.
  if (outcome == qf::MessageOutcome::TooLarge) {
    settings.modify_files = false;
    const qf::MessageRewrite dry =
        qf::rewrite_message(std::string(file), settings, patterns().view());
    QF_FUZZ_CHECK(dry.outcome == qf::MessageOutcome::TooLarge && dry.new_content().empty());
  }
  if (outcome == qf::MessageOutcome::Changed) {
    settings.modify_files = false;
    const qf::MessageRewrite dry =
        qf::rewrite_message(std::string(file), settings, patterns().view());
    QF_FUZZ_CHECK(dry.outcome == qf::MessageOutcome::DryRun);
    QF_FUZZ_CHECK(dry.modification_count == count && dry.events == rewrite.events);
    QF_FUZZ_CHECK(dry.new_content().empty() && dry.buffer == file);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qf::ConfigMap map;
  if (const std::size_t cut = input.find('\0'); cut != std::string_view::npos) {
    const std::string_view config_text = input.substr(0, cut);
    if (qf::validate_utf8(config_text)) qf::parse_config_text(config_text, map);
    input.remove_prefix(cut + 1);
  }
  const qf::RewriteSettings settings = qf::build_rewrite_settings(map);
  const std::string_view file = input;

  const qf::QueueFileParts parts = qf::split_queue_file(file);
  check_split(file, parts);
  if (!qf::validate_utf8(parts.header_block)) {
    check_rewrite_message(file, settings, qf::MessageOutcome::NotUtf8, 0, {});
    return 0;
  }
  if (parts.header_block.find('\n') == std::string_view::npos &&
      parts.header_block.find('\r') != std::string_view::npos) {
    check_rewrite_message(file, settings, qf::MessageOutcome::CrOnly, 0, {});
    return 0;
  }

  std::vector<qf::HeaderRecord> records = qf::parse_header_block(parts.header_block);
  check_parse(parts.header_block, records);
  if (records.empty()) {
    QF_FUZZ_CHECK(parts.header_block.empty());
    check_rewrite_message(file, settings, qf::MessageOutcome::NoHeaders, 0, {});
    return 0;
  }

  // The header block is UTF-8 and the limits are the largest: a search
  // never fails here, and the rules stop only for the size limit, given
  // them as the core gives it: what the headers may take beside the body.
  const std::size_t fixed_size = parts.block_line_ending.size() + parts.body.size();
  const std::size_t room =
      fixed_size < settings.max_message_size ? settings.max_message_size - fixed_size : 0;
  const auto applied = qf::apply_rewrite_rules(records, settings, patterns().view(),
                                               qf::RuleDetail::Changes, room);
  if (!applied) {
    QF_FUZZ_CHECK(std::holds_alternative<qf::RoomExceeded>(applied.error()));
    check_rewrite_message(file, settings, qf::MessageOutcome::TooLarge, 0, {});
    return 0;
  }
  const qf::RuleResult& rules = *applied;
  const std::size_t count = rules.modification_count;
  check_rules(records, settings, count);
  for (const qf::RuleEvent& event : rules.events) {
    QF_FUZZ_CHECK(event.record < records.size());
    QF_FUZZ_CHECK(event.header_name == records[event.record].name);
    QF_FUZZ_CHECK(event.removes() == records[event.record].removed);
  }

  const std::string block = written_block(records);
  QF_FUZZ_CHECK(qf::validate_utf8(block).has_value());
  check_reparse(records, block);

  const std::string assembled = qf::test::assemble_queue_file(records, parts);
  // The bytes after the separator come out unchanged, after the block and
  // its line ending.
  QF_FUZZ_CHECK(assembled == block + std::string(parts.block_line_ending) +
                                 std::string(parts.body));

  if (count == 0) {
    // Nothing fired: every line of the block is written back as it was
    // read, each with CR LF.
    std::string lines;
    for (std::string_view line : block_lines(parts.header_block)) {
      lines += line;
      lines += kCrLf;
    }
    QF_FUZZ_CHECK(block == lines);
    check_rewrite_message(file, settings, qf::MessageOutcome::NoChange, 0, {});
  } else if (assembled.size() > settings.max_message_size) {
    check_rewrite_message(file, settings, qf::MessageOutcome::TooLarge, 0, {});
  } else {
    check_rewrite_message(file, settings, qf::MessageOutcome::Changed, count, assembled);
  }
  return 0;
}
