// Internal to the message core: the writer that builds a message's new
// content header by header, on its own for the core's tests. The helper
// reaches it only through rewrite_message. Not thread-safe; one writer
// serves one message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/rewrite/message.h"

namespace qf {

// Writes the new content of a message, one kept header after another in
// block order, into the buffer the message was read into: each header's
// text lands at the front of the buffer while it ends at or before the
// first byte of the block still to be read, so the body is never copied
// and a header that no rule changed is not moved. A header that would land
// on bytes still to be read goes aside until the headers written in place
// leave room for it again: a new text in pieces of bounded size, one the
// block holds as a note of where its lines are, so that it is not copied
// twice. So the writer holds at most the new texts of the headers beside
// the buffer; a file that grew is put together with the old one released
// before the new texts aside are copied in.
class NewContentWriter {
 public:
  // REQUIRES: `parts` was cut from `content`, which outlives the writer.
  // The bytes of `content` before the body change from the first call on.
  NewContentWriter(std::string& content, const QueueFileParts& parts);
  // Holds pieces of the new block and writes into another's buffer.
  NewContentWriter(const NewContentWriter&) = delete;
  NewContentWriter& operator=(const NewContentWriter&) = delete;

  // Writes the header at `span` of the block as it stands, its lines
  // joined with CR LF, and CR LF after it. `unread_from` is where in the
  // block the first header still to be read starts (the block's size when
  // none is left).
  void keep(const HeaderSpan& span, std::size_t unread_from);
  // Writes `text`, a header's new text, and CR LF after it.
  void put(std::string&& text, std::size_t unread_from);

  // The bytes the headers written so far take, CR LF included.
  std::size_t headers_size() const { return in_place_ + aside_size_; }

  // Ends the block with its line ending, puts the body after it and
  // returns the whole file: `buffer` from `offset` on. The buffer is the
  // content's own memory when the new block fits before the body, else
  // memory of its own, and the content is then released.
  struct Content {
    std::string buffer;
    std::size_t offset = 0;
  };
  Content finish() &&;

 private:
  // What is aside: bytes of its own, or a run of the block's lines with
  // CR LF after it, written from the block when the block is put together.
  struct Piece {
    std::string bytes;
    HeaderSpan lines;       // for a run: from its first line to its last
    std::size_t size = 0;   // for a run: what it writes
    bool from_block = false;
    std::size_t dest = 0;   // for a run: where it lands in the content
  };
  // A run shorter than this is copied rather than kept as a run, so that
  // headers aside cost at most a piece's bookkeeping per so many bytes.
  static constexpr std::size_t kRunPiece = 4096;

  // Whether `size` bytes and CR LF, written in place after what is aside,
  // land on no byte still to be read.
  bool fits_in_place(std::size_t size, std::size_t unread_from) const;
  // Writes `piece` to `out` and returns the end of what it wrote.
  char* write_piece(const Piece& piece, char* out) const;
  void append_bytes(std::string_view text);
  // Copies a short run at the end of what is aside into bytes.
  void close_small_run();
  // Writes what is aside to its place in the buffer and empties it.
  void settle_aside();
  // Makes the move of the headers kept in place that waits.
  void end_move();

  std::string& content_;
  QueueFileParts parts_;
  std::size_t in_place_ = 0;  // bytes of the new block at the buffer's start
  // Headers kept in place one after another, each with its CR LF, are the
  // block's bytes from `moving_from_` on, moved up to end at in_place_ in
  // one go when anything else is written or the block is done; in_place_
  // counts them already.
  std::size_t moving_from_ = 0;
  std::size_t moving_size_ = 0;
  std::vector<Piece> aside_;  // the block's bytes after those, in order
  std::size_t aside_size_ = 0;
  std::size_t run_end_ = 0;     // where the header after the last run starts
  bool aside_settles_ = true;   // every run aside may be written in place
};

}  // namespace qf
