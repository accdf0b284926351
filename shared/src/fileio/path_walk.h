// Opening a path one component at a time from a folder descriptor, so that
// every component meets one rule: a symbolic link is followed only when it
// belongs to root or to the process's effective user (the rule the kernel
// applies in sticky folders that everyone may write) and has no second
// name. What was opened is used from then on through its descriptor, so a
// folder swapped afterwards changes nothing for its holder. Every system
// call goes through the table of file_io.h. Safe to call from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"

namespace qf {

// A folder opened by a walk, and one entry of it.
struct FolderEntry {
  // Opened for reading where that is allowed (so that it can be synced),
  // else with O_PATH.
  UniqueFd folder;
  // One component, never empty: "." for a path that ends in "/".
  std::string name;
};

// Opens the folder that holds the last component of `path` and returns it
// with that component. A relative path starts at the working folder; ".."
// is the parent of the folder actually reached, as the kernel has it. A
// path without links costs one call; with links, each component is opened
// in turn and each link judged before it is followed, at most 40 links. A
// refused link fails with "symbolic link owned by another user (uid N), not
// followed" or "symbolic link with N names, not followed"; a path of
// PATH_MAX bytes or more with ENAMETOOLONG; anything else with the error
// the kernel gives for that component.
[[nodiscard]] std::expected<FolderEntry, FileError> open_parent_folder(
    std::string_view path, const FileSystemCalls& calls = kRealFileSystemCalls);

// An entry opened through its folder.
struct OpenedEntry {
  UniqueFd fd;
  bool through_link = false;  // the entry was a symbolic link, followed
};

// Opens the entry `name` of the open folder `folder_fd` with `flags`, to
// which O_NOFOLLOW and O_CLOEXEC are added (a caller that must not wait for
// a FIFO adds O_NONBLOCK); a file that O_CREAT creates gets `create_mode`
// less the umask. A symbolic link there is judged as above and its target
// walked from that folder by the same rule; the link is opened itself and
// its owner and text read from that one descriptor, so a link swapped
// meanwhile cannot slip through.
[[nodiscard]] std::expected<OpenedEntry, FileError> open_folder_entry(
    int folder_fd, std::string_view name, int flags,
    const FileSystemCalls& calls = kRealFileSystemCalls, mode_t create_mode = 0);

// Makes the folder `path` and every missing folder above it (0777 less the
// umask). Each one is made with mkdirat in the folder that a walk by the
// rule above reached, so a link planted anywhere on the way is judged as an
// open would judge it, and a refused link stops the making there. Succeeds
// when `path` names a folder at the end, reached by that rule; a folder that
// exists already costs one walk.
[[nodiscard]] std::expected<void, FileError> make_folders(
    std::string_view path, const FileSystemCalls& calls = kRealFileSystemCalls);

}  // namespace qf
