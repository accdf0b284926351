#include "src/rewrite/message.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/rewrite/message_internal.h"

namespace qf {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

// How many headers go by between two looks at the limit and two hand-overs
// of the rules' events: often enough that the events of a block of
// millions of tiny headers that each fire never exist all at once, seldom
// enough that the look costs nothing.
constexpr std::size_t kHeadersPerTurn = 512;
// The new block goes aside in pieces of at most this size, so that what is
// aside costs its bytes and at most one piece more.
constexpr std::size_t kAsidePiece = std::size_t{1} << 20;

// Copies `text` to `out` and returns the end of the copy. The text may lie
// in the buffer written to, and may already be where it is put.
char* put_bytes(char* out, std::string_view text) {
  if (out != text.data()) std::memmove(out, text.data(), text.size());
  return out + text.size();
}

// Why the block cannot be rewritten at all, if it cannot; the UTF-8 error
// goes to `result`.
std::optional<MessageOutcome> refuse_block(const QueueFileParts& parts, MessageRewrite& result) {
  const std::string_view block = parts.header_block;
  if (auto valid = parts.ascii_block ? std::expected<void, Utf8Error>() : validate_utf8(block);
      !valid) {
    result.utf8_error = valid.error();
    return MessageOutcome::NotUtf8;
  }
  // Lines end only at LF, so a block whose lines end with CR alone (old Mac
  // files) would be one header holding the whole message, body included:
  // any rule that touched it would rewrite or remove the body as well.
  if (has_cr_only_line_ends(block)) return MessageOutcome::CrOnly;
  if (block.empty()) return MessageOutcome::NoHeaders;
  return std::nullopt;
}

// The rules' events so far, handed to `sink` or kept in `result`.
void pass_on_events(std::vector<RuleEvent>& events, const RuleEventSink& sink,
                    MessageRewrite& result) {
  if (sink) {
    if (!events.empty()) sink(events);
  } else if (result.events.empty()) {
    result.events = std::move(events);
  } else {
    result.events.insert(result.events.end(), std::make_move_iterator(events.begin()),
                         std::make_move_iterator(events.end()));
  }
}

// The outcome of rules that stopped early.
MessageOutcome stopped_by(RuleError&& error, MessageRewrite& result) {
  if (auto* match = std::get_if<MatchError>(&error)) {
    result.match_error = std::move(*match);
    return MessageOutcome::MatchFailed;
  }
  return MessageOutcome::TooLarge;
}

}  // namespace

QueueFileParts split_queue_file(std::string_view content) {
  // Both separators end in an LF, so the content is looked at 64 bytes at
  // a time for its LFs, and each LF in turn tells whether a separator ends
  // there; the first LF LF is kept in case no CR LF CR LF comes in the
  // whole file. The same look finds the bytes beyond ASCII: the block has
  // one when an earlier window had one (any bytes of that window past the
  // block's end are separator bytes, ASCII) or this window has one before
  // the block's end.
  std::size_t first_lf_lf = std::string_view::npos;
  bool beyond_ascii_before_lf_lf = false;
  bool beyond_ascii_so_far = false;  // in the windows before this one
  for (std::size_t window = 0; window < content.size(); window += 64) {
    const std::size_t count = std::min<std::size_t>(64, content.size() - window);
    const WindowMasks masks = count == 64 ? window_masks(content.data() + window)
                                          : window_masks_bytewise(content.data() + window, count);
    const auto beyond_ascii_before = [&](std::size_t at) {
      if (beyond_ascii_so_far) return true;
      if (at <= window) return false;
      const std::uint64_t before = ~std::uint64_t{0} >> (64 - (at - window));
      return (masks.beyond_ascii & before) != 0;
    };
    for (std::uint64_t line_feeds = masks.line_feeds; line_feeds != 0;
         line_feeds &= line_feeds - 1) {
      const std::size_t lf = window + static_cast<std::size_t>(std::countr_zero(line_feeds));
      if (lf >= 1 && content[lf - 1] == '\n') {
        if (first_lf_lf == std::string_view::npos) {
          first_lf_lf = lf - 1;
          beyond_ascii_before_lf_lf = beyond_ascii_before(first_lf_lf);
        }
      } else if (lf >= 3 && content.substr(lf - 3, 3) == "\r\n\r") {
        return {.header_block = content.substr(0, lf - 3),
                .body = content.substr(lf + 1),
                .block_line_ending = kCrLf,
                .ascii_block = !beyond_ascii_before(lf - 3)};
      }
    }
    beyond_ascii_so_far = beyond_ascii_so_far || masks.beyond_ascii != 0;
  }
  if (first_lf_lf != std::string_view::npos) {
    return {.header_block = content.substr(0, first_lf_lf),
            .body = content.substr(first_lf_lf + 2),
            .block_line_ending = kLf,
            .ascii_block = !beyond_ascii_before_lf_lf};
  }
  return {.header_block = content,
          .body = content.substr(content.size()),
          .block_line_ending = kCrLf,
          .ascii_block = !beyond_ascii_so_far};
}

