#include "shared/src/fileio/replace_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <utility>

namespace qf {

namespace {

constexpr std::string_view kSuffixAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15;

// A bijection of 64-bit values that spreads every input bit over the whole
// output, so consecutive counters give unrelated suffixes.
std::uint64_t mix_bits(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EB;
  return value ^ (value >> 31);
}

struct PathParts {
  std::string folder;
  std::string name;
};

PathParts split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The path names another file than the one read: replaced, removed, or
// reached through another link.
FileError changed_since_read() {
  return FileError{0, "the path no longer names the file that was read, left alone"};
}

bool is_file_read(const struct stat& info, const FileRead& read) {
  return info.st_dev == read.device && info.st_ino == read.inode;
}

struct OpenedFile {
  UniqueFd fd;
  bool through_link = false;  // reached through one or more symbolic links
};

// Opens `path` with `flags`, following a symbolic link in its last
// component only when root or the effective user owns it. Each link is
// opened itself (O_PATH) and its owner and target read from that one
// descriptor, so a link swapped meanwhile cannot slip through: what is
// followed is the text of the link that was judged.
std::expected<OpenedFile, FileError> open_following_trusted_links(std::string path, int flags,
                                                                  const FileSystemCalls& calls) {
  constexpr int kMostLinks = 40;  // as many as the kernel follows in one path
  for (int links = 0; links <= kMostLinks; ++links) {
    UniqueFd fd = open_retrying(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0, calls);
    if (fd.valid()) return OpenedFile{std::move(fd), links > 0};
    if (errno != ELOOP) return std::unexpected(FileError::last());
    const UniqueFd link = open_retrying(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, calls);
    if (!link.valid()) return std::unexpected(FileError::last());
    struct stat info {};
    if (calls.fstat(link.get(), &info) != 0) return std::unexpected(FileError::last());
    if (!S_ISLNK(info.st_mode)) {
      return std::unexpected(FileError{0, "the path changed while it was opened"});
    }
    if (info.st_uid != 0 && info.st_uid != calls.effective_uid()) {
      return std::unexpected(FileError{0, "symbolic link owned by another user (uid " +
                                              std::to_string(info.st_uid) + "), not followed"});
    }
    char target[PATH_MAX];
    const ssize_t length = calls.readlinkat(link.get(), "", target, sizeof target);
    if (length < 0) return std::unexpected(FileError::last());
    if (static_cast<std::size_t>(length) == sizeof target) {
      return std::unexpected(FileError::from_errno(ENAMETOOLONG));
    }
    const std::string_view text(target, static_cast<std::size_t>(length));
    path = text.starts_with('/') ? std::string(text)
                                 : split_path(path).folder + "/" + std::string(text);
  }
  return std::unexpected(FileError::from_errno(ELOOP));
}

std::expected<void, FileError> fsync_retrying(const FileSystemCalls& calls, int fd) {
  while (calls.fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(FileError::last());
  }
  return {};
}

// Writes the buffer, then makes it durable and closes the file, checking
// every step.
std::expected<void, FileError> write_sync_close(const FileSystemCalls& calls, UniqueFd& fd,
                                                std::string_view content) {
  if (auto written = write_all(fd.get(), content, calls); !written) return written;
  if (auto synced = fsync_retrying(calls, fd.get()); !synced) return synced;
  return fd.close();
}

// Makes sure `size` bytes can be written to the regular file `fd` before
// any of its old content is given up: the process's file size limit is
// checked, and the disk space is reserved without changing the file.
std::expected<void, FileError> reserve_room(const FileSystemCalls& calls, int fd,
                                            std::size_t size) {
  rlimit limit{};
  if (calls.getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    return std::unexpected(FileError::from_errno(EFBIG));
  }
  if (size == 0) return {};
  int result;
  do {
    result = calls.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  // A file system that cannot reserve space leaves it to the write.
  if (result != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    return std::unexpected(FileError::last());
  }
  return {};
}

// Rewrites the file where it is; used only where a rename would change
// what the path names. There is no second copy to fall back on, so the
// room for the new content is secured first, then the old content is
// overwritten and the file cut to the new length.
std::expected<void, FileError> write_in_place(const FileSystemCalls& calls,
                                              const std::string& path, const FileRead& read,
                                              std::string_view content) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open up.
  auto opened = open_following_trusted_links(path, O_WRONLY | O_NONBLOCK, calls);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd& fd = opened->fd;
  struct stat info {};
  if (calls.fstat(fd.get(), &info) != 0) return std::unexpected(FileError::last());
  if (!is_file_read(info, read)) return std::unexpected(changed_since_read());

  if (auto room = reserve_room(calls, fd.get(), content.size()); !room) return room;
  if (auto written = write_all(fd.get(), content, calls); !written) return written;
  if (calls.ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
    return std::unexpected(FileError::last());
  }
  if (auto synced = fsync_retrying(calls, fd.get()); !synced) return synced;
  return fd.close();
}

// A rename needs no right to write the file itself, so whether rewriting
// it is allowed at all is asked first: a file we could not open for
// writing is not replaced either. faccessat2 answers by the rules of that
// open (effective IDs, ACLs, read-only mounts, immutable files) without
// opening the file.
std::expected<void, FileError> check_writable(const FileSystemCalls& calls,
                                              const std::string& path) {
  int result;
  do {
    result = calls.faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  // An old kernel says ENOSYS, and some sandboxes say EPERM for calls they
  // do not know (as an immutable file does too): then the open decides. It
  // follows no link and waits for no FIFO reader: whatever the path names
  // now, the check before the rename decides whether it is the file read.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(FileError::last());
  if (const UniqueFd probe =
          open_retrying(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0, calls);
      !probe.valid()) {
    return std::unexpected(FileError::last());
  }
  return {};
}

// A temporary file being filled; it is removed unless it was committed by
// renaming it over its destination.
class TempFile {
 public:
  TempFile(const FileSystemCalls& calls, std::string path, UniqueFd fd)
      : calls_(&calls), path_(std::move(path)), fd_(std::move(fd)) {}
  ~TempFile() {
    if (!committed_) {
      fd_.reset();
      calls_->unlink(path_.c_str());
    }
  }
  // Owns a file on disk; a copy would remove it twice. A moved-from holder
  // removes nothing.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept
      : calls_(other.calls_),
        path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        committed_(std::exchange(other.committed_, true)) {}

  UniqueFd& fd() { return fd_; }

  [[nodiscard]] std::expected<void, FileError> rename_over(const std::string& destination) {
    if (calls_->rename(path_.c_str(), destination.c_str()) != 0) {
      return std::unexpected(FileError::last());
    }
    committed_ = true;
    return {};
  }

 private:
  const FileSystemCalls* calls_;
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// The longest start of `name` within `limit` bytes that does not end
// inside a UTF-8 character. Bytes that are not UTF-8 are cut anywhere once
// three continuation bytes have been given back, a character's most.
std::string_view shorten_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  for (int given_back = 0;
       given_back < 3 && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80;
       ++given_back) {
    --cut;
  }
  return name.substr(0, cut);
}

// Creates ".{name}-XXXXXX" next to the queue file with the permission bits
// `mode` (less the umask). The leading dot keeps the mail server from
// taking it for a queue file of its own. A name too long to carry the
// prefix and suffix is shortened.
std::expected<TempFile, FileError> create_temp_file(const FileSystemCalls& calls,
                                                    TempNameSource& names,
                                                    const PathParts& parts, mode_t mode) {
  constexpr int kAttempts = 32;
  constexpr std::size_t kAffixLength = 1 + 1 + 6;  // ".", "-" and the suffix
  const std::string_view name = shorten_name(parts.name, NAME_MAX - kAffixLength);
  const std::string prefix =
      (parts.folder == "/" ? "/" : parts.folder + "/") + "." + std::string(name) + "-";
  int error_number = EEXIST;
  for (int attempt = 0; attempt < kAttempts && error_number == EEXIST; ++attempt) {
    std::string temp_path = prefix + names.next(calls);
    UniqueFd fd = open_retrying(temp_path.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode, calls);
    if (fd.valid()) return TempFile(calls, std::move(temp_path), std::move(fd));
    error_number = errno;
  }
  return std::unexpected(FileError::from_errno(error_number));
}

// Gives the new file the owner, group and mode of `wanted`. Owner first:
// changing the owner may clear the set-id bits that the mode then puts
// back. Without the right to give the file away it stays ours, which is no
// reason to give up. When the file is the process's own, one look at the
// new file tells what still differs: its group comes from the folder when
// that is set-group-id, and its mode from the umask. A file of another user
// certainly needs its owner changed, so it is not looked at first.
std::expected<void, FileError> give_owner_and_mode(const FileSystemCalls& calls, int fd,
                                                   const FileRead& wanted) {
  const mode_t wanted_mode = wanted.mode & 07777;
  bool set_owner = true;
  bool set_mode = true;
  struct stat made {};
  if (calls.started_as_uid() == wanted.owner && calls.fstat(fd, &made) == 0) {
    set_owner = made.st_uid != wanted.owner || made.st_gid != wanted.group;
    set_mode = set_owner || (made.st_mode & 07777) != wanted_mode;
  }
  if (set_owner) {
    [[maybe_unused]] const int chown_result = calls.fchown(fd, wanted.owner, wanted.group);
  }
  if (set_mode && calls.fchmod(fd, wanted_mode) != 0) return std::unexpected(FileError::last());
  return {};
}

std::expected<void, FileError> sync_folder(const FileSystemCalls& calls,
                                           const std::string& folder) {
  UniqueFd fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, calls);
  if (!fd.valid()) return std::unexpected(FileError::last());
  // Some file systems cannot sync a directory and say so with EINVAL.
  if (auto synced = fsync_retrying(calls, fd.get());
      !synced && synced.error().os_error != EINVAL) {
    return synced;
  }
  return fd.close();
}

}  // namespace

TempNameSource& TempNameSource::for_this_process() {
  static TempNameSource source;
  // A forked child would go on with its parent's seed and counter, and so
  // make the names its parent makes next.
  [[maybe_unused]] static const int registered =
      ::pthread_atfork(nullptr, nullptr, [] { source.forget_seed(); });
  return source;
}

std::string TempNameSource::next(const FileSystemCalls& calls) {
  std::uint64_t seed = seed_.load(std::memory_order_relaxed);
  if (seed == 0) {
    const std::uint64_t drawn = draw_seed(calls);
    // Of two threads drawing at once, the first to store wins.
    if (seed_.compare_exchange_strong(seed, drawn, std::memory_order_relaxed)) seed = drawn;
  }
  std::uint64_t bits =
      mix_bits(seed + counter_.fetch_add(1, std::memory_order_relaxed) * kGoldenGamma);
  std::string suffix(6, '\0');
  for (char& character : suffix) {
    character = kSuffixAlphabet[bits % kSuffixAlphabet.size()];
    bits /= kSuffixAlphabet.size();
  }
  return suffix;
}

std::uint64_t TempNameSource::draw_seed(const FileSystemCalls& calls) {
  std::uint64_t seed = 0;
  if (calls.getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // Without the kernel's random source: the clocks, the process ID, where
    // this source lives and a count of such seeds, so that neither two
    // processes nor two sources of one process start alike. Collisions
    // would only cost retries, since the file is created exclusively.
    static std::atomic<std::uint64_t> fallback_count{0};
    timespec wall{};
    timespec steady{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &steady);
    const std::uint64_t parts[] = {
        static_cast<std::uint64_t>(wall.tv_sec) * 1000000000u +
            static_cast<std::uint64_t>(wall.tv_nsec),
        static_cast<std::uint64_t>(steady.tv_sec) * 1000000000u +
            static_cast<std::uint64_t>(steady.tv_nsec),
        static_cast<std::uint64_t>(::getpid()),
        reinterpret_cast<std::uintptr_t>(this),
        fallback_count.fetch_add(1, std::memory_order_relaxed),
    };
    for (const std::uint64_t part : parts) seed = mix_bits(seed ^ part) + kGoldenGamma;
  }
  return seed == 0 ? kGoldenGamma : seed;
}

std::expected<FileRead, FileError> read_file_for_rewrite(const std::string& path,
                                                         std::string& buffer,
                                                         std::size_t max_size,
                                                         const FileSystemCalls& calls) {
  FileRead read;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer.
  auto opened = open_following_trusted_links(path, O_RDONLY | O_NONBLOCK, calls);
  if (!opened) return std::unexpected(opened.error());
  read.through_link = opened->through_link;
  auto filled = read_regular_open_file_into(opened->fd.get(), buffer, max_size, calls);
  if (!filled) return std::unexpected(filled.error());
  const struct stat& info = *filled;
  read.device = info.st_dev;
  read.inode = info.st_ino;
  read.mode = info.st_mode;
  read.owner = info.st_uid;
  read.group = info.st_gid;
  read.links = info.st_nlink;
  return read;
}

std::expected<void, FileError> replace_file_content(const std::string& path,
                                                    const FileRead& read,
                                                    std::string_view content) {
  return replace_file_content(path, read, content, kRealFileSystemCalls,
                              TempNameSource::for_this_process());
}

std::expected<void, FileError> replace_file_content(const std::string& path,
                                                    const FileRead& read,
                                                    std::string_view content,
                                                    const FileSystemCalls& calls,
                                                    TempNameSource& names) {
  // A rename would swap a link for a plain file or split a hard link from
  // its other names.
  if (read.through_link || read.links > 1) return write_in_place(calls, path, read, content);

  if (auto writable = check_writable(calls, path); !writable) return writable;

  const PathParts parts = split_path(path);
  // Made with the old file's permission bits, which it gets before any
  // content in any case, the new file usually needs no fchmod: only a umask
  // or a folder's default ACL that takes bits away, or set-id bits, call
  // for one.
  auto temp = create_temp_file(calls, names, parts, read.mode & 0777);
  if (!temp) {
    // A folder we may not add to, holding a file we may write: the file can
    // still be rewritten, just not replaced.
    const int error_number = temp.error().os_error;
    if (error_number == EACCES || error_number == EPERM) {
      return write_in_place(calls, path, read, content);
    }
    return std::unexpected(temp.error());
  }

  if (auto owned = give_owner_and_mode(calls, temp->fd().get(), read); !owned) return owned;
  if (auto written = write_sync_close(calls, temp->fd(), content); !written) return written;
  // Looked at last, just before the rename: only the file that was read is
  // replaced.
  struct stat now {};
  if (calls.lstat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return std::unexpected(changed_since_read());
    return std::unexpected(FileError::last());
  }
  if (!S_ISREG(now.st_mode) || !is_file_read(now, read)) {
    return std::unexpected(changed_since_read());
  }
  if (auto renamed = temp->rename_over(path); !renamed) return renamed;
  return sync_folder(calls, parts.folder);
}

}  // namespace qf
