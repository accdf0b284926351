// Processing of one queued message file for a FILE command: read it, cut it
// into header block, separator and body, rewrite the headers, and write it
// back safely (or log the dry run). Every outcome is reported in the log;
// nothing is returned. Runs on the main thread, one file at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"
#include "src/rewrite/header_block.h"
#include "src/settings/rewrite_settings.h"

namespace qf {

// Processes the queue file named by `path_text` (the FILE argument, already
// trimmed) with `settings`. Never fails visibly: errors are logged.
void process_queue_file(std::string_view path_text, const RewriteSettings& settings);

// Returns `path_text` unchanged when it starts with "/", else `base_dir`,
// a "/" unless it is empty or already ends with one, and `path_text`.
std::string resolve_queue_path(std::string_view path_text, std::string_view base_dir);

// A queue file cut at its separator. The views point into the file content.
struct QueueFileParts {
  std::string_view header_block;
  std::string_view body;
  std::string_view block_line_ending;  // "\r\n" or "\n"
};

// Cuts `content` at the first CR LF CR LF anywhere, else the first LF LF,
// else treats it all as header block with an empty body.
QueueFileParts split_queue_file(std::string_view content);

// Returns the file as written back: each kept record (its replacement, else
// its raw text) with CR LF, then the block line ending, then the body. The
// buffer is allocated once at its exact size.
std::string assemble_queue_file(const std::vector<HeaderRecord>& records,
                                const QueueFileParts& parts);

// Builds the same bytes as assemble_queue_file inside `content`, the buffer
// that `parts` was cut from, without copying the body: the new header block
// and block line ending are written over the end of the old header block and
// separator, right before the body. Returns the view of the result, which
// ends where `content` ends; or nullopt, with `content` untouched, when the
// new header block is longer than the old one with its separator.
// REQUIRES: `parts` was cut from `content`; no record refers to its bytes.
// Once a view is returned, `parts.header_block` no longer holds the old text.
std::optional<std::string_view> assemble_queue_file_in_place(
    const std::vector<HeaderRecord>& records, const QueueFileParts& parts, std::string& content);

}  // namespace qf