bool has_cr_only_line_ends(std::string_view header_block) {
  return header_block.find('\n') == std::string_view::npos &&
         header_block.find('\r') != std::string_view::npos;
}

NewContentWriter::NewContentWriter(std::string& content, const QueueFileParts& parts)
    : content_(content), parts_(parts) {}

inline bool NewContentWriter::fits_in_place(std::size_t size, std::size_t unread_from) const {
  // The separator after the block is left alone too: so a header that
  // lands in place where it was is written over itself, and until a rule
  // fires the content keeps its bytes. A header that fits lands at or
  // before its own first byte, less the CRs its lines gain.
  if (headers_size() + size + kCrLf.size() > unread_from) return false;
  return aside_.empty() || aside_settles_;
}

void NewContentWriter::end_move() {
  if (moving_size_ == 0) return;
  put_bytes(content_.data() + in_place_ - moving_size_,
            parts_.header_block.substr(moving_from_, moving_size_));
  moving_size_ = 0;
}

void NewContentWriter::settle_aside() {
  end_move();
  char* out = content_.data() + in_place_;
  for (const Piece& piece : aside_) out = write_piece(piece, out);
  in_place_ += aside_size_;
  aside_.clear();
  aside_size_ = 0;
  aside_settles_ = true;
}

char* NewContentWriter::write_piece(const Piece& piece, char* out) const {
  if (!piece.from_block) return put_bytes(out, piece.bytes);
  return put_bytes(write_joined(parts_.header_block, piece.lines, out), kCrLf);
}

void NewContentWriter::close_small_run() {
  if (aside_.empty() || !aside_.back().from_block) return;
  Piece& run = aside_.back();
  if (run.size >= kRunPiece) return;
  // Bytes of its own: a run of a few short headers costs no more than them.
  std::string bytes;
  bytes.resize_and_overwrite(run.size, [&](char* out, std::size_t) {
    write_piece(run, out);
    return run.size;
  });
  aside_.pop_back();
  aside_size_ -= bytes.size();
  append_bytes(bytes);
}

void NewContentWriter::append_bytes(std::string_view text) {
  aside_size_ += text.size();
  while (!text.empty()) {
    if (aside_.empty() || aside_.back().from_block || aside_.back().bytes.size() >= kAsidePiece) {
      aside_.emplace_back();
    }
    std::string& bytes = aside_.back().bytes;
    const std::size_t taken = std::min(text.size(), kAsidePiece - bytes.size());
    bytes.append(text.substr(0, taken));
    text.remove_prefix(taken);
  }
}

