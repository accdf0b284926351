// The messages a preview is given: files, and folders that stand for
// their entries, each read with the helper's own read for a rewrite, so
// that the preview never shows what the helper would refuse. Runs on one
// thread; every file call goes through the table of file_io.h.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/src/fileio/file_io.h"
#include "src/preview/problem.h"

namespace qf::preview {

// One message to preview: the name it is shown by, the path it is read
// at, and why it cannot be previewed, if that is known already.
struct MessageInput {
  std::string name;
  std::filesystem::path path;
  std::optional<Problem> error;
};

// Returns the messages that `inputs` name, in order: a file (or anything
// that is not a folder) stands for itself; a folder, opened as the helper
// walks a path, for every entry directly inside it but its subfolders,
// sorted by name and shown as folder/name, so that a FIFO, a device or a
// link the helper refuses is reported as it would be for it. A folder that
// cannot be opened or listed comes back as one input with the error. Only
// the names are kept, never a message's content.
std::vector<MessageInput> expand_inputs(std::span<const std::filesystem::path> inputs,
                                        const FileSystemCalls& calls = kRealFileSystemCalls);

// Reads `message` into `buffer` (keeping the memory it holds) as the
// helper reads a queue file for a rewrite: the same walk of its path, the
// same refusals (another user's link, anything but a regular file, over
// `max_size` bytes). On failure nothing of the file is in `buffer`, and
// the problem has the helper's log line as its text; its kind is "the
// helper refuses this file: " and the reason with each number as N (the
// reason itself its detail), or "cannot be read: " and the system's error.
[[nodiscard]] std::expected<void, Problem> read_message(
    const MessageInput& message, std::string& buffer, std::size_t max_size,
    const FileSystemCalls& calls = kRealFileSystemCalls);

}  // namespace qf::preview
