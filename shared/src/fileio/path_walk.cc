#include "shared/src/fileio/path_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace qf {

namespace {

constexpr int kMostLinks = 40;  // as many as the kernel follows in one path

struct PathParts {
  std::string_view folder;  // empty when the path has no "/"
  std::string_view name;
};

PathParts split_last(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

// Reads the text of the link `link_fd` (opened with O_PATH | O_NOFOLLOW and
// described by `info`) if the rule lets it be followed: root's or the
// effective user's, and no second name, which someone else may have given
// it with a hard link.
std::expected<std::string, FileError> followed_link_text(int link_fd, const struct stat& info,
                                                         const FileSystemCalls& calls) {
  if (info.st_uid != 0 && info.st_uid != calls.effective_uid()) {
    return std::unexpected(FileError{0, "symbolic link owned by another user (uid " +
                                            std::to_string(info.st_uid) + "), not followed"});
  }
  if (info.st_nlink > 1) {
    return std::unexpected(FileError{
        0, "symbolic link with " + std::to_string(info.st_nlink) + " names, not followed"});
  }
  char text[PATH_MAX];
  const ssize_t length = calls.readlinkat(link_fd, "", text, sizeof text);
  if (length < 0) return std::unexpected(FileError::last());
  if (static_cast<std::size_t>(length) == sizeof text) {
    return std::unexpected(FileError::from_errno(ENAMETOOLONG));
  }
  // The kernel takes an empty link for a missing entry.
  if (length == 0) return std::unexpected(FileError::from_errno(ENOENT));
  return std::string(text, static_cast<std::size_t>(length));
}

// Puts the components of `text` on `pending`, a stack whose top is the
// next component to open.
void push_components(std::string_view text, std::vector<std::string>& pending) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) components.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

// The folder `walked` (opened with O_PATH), opened again for reading when
// that is allowed, else as it is.
UniqueFd readable_if_allowed(UniqueFd walked, const FileSystemCalls& calls) {
  UniqueFd readable =
      openat_retrying(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, calls);
  return readable.valid() ? std::move(readable) : std::move(walked);
}

// Opens the folder `text` from `start_fd` one component at a time, judging
// every link on the way; `links` counts those followed. The folder reached
// is opened for reading where that is allowed, else with O_PATH.
std::expected<UniqueFd, FileError> walk_components(int start_fd, std::string_view text,
                                                   int& links, const FileSystemCalls& calls) {
  constexpr int kStep = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  constexpr int kFolderStep = kStep | O_DIRECTORY;
  std::vector<std::string> pending;
  push_components(text, pending);
  UniqueFd current = openat_retrying(start_fd, text.starts_with('/') ? "/" : ".",
                                     O_PATH | O_DIRECTORY | O_CLOEXEC, 0, calls);
  if (!current.valid()) return std::unexpected(FileError::last());
  // Set when the last component opened as a folder at once, for reading
  // or, where that was refused, with O_PATH: `current` is then handed back
  // as it is. A folder reached any other way (no component at all, a link
  // to "/" at the end) is opened again for reading where that is allowed.
  bool settled = false;
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    // A folder, the usual case, opens in one call; a link or anything else
    // fails it with ENOTDIR and is opened itself to be judged. The last
    // component is opened for reading at once, as its holder needs it to
    // sync it, which saves opening it again. Where that open fails but the
    // O_PATH step may not (EACCES: a folder that may be searched but not
    // read; anything else but ENOTDIR and ENOENT), the step is taken as for
    // every other component, and its descriptor kept.
    UniqueFd next;
    if (pending.empty()) {
      next = openat_retrying(current.get(), component.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, calls);
      if (!next.valid() && errno != ENOTDIR && errno != ENOENT) {
        next = openat_retrying(current.get(), component.c_str(), kFolderStep, 0, calls);
      }
      settled = next.valid();
    } else {
      next = openat_retrying(current.get(), component.c_str(), kFolderStep, 0, calls);
    }
    if (next.valid()) {
      current = std::move(next);
      continue;
    }
    if (errno != ENOTDIR) return std::unexpected(FileError::last());
    next = openat_retrying(current.get(), component.c_str(), kStep, 0, calls);
    if (!next.valid()) return std::unexpected(FileError::last());
    struct stat info {};
    if (calls.fstat(next.get(), &info) != 0) return std::unexpected(FileError::last());
    if (S_ISDIR(info.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) return std::unexpected(FileError::from_errno(ENOTDIR));
    if (++links > kMostLinks) return std::unexpected(FileError::from_errno(ELOOP));
    auto link_text = followed_link_text(next.get(), info, calls);
    if (!link_text) return std::unexpected(link_text.error());
    if (link_text->starts_with('/')) {
      current = openat_retrying(current.get(), "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, calls);
      if (!current.valid()) return std::unexpected(FileError::last());
    }
    push_components(*link_text, pending);
  }
  if (settled) return current;
  return readable_if_allowed(std::move(current), calls);
}

// Opens the folder `text` (empty: `start_fd` itself) from `start_fd`.
std::expected<UniqueFd, FileError> open_folder(int start_fd, std::string_view text, int& links,
                                               const FileSystemCalls& calls) {
  const std::string folder(text.empty() ? "." : text);
  // The usual path holds no link at all: one call opens its folder, and
  // refuses with ELOOP at the first link, which the walk then judges. A
  // folder that may be searched but not read is opened with O_PATH.
  for (const int flags : {O_RDONLY, O_PATH}) {
    open_how how{};
    how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_DIRECTORY | O_CLOEXEC));
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd;
    do {
      fd = calls.openat2(start_fd, folder.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd, calls);
    if (errno == EACCES && flags == O_RDONLY) continue;
    // A kernel without openat2, or a filter that does not know it, leaves
    // it to the walk.
    if (errno == ELOOP || errno == ENOSYS || errno == EPERM) break;
    return std::unexpected(FileError::last());
  }
  return walk_components(start_fd, folder, links, calls);
}

}  // namespace