void NewContentWriter::keep(const HeaderSpan& span, std::size_t unread_from) {
  const std::size_t size = joined_size(span);
  if (fits_in_place(size, unread_from)) {
    if (!aside_.empty()) settle_aside();
    // A header of CR LF lines followed by CR LF is its own bytes with its
    // line ending: it joins the move of the headers kept before it.
    if (span.lf_breaks == 0 && unread_from == span.end + kCrLf.size()) {
      if (moving_size_ != 0 && moving_from_ + moving_size_ != span.begin) end_move();
      if (moving_size_ == 0) moving_from_ = span.begin;
      moving_size_ += size + kCrLf.size();
      in_place_ += size + kCrLf.size();
      return;
    }
    end_move();
    char* const out = content_.data() + in_place_;
    // Nearly every header before the first change is where it was already.
    if (out != parts_.header_block.data() + span.begin || span.lf_breaks != 0) {
      write_joined(parts_.header_block, span, out);
    }
    put_bytes(out + size, kCrLf);
    in_place_ += size + kCrLf.size();
    return;
  }
  // Aside, a header is not copied but noted as a run of the block's lines,
  // written when the new block is put together; a header right after the
  // last one noted lengthens its run.
  if (!aside_.empty() && aside_.back().from_block && run_end_ == span.begin) {
    Piece& run = aside_.back();
    // The break between the two headers: an LF alone gains a CR.
    run.lines.lf_breaks += (span.begin - run.lines.end == 1 ? 1 : 0) + span.lf_breaks;
    run.lines.end = span.end;
    run.size += size + kCrLf.size();
  } else {
    close_small_run();
    aside_.push_back({.lines = span, .size = size + kCrLf.size(), .from_block = true});
    aside_.back().dest = headers_size();
  }
  aside_size_ += size + kCrLf.size();
  run_end_ = unread_from;
  // Put in place later, the run's lines must land at or before where they
  // are read from, or the pieces aside wait for the end.
  const Piece& run = aside_.back();
  if (run.dest + run.lines.lf_breaks > run.lines.begin) aside_settles_ = false;
}

void NewContentWriter::put(std::string&& text, std::size_t unread_from) {
  end_move();
  if (fits_in_place(text.size(), unread_from)) {
    settle_aside();
    put_bytes(put_bytes(content_.data() + in_place_, text), kCrLf);
    in_place_ += text.size() + kCrLf.size();
    return;
  }
  close_small_run();
  if (text.size() < kAsidePiece) {
    append_bytes(text);
    append_bytes(kCrLf);
    return;
  }
  // A large text is kept as a piece of its own rather than copied.
  aside_size_ += text.size();
  aside_.push_back({.bytes = std::move(text)});
  append_bytes(kCrLf);
}

NewContentWriter::Content NewContentWriter::finish() && {
  end_move();
  const std::size_t head_size = headers_size() + parts_.block_line_ending.size();
  const auto body_offset = static_cast<std::size_t>(parts_.body.data() - content_.data());
  Content result;
  if (head_size <= body_offset) {
    // The new block moves up against the body, which stays where it is;
    // the runs of the block's lines are copied out first, as the moves may
    // land on them.
    for (Piece& piece : aside_) {
      if (!piece.from_block) continue;
      piece.bytes.resize_and_overwrite(piece.size, [&](char* out, std::size_t) {
        write_piece(piece, out);
        return piece.size;
      });
      piece.from_block = false;
    }
    result.offset = body_offset - head_size;
    char* out = put_bytes(content_.data() + result.offset,
                          std::string_view(content_.data(), in_place_));
    for (Piece& piece : aside_) {
      out = put_bytes(out, piece.bytes);
      std::string().swap(piece.bytes);  // each piece goes as soon as it is copied
    }
    put_bytes(out, parts_.block_line_ending);
    result.buffer = std::move(content_);
  } else {
    const std::size_t size = head_size + parts_.body.size();
    result.buffer.resize_and_overwrite(size, [&](char* out, std::size_t) {
      // What comes from the old file first; then it goes, before the
      // pieces of their own are copied (each going once copied), so the
      // old file, the new one and what is aside are never all whole in
      // memory at once.
      put_bytes(out, std::string_view(content_.data(), in_place_));
      char* at = out + in_place_;
      for (const Piece& piece : aside_) {
        if (piece.from_block) write_piece(piece, at);
        at += piece.from_block ? piece.size : piece.bytes.size();
      }
      put_bytes(put_bytes(at, parts_.block_line_ending), parts_.body);
      content_ = std::string();
      at = out + in_place_;
      for (Piece& piece : aside_) {
        if (piece.from_block) {
          at += piece.size;
          continue;
        }
        at = put_bytes(at, piece.bytes);
        std::string().swap(piece.bytes);
      }
      return size;
    });
  }
  aside_.clear();
  aside_size_ = 0;
  return result;
}

