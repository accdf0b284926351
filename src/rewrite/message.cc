#include "src/rewrite/message.h"

#include <cstring>
#include <utility>

namespace qf {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

// The text a record is written back with.
std::string_view text_of(const HeaderRecord& record) {
  if (record.replacement) return *record.replacement;
  return record.raw;
}

}  // namespace

QueueFileParts split_queue_file(std::string_view content) {
  if (const std::size_t separator_offset = content.find("\r\n\r\n");
      separator_offset != std::string_view::npos) {
    return {content.substr(0, separator_offset), content.substr(separator_offset + 4), kCrLf};
  }
  if (const std::size_t separator_offset = content.find("\n\n");
      separator_offset != std::string_view::npos) {
    return {content.substr(0, separator_offset), content.substr(separator_offset + 2), kLf};
  }
  return {content, content.substr(content.size()), kCrLf};
}

std::string assemble_queue_file(const std::vector<HeaderRecord>& records,
                                const QueueFileParts& parts) {
  std::size_t size = parts.block_line_ending.size() + parts.body.size();
  for (const HeaderRecord& record : records) {
    if (!record.removed) size += text_of(record).size() + kCrLf.size();
  }
  std::string content;
  content.reserve(size);
  for (const HeaderRecord& record : records) {
    if (record.removed) continue;
    content += text_of(record);
    content += kCrLf;
  }
  content += parts.block_line_ending;
  content += parts.body;
  return content;
}

std::optional<std::string_view> assemble_queue_file_in_place(
    const std::vector<HeaderRecord>& records, const QueueFileParts& parts, std::string& content) {
  std::size_t head_size = parts.block_line_ending.size();
  for (const HeaderRecord& record : records) {
    if (!record.removed) head_size += text_of(record).size() + kCrLf.size();
  }
  const auto body_offset = static_cast<std::size_t>(parts.body.data() - content.data());
  if (head_size > body_offset) return std::nullopt;

  // Where each kept text goes. Unchanged records still view the old
  // header block, which the new one is written over, so their texts are
  // moved in an order that reads every one before anything is written over
  // it; the texts of their own (replacements, rebuilt folds) and the line
  // breaks come last, when nothing of the old block is read any more.
  struct Move {
    std::string_view text;
    char* to;
  };
  std::vector<Move> moves;
  moves.reserve(records.size());
  char* const buffer_begin = content.data();
  char* const block_end = buffer_begin + body_offset;
  auto views_buffer = [&](std::string_view text) {
    return text.data() >= buffer_begin && text.data() < block_end;
  };
  const std::size_t start = body_offset - head_size;
  char* out = buffer_begin + start;
  for (const HeaderRecord& record : records) {
    if (record.removed) continue;
    const std::string_view text = text_of(record);
    moves.push_back({text, out});
    out += text.size() + kCrLf.size();
  }
  // Texts that move towards the front, front first: each lands at or
  // before its old place and after every text before it, so it covers
  // nothing still to be read. Then those that move towards the back, back
  // first, for the same reason the other way round.
  for (const Move& move : moves) {
    if (views_buffer(move.text) && move.to <= move.text.data()) {
      std::memmove(move.to, move.text.data(), move.text.size());
    }
  }
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (views_buffer(it->text) && it->to > it->text.data()) {
      std::memmove(it->to, it->text.data(), it->text.size());
    }
  }
  for (const Move& move : moves) {
    if (!views_buffer(move.text)) std::memcpy(move.to, move.text.data(), move.text.size());
    std::memcpy(move.to + move.text.size(), kCrLf.data(), kCrLf.size());
  }
  std::memcpy(out, parts.block_line_ending.data(), parts.block_line_ending.size());
  return std::string_view(content).substr(start);
}

MessageRewrite rewrite_message(std::string content, const RewriteSettings& settings,
                               const RewritePatterns& patterns, RuleDetail detail) {
  MessageRewrite result;
  // Every ending but a rebuilt file in memory of its own hands the
  // content's memory back as it came.
  auto end_with = [&](MessageOutcome outcome) {
    result.outcome = outcome;
    result.buffer = std::move(content);
    return std::move(result);
  };

  const QueueFileParts parts = split_queue_file(content);
  if (auto valid = validate_utf8(parts.header_block); !valid) {
    result.utf8_error = valid.error();
    return end_with(MessageOutcome::NotUtf8);
  }
  // Lines end only at LF, so a block whose lines end with CR alone (old Mac
  // files) would be one header holding the whole message, body included:
  // any rule that touched it would rewrite or remove the body as well.
  if (parts.header_block.find('\n') == std::string_view::npos &&
      parts.header_block.find('\r') != std::string_view::npos) {
    return end_with(MessageOutcome::CrOnly);
  }

  std::vector<HeaderRecord> records = parse_header_block(parts.header_block);
  if (records.empty()) return end_with(MessageOutcome::NoHeaders);

  auto applied = apply_rewrite_rules(records, settings, patterns, detail);
  if (!applied) {
    result.match_error = std::move(applied.error());
    return end_with(MessageOutcome::MatchFailed);
  }
  RuleResult& rules = *applied;
  result.modification_count = rules.modification_count;
  result.events = std::move(rules.events);
  if (result.modification_count == 0) return end_with(MessageOutcome::NoChange);
  if (!settings.modify_files) return end_with(MessageOutcome::DryRun);

  // The new header block nearly always fits where the old one was, so the
  // file is rebuilt inside the buffer it was read into and the body is never
  // copied; a header block that grew gets a buffer of its own.
  result.outcome = MessageOutcome::Changed;
  if (auto in_place = assemble_queue_file_in_place(records, parts, content)) {
    result.content_offset = static_cast<std::size_t>(in_place->data() - content.data());
    result.buffer = std::move(content);
  } else {
    result.buffer = assemble_queue_file(records, parts);
  }
  return result;
}

}  // namespace qf
