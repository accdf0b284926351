#include "src/preview/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shared/src/fileio/path_walk.h"
#include "shared/src/fileio/replace_file.h"
#include "src/rewrite/message_log.h"

namespace qf::preview {
namespace {

namespace fs = std::filesystem;

// Opens `path` as a folder by the walk's rule for links; fails with
// ENOTDIR for anything else.
std::expected<UniqueFd, FileError> open_folder(const std::string& path,
                                               const FileSystemCalls& calls) {
  auto parent = open_parent_folder(path, calls);
  if (!parent) return std::unexpected(parent.error());
  auto opened = open_folder_entry(parent->folder.get(), parent->name,
                                  O_RDONLY | O_DIRECTORY | O_NONBLOCK, calls);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->fd);
}

// The names of the entries of the open folder `folder` that are not
// folders themselves, sorted.
std::expected<std::vector<std::string>, FileError> entry_names(const UniqueFd& folder,
                                                               const FileSystemCalls& calls) {
  // The listing takes a descriptor of its own, which closedir closes.
  const int listed = ::dup(folder.get());
  if (listed < 0) return std::unexpected(FileError::last());
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    const FileError error = FileError::last();
    ::close(listed);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_folder = calls.fstatat(folder.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(info.st_mode);
    }
    if (!is_folder) names.emplace_back(name);
  }
  const int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return std::unexpected(FileError::from_errno(listing_error));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<MessageInput> expand_inputs(std::span<const fs::path> inputs,
                                        const FileSystemCalls& calls) {
  std::vector<MessageInput> messages;
  for (const fs::path& input : inputs) {
    auto folder = open_folder(input.string(), calls);
    if (!folder) {
      // Not a folder, or not one that can be opened: read as a message,
      // whose read then says what the helper says of it.
      messages.push_back({input.string(), input, std::nullopt});
      continue;
    }
    auto names = entry_names(*folder, calls);
    if (!names) {
      messages.push_back({input.string(), input,
                          plain_problem("cannot list the folder: " + names.error().describe())});
      continue;
    }
    for (std::string& name : *names) {
      fs::path path = input / name;
      messages.push_back({input == "." ? std::move(name) : path.string(), std::move(path),
                          std::nullopt});
    }
  }
  return messages;
}

std::expected<void, Problem> read_message(const MessageInput& message, std::string& buffer,
                                          std::size_t max_size, const FileSystemCalls& calls) {
  if (message.error) return std::unexpected(*message.error);
  const auto read = read_file_for_rewrite(message.path.string(), buffer, max_size, calls);
  if (read) return {};
  buffer.clear();
  const FileError& error = read.error();
  // The kind leaves the file's name out. The helper's own refusals carry
  // no OS error, and their figures (a size, a user's ID) differ from file
  // to file: the kind has them as N, and the reason itself is the detail.
  if (error.os_error != 0) {
    return std::unexpected(Problem{log_text::read_failed(message.name, error).text,
                                   "cannot be read: " + error.describe(), {}});
  }
  std::string kind = "the helper refuses this file: ";
  for (std::size_t at = 0; at < error.message.size(); ++at) {
    const bool digit = error.message[at] >= '0' && error.message[at] <= '9';
    if (!digit) {
      kind += error.message[at];
    } else if (at == 0 || error.message[at - 1] < '0' || error.message[at - 1] > '9') {
      kind += 'N';
    }
  }
  return std::unexpected(
      Problem{log_text::read_failed(message.name, error).text, std::move(kind), error.message});
}

}  // namespace qf::preview
