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
// and a header that no rule changed is not moved. A text that would land
// on bytes still to be read goes aside, in pieces of bounded size, until
// the headers written in place leave room for it again. So the writer
// holds at most the new header block beside the buffer, and nothing of a
// header once it is written; a file that grew is put together with the
// old one released before the new block is copied in.
class NewContentWriter {
 public:
  // REQUIRES: `parts` was cut from `content`, which outlives the writer.
  // The bytes of `content` before the body change from the first put on.
  NewContentWriter(std::string& content, const QueueFileParts& parts);
  // Holds pieces of the new block and writes into another's buffer.
  NewContentWriter(const NewContentWriter&) = delete;
  NewContentWriter& operator=(const NewContentWriter&) = delete;

  // Writes `text` and CR LF as the next header. `text` may view the
  // header block at or after where the header being written starts;
  // `unread_from` is where in the block the first header still to be
  // read starts (the block's size when none is left).
  void put(std::string_view text, std::size_t unread_from);
  // The same for a text the writer may keep as it is.
  void put(std::string&& text, std::size_t unread_from);

  // The bytes the headers put so far take, CR LF included.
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
  // Whether `text` and its CR LF, written in place after what is aside,
  // land on no byte still to be read.
  bool fits_in_place(std::string_view text, std::size_t unread_from) const;
  void write_in_place(std::string_view text);
  void append_aside(std::string_view text);
  // Copies what is aside to its place in the buffer and empties it.
  void settle_aside();

  std::string& content_;
  QueueFileParts parts_;
  std::size_t in_place_ = 0;  // bytes of the new block at the buffer's start
  std::vector<std::string> aside_;  // the block's bytes after those, in order
  std::size_t aside_size_ = 0;
};

}  // namespace qf
