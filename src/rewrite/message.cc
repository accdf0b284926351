#include "src/rewrite/message.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

// How many headers the rules are given at a time: enough that their own
// set-up per call costs nothing, few enough that the records of a block
// of millions of tiny headers never exist all at once.
constexpr std::size_t kRecordsAtOnce = 512;
// How much of the block's start is counted to size the first batch.
constexpr std::size_t kBytesPerHeaderGuess = 64;

// A header that the rules replaced, by its position in the block, and
// where its new text ends in the texts of all replaced headers.
struct Replacement {
  std::size_t record = 0;
  std::size_t text_end = 0;
};

// The text a record is written back with.
std::string_view text_of(const HeaderRecord& record) {
  if (record.replacement) return *record.replacement;
  return record.raw;
}

// The text may lie in the buffer written to, before `out` or at it.
char* put(char* out, std::string_view text) {
  std::memmove(out, text.data(), text.size());
  return out + text.size();
}

// The new file in a buffer of its own: `head_size` bytes of header block
// and block line ending, which `write_head` writes from the pointer it is
// given, then the body.
template <typename WriteHead>
std::string assemble_with_body(std::size_t head_size, WriteHead&& write_head,
                               std::string_view body) {
  std::string content;
  content.resize_and_overwrite(head_size + body.size(), [&](char* out, std::size_t) {
    write_head(out);
    put(out + head_size, body);
    return head_size + body.size();
  });
  return content;
}

// The same bytes in `content`, right before the body, which stays where it
// is; nullopt, with `content` untouched, when they do not fit into the room
// of the old header block and separator. The new header block is read from
// the old one that it takes the place of, so it is built aside first and
// then copied over: at most the size of the old block more, and no order
// of moves to get right.
template <typename WriteHead>
std::optional<std::string_view> assemble_before_body(std::size_t head_size,
                                                     WriteHead&& write_head,
                                                     const QueueFileParts& parts,
                                                     std::string& content) {
  const auto body_offset = static_cast<std::size_t>(parts.body.data() - content.data());
  if (head_size > body_offset) return std::nullopt;
  std::string head;
  head.resize_and_overwrite(head_size, [&](char* out, std::size_t) {
    write_head(out);
    return head_size;
  });
  const std::size_t start = body_offset - head_size;
  std::memcpy(content.data() + start, head.data(), head.size());
  return std::string_view(content).substr(start);
}

// The size of the header block and line ending that `records` make, and
// what writes them.
std::size_t head_size_of(const std::vector<HeaderRecord>& records, const QueueFileParts& parts) {
  std::size_t size = parts.block_line_ending.size();
  for (const HeaderRecord& record : records) {
    if (!record.removed) size += text_of(record).size() + kCrLf.size();
  }
  return size;
}