MessageRewrite rewrite_message(std::string content, const RewriteSettings& settings,
                               const RewritePatterns& patterns, RuleDetail detail,
                               const RuleEventSink& sink) {
  MessageRewrite result;
  // Every ending but a rebuilt file hands the content's memory back.
  auto end_with = [&](MessageOutcome outcome) {
    result.outcome = outcome;
    result.buffer = std::move(content);
    return std::move(result);
  };

  const QueueFileParts parts = split_queue_file(content);
  if (const auto refused = refuse_block(parts, result)) return end_with(*refused);

  // The search over the host names, built here when not given, serves the
  // lookahead and the rules alike.
  std::optional<HostnameSearch> own_search;
  RewritePatterns rule_patterns = patterns;
  if (!patterns.hostnames && !settings.hostname_map.empty()) {
    rule_patterns.hostnames = &own_search.emplace(settings.hostname_map);
  }
  // The headers come to the rules in the block's order.
  std::optional<HostnameLookahead> lookahead;
  if (rule_patterns.hostnames) {
    rule_patterns.lookahead = &lookahead.emplace(*rule_patterns.hostnames, parts.header_block);
  }

  // The rules see one header at a time, and each header is written as
  // soon as they are done with it: a dry run only counts. Until a rule
  // fires, every text is written where it already is, so the content stays
  // as it came. A header whose bytes tell that it is kept or stripped
  // needs no record.
  std::optional<NewContentWriter> writer;
  if (settings.modify_files) writer.emplace(content, parts);
  // The new content's bytes besides its headers; the rules count the
  // headers' own.
  const std::size_t fixed_size = parts.block_line_ending.size() + parts.body.size();
  const std::size_t limit = settings.max_message_size;
  RuleRun rules(settings, rule_patterns, detail, fixed_size < limit ? limit - fixed_size : 0);
  auto stop = [&](MessageOutcome outcome) {
    result.modification_count = 0;
    result.events.clear();
    writer.reset();
    return end_with(outcome);
  };
  // Headers that no rule changed may take the content past the limit too,
  // which matters once any rule has fired.
  auto end_turn = [&]() {
    RuleResult done = rules.take_result();
    result.modification_count += done.modification_count;
    if (result.modification_count > 0 && fixed_size + rules.used() > limit) return false;
    pass_on_events(done.events, sink, result);
    return true;
  };
  HeaderCursor cursor(parts.header_block);
  HeaderRecord record;  // reused, so its name keeps its memory
  std::size_t index = 0;
  while (const std::optional<HeaderSpan> span = cursor.next()) {
    const std::size_t unread_from = cursor.position();
    const RuleRun::Verdict verdict = rules.verdict_without_record(parts.header_block, *span, index);
    if (verdict == RuleRun::Verdict::Kept) {
      if (writer) writer->keep(*span, unread_from);
    } else if (verdict == RuleRun::Verdict::NeedsRecord) {
      set_header_record(record, parts.header_block, *span);
      if (auto applied = rules.apply(record, index); !applied) {
        return stop(stopped_by(std::move(applied.error()), result));
      }
      if (writer && !record.removed) {
        if (record.replacement) {
          writer->put(std::move(*record.replacement), unread_from);
        } else {
          writer->keep(*span, unread_from);
        }
      }
    }
    if (++index % kHeadersPerTurn == 0 && !end_turn()) return stop(MessageOutcome::TooLarge);
  }
  if (index % kHeadersPerTurn != 0 && !end_turn()) return stop(MessageOutcome::TooLarge);
  record = HeaderRecord();  // a rebuilt fold may be as large as the block
  if (result.modification_count == 0) {
    writer.reset();
    return end_with(MessageOutcome::NoChange);
  }
  if (!writer) return end_with(MessageOutcome::DryRun);

  NewContentWriter::Content written = std::move(*writer).finish();
  writer.reset();
  result.outcome = MessageOutcome::Changed;
  result.buffer = std::move(written.buffer);
  result.content_offset = written.offset;
  return result;
}

}  // namespace qf
