// Durable replacement of a file's whole content: a crash or a failed write
// never leaves the file partial. Runs on any thread; one call per file at
// a time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"

namespace qf {

// Replaces the content of the file at `path` with `content` so that a crash
// or a failed write never leaves it partial: a temporary file in the same
// folder, fsynced and renamed over it, keeping owner and mode. Where a
// rename would change what the path is (a symbolic link, a file with more
// than one hard link, a folder we may not create files in while the file
// itself is writable) the file is rewritten in place instead. On failure
// before the rename the file is left exactly as it was.
[[nodiscard]] std::expected<void, FileError> replace_file_content(const std::string& path,
                                                                  std::string_view content);

}  // namespace qf