std::expected<FolderEntry, FileError> open_parent_folder(std::string_view path,
                                                         const FileSystemCalls& calls) {
  if (path.size() >= PATH_MAX) return std::unexpected(FileError::from_errno(ENAMETOOLONG));
  const PathParts parts = split_last(path);
  int links = 0;
  auto folder = open_folder(AT_FDCWD, parts.folder, links, calls);
  if (!folder) return std::unexpected(folder.error());
  return FolderEntry{std::move(*folder), parts.name.empty() ? "." : std::string(parts.name)};
}

std::expected<OpenedEntry, FileError> open_folder_entry(int folder_fd, std::string_view name,
                                                        int flags, const FileSystemCalls& calls,
                                                        mode_t create_mode) {
  int at = folder_fd;
  UniqueFd target_folder;  // the folder a followed link's target lies in
  std::string entry(name);
  for (int links = 0;;) {
    UniqueFd fd =
        openat_retrying(at, entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, create_mode, calls);
    if (fd.valid()) return OpenedEntry{std::move(fd), links > 0};
    if (errno != ELOOP) return std::unexpected(FileError::last());
    const UniqueFd link =
        openat_retrying(at, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, calls);
    if (!link.valid()) return std::unexpected(FileError::last());
    struct stat info {};
    if (calls.fstat(link.get(), &info) != 0) return std::unexpected(FileError::last());
    if (!S_ISLNK(info.st_mode)) {
      return std::unexpected(FileError{0, "the path changed while it was opened"});
    }
    if (++links > kMostLinks) return std::unexpected(FileError::from_errno(ELOOP));
    auto link_text = followed_link_text(link.get(), info, calls);
    if (!link_text) return std::unexpected(link_text.error());
    const PathParts parts = split_last(*link_text);
    if (!parts.folder.empty()) {
      auto folder = open_folder(at, parts.folder, links, calls);
      if (!folder) return std::unexpected(folder.error());
      target_folder = std::move(*folder);
      at = target_folder.get();
    }
    entry = parts.name.empty() ? "." : std::string(parts.name);
  }
}

namespace {

// Opens `path` itself as a folder, by the rule of the walk.
std::expected<OpenedEntry, FileError> open_walked_folder(std::string_view path,
                                                         const FileSystemCalls& calls) {
  auto entry = open_parent_folder(path, calls);
  if (!entry) return std::unexpected(entry.error());
  return open_folder_entry(entry->folder.get(), entry->name, O_PATH | O_DIRECTORY, calls);
}

}  // namespace

std::expected<void, FileError> make_folders(std::string_view path,
                                            const FileSystemCalls& calls) {
  auto whole = open_walked_folder(path, calls);
  if (whole || whole.error().os_error != ENOENT) {
    if (!whole) return std::unexpected(whole.error());
    return {};
  }
  // Each leading part that ends at a component, shortest first: the folder
  // that holds its last component is walked anew, so that what was made or
  // found before is judged again rather than trusted.
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && (path[end] != '/' || path[end - 1] == '/')) continue;
    auto entry = open_parent_folder(path.substr(0, end), calls);
    if (!entry) return std::unexpected(entry.error());
    if (entry->name == "." || entry->name == "..") continue;
    if (calls.mkdirat(entry->folder.get(), entry->name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(FileError::last());
    }
  }
  auto made = open_walked_folder(path, calls);
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace qf