auto record_writer(const std::vector<HeaderRecord>& records, const QueueFileParts& parts) {
  return [&records, &parts](char* out) {
    for (const HeaderRecord& record : records) {
      if (record.removed) continue;
      out = put(put(out, text_of(record)), kCrLf);
    }
    put(out, parts.block_line_ending);
  };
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

bool has_cr_only_line_ends(std::string_view header_block) {
  return header_block.find('\n') == std::string_view::npos &&
         header_block.find('\r') != std::string_view::npos;
}

std::string assemble_queue_file(const std::vector<HeaderRecord>& records,
                                const QueueFileParts& parts) {
  return assemble_with_body(head_size_of(records, parts), record_writer(records, parts),
                            parts.body);
}

std::optional<std::string_view> assemble_queue_file_in_place(
    const std::vector<HeaderRecord>& records, const QueueFileParts& parts, std::string& content) {
  return assemble_before_body(head_size_of(records, parts), record_writer(records, parts), parts,
                              content);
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
  if (has_cr_only_line_ends(parts.header_block)) return end_with(MessageOutcome::CrOnly);
  const std::string_view block = parts.header_block;
  if (block.empty()) return end_with(MessageOutcome::NoHeaders);

  // The rules see the headers kRecordsAtOnce at a time, and only what they
  // changed is kept, so a block of tiny headers costs no record per header;
  // the search over the host names is built once for all of them.
  std::optional<HostnameSearch> own_search;
  RewritePatterns rule_patterns = patterns;
  if (!patterns.hostnames && !settings.hostname_map.empty()) {
    rule_patterns.hostnames = &own_search.emplace(settings.hostname_map);
  }
  // Both lists are reused batch after batch, with room for as many headers
  // as the start of the block holds: a small message never asks for room
  // for a whole batch.
  const std::size_t batch_room = std::min(
      kRecordsAtOnce, count_headers(block.substr(0, kRecordsAtOnce * kBytesPerHeaderGuess)));
  std::vector<HeaderRecord> records;
  records.reserve(batch_room);
  // What the rules changed: one bit a header, up to the last one removed,
  // for removed; and the new texts of the replaced ones, one after another.
  std::vector<bool> removed;
  std::vector<Replacement> replacements;
  std::string replaced_texts;
  std::vector<HeaderSpan> spans;  // of the batch's records
  spans.reserve(batch_room);
  std::size_t head_size = parts.block_line_ending.size();
  // Whether the new block can be written from the start of the old one
  // forwards: so when no header starts before the new text ahead of it
  // ends (or, copied from the block and folded with LF alone, before that
  // plus the CRs it gains).
  bool writes_forward = true;
  std::size_t first_record = 0;
  HeaderCursor cursor(block);
  for (bool more = true; more; first_record += records.size()) {
    // The records of the last batch are set anew, so their names keep
    // their memory from batch to batch.
    std::size_t batch_size = 0;
    spans.clear();
    while (batch_size < kRecordsAtOnce) {
      const std::optional<HeaderSpan> span = cursor.next();
      if (!span) {
        more = false;
        break;
      }
      if (batch_size == records.size()) records.emplace_back();
      set_header_record(records[batch_size++], block, *span);
      spans.push_back(*span);
    }
    records.resize(batch_size);
    auto applied = apply_rewrite_rules(records, settings, rule_patterns, detail);
    if (!applied) {
      result.match_error = std::move(applied.error());
      result.modification_count = 0;
      result.events.clear();
      return end_with(MessageOutcome::MatchFailed);
    }
    result.modification_count += applied->modification_count;
    for (RuleEvent& event : applied->events) event.record += first_record;
    if (result.events.empty()) {
      result.events = std::move(applied->events);
    } else {
      result.events.insert(result.events.end(), std::make_move_iterator(applied->events.begin()),
                           std::make_move_iterator(applied->events.end()));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      HeaderRecord& record = records[i];
      // The second walk reads every header, removed ones too, so none may
      // be written over before it is read.
      const std::size_t written = head_size - parts.block_line_ending.size();
      const bool copied = !record.removed && !record.replacement;
      if (written + (copied ? spans[i].lf_breaks : 0) > spans[i].begin) writes_forward = false;
      if (record.removed) {
        if (removed.size() <= first_record + i) removed.resize(first_record + i + 1);
        removed[first_record + i] = true;
        continue;
      }
      if (record.replacement) {
        head_size += record.replacement->size() + kCrLf.size();
        replaced_texts += *record.replacement;
        replacements.push_back({first_record + i, replaced_texts.size()});
      } else {
        head_size += record.raw.size() + kCrLf.size();
      }
    }
  }
  // The last batch may hold a rebuilt fold as large as the block.
  records = {};
  spans = {};
  if (result.modification_count == 0) return end_with(MessageOutcome::NoChange);
  if (!settings.modify_files) return end_with(MessageOutcome::DryRun);

  // The headers are walked once more to write them: each unchanged one from
  // the block, each changed one as the rules left it.
  auto write_head = [&](char* out) {
    HeaderCursor again(block);
    auto replaced = replacements.cbegin();
    std::size_t text_start = 0;
    for (std::size_t index = 0; const std::optional<HeaderSpan> span = again.next(); ++index) {
      if (index < removed.size() && removed[index]) continue;
      if (replaced != replacements.cend() && replaced->record == index) {
        const std::string_view text =
            std::string_view(replaced_texts).substr(text_start, replaced->text_end - text_start);
        out = put(put(out, text), kCrLf);
        text_start = replaced->text_end;
        ++replaced;
      } else {
        out = put(write_joined(block, *span, out), kCrLf);
      }
    }
    put(out, parts.block_line_ending);
  };

  // The new header block nearly always fits where the old one was, so the
  // file is rebuilt inside the buffer it was read into and the body is never
  // copied; a header block that grew gets a buffer of its own.
  result.outcome = MessageOutcome::Changed;
  const auto body_offset = static_cast<std::size_t>(parts.body.data() - content.data());
  if (writes_forward && head_size <= body_offset) {
    // Written from the start of the block (where the block is: at the start
    // of the content), every header landing at or before where it is read
    // from, then moved up against the body: no buffer at all.
    write_head(content.data());
    result.content_offset = body_offset - head_size;
    std::memmove(content.data() + result.content_offset, content.data(), head_size);
    result.buffer = std::move(content);
  } else if (auto in_place = assemble_before_body(head_size, write_head, parts, content)) {
    result.content_offset = static_cast<std::size_t>(in_place->data() - content.data());
    result.buffer = std::move(content);
  } else {
    result.buffer = assemble_with_body(head_size, write_head, parts.body);
  }
  return result;
}

}  // namespace qf
