#include "shared/src/fileio/replace_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "shared/src/fileio/path_walk.h"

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

// The path names another file than the one read: replaced, removed, or
// reached through another link.
FileError changed_since_read() {
  return FileError{0, "the path no longer names the file that was read, left alone"};
}

bool is_file_read(const struct stat& info, const FileRead& read) {
  return info.st_dev == read.device && info.st_ino == read.inode;
}

std::expected<void, FileError> fsync_retrying(const FileSystemCalls& calls, int fd) {
  while (calls.fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(FileError::last());
  }
  return {};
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

// Holds SIGTERM and SIGINT back while it lives: a stop that arrives then
// takes effect once the file is whole again.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    const sigset_t stops = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &stops, &before_);
  }
  ~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  // Restores the mask once; a copy would restore it twice.
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// Rewrites the file where it is; used only where a rename would change
// what the path names. There is no second copy to fall back on, so the
// room for the new content is secured first, then the old content is
// overwritten and the file cut to the new length.
std::expected<void, FileError> write_in_place(const FileSystemCalls& calls, const FileRead& read,
                                              std::string_view content) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open up.
  auto opened = open_folder_entry(read.folder.get(), read.name, O_WRONLY | O_NONBLOCK, calls);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd& fd = opened->fd;
  struct stat info {};
  if (calls.fstat(fd.get(), &info) != 0) return std::unexpected(FileError::last());
  if (!is_file_read(info, read)) return std::unexpected(changed_since_read());

  if (auto room = reserve_room(calls, fd.get(), content.size()); !room) return room;
  const StopSignalsHeld held;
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
std::expected<void, FileError> check_writable(const FileSystemCalls& calls, const FileRead& read) {
  int result;
  do {
    result = calls.faccessat(read.folder.get(), read.name.c_str(), W_OK, AT_EACCESS);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  // An old kernel says ENOSYS, and some sandboxes say EPERM for calls they
  // do not know (as an immutable file does too): then the open decides. It
  // follows no link and waits for no FIFO reader: whatever the path names
  // now, the check before the rename decides whether it is the file read.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(FileError::last());
  if (const UniqueFd probe = openat_retrying(read.folder.get(), read.name.c_str(),
                                             O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                                             0, calls);
      !probe.valid()) {
    return std::unexpected(FileError::last());
  }
  return {};
}

// The temporary file of the write-back in hand, for
// remove_pending_temporary: its folder, its descriptor and the name it has
// or is about to get. Set before the name is claimed (a signal may arrive
// the moment the claim returns), cleared once the file is renamed or
// removed; the handler removes the name only while it names the file the
// descriptor holds, so a name that turned out to be someone else's is never
// touched. The folder is stored last and taken first, so a handler never
// sees a slot half written.
struct PendingTemporary {
  std::atomic<int> folder{-1};
  int fd = -1;
  char name[NAME_MAX + 1] = {};
};
constinit PendingTemporary g_pending;
static_assert(std::atomic<int>::is_always_lock_free);

void remember_pending(int folder, int fd, std::string_view name) {
  g_pending.folder.store(-1, std::memory_order_seq_cst);
  g_pending.fd = fd;
  const std::size_t length = std::min(name.size(), sizeof g_pending.name - 1);
  std::copy_n(name.data(), length, g_pending.name);
  g_pending.name[length] = '\0';
  g_pending.folder.store(folder, std::memory_order_seq_cst);
}

void forget_pending() { g_pending.folder.store(-1, std::memory_order_seq_cst); }

// The file the new content is written to, in the queue file's folder:
// unnamed until it is complete (O_TMPFILE), or named from the start where
// the file system has no unnamed files. It holds an exclusive lock from
// before it has a name until it is closed, which tells a temporary in use
// from one its writer left when it was killed. Unless it was renamed over
// its destination, its name is removed when the holder goes away.
class NewFile {
 public:
  // REQUIRES: a file named from the start is made with SIGTERM and SIGINT
  // held back until it is constructed, so that no stop falls between the
  // two.
  NewFile(const FileSystemCalls& calls, int folder, UniqueFd fd, std::string name)
      : calls_(&calls), folder_(folder), fd_(std::move(fd)), name_(std::move(name)) {
    if (!name_.empty()) remember_pending(folder_, fd_.get(), name_);
  }
  ~NewFile() {
    if (!name_.empty()) {
      calls_->unlinkat(folder_, name_.c_str(), 0);
      forget_pending();
    }
  }
  // Owns a file on disk; a copy would remove it twice. A moved-from holder
  // removes nothing.
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  NewFile(NewFile&& other) noexcept
      : calls_(other.calls_),
        folder_(other.folder_),
        fd_(std::move(other.fd_)),
        name_(std::exchange(other.name_, std::string())) {}

  UniqueFd& fd() { return fd_; }
  bool named() const { return !name_.empty(); }

  // Gives the unnamed file the name `name` in its folder; fails with EEXIST
  // when the name is taken. Through /proc, which any user may do; without
  // /proc, by the descriptor itself, which needs a privilege.
  [[nodiscard]] std::expected<void, FileError> link_as(const std::string& name) {
    char proc_path[32];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_.get());
    remember_pending(folder_, fd_.get(), name);
    if (calls_->linkat(AT_FDCWD, proc_path, folder_, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        (errno != ENOENT ||
         calls_->linkat(fd_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH) != 0)) {
      const FileError failure = FileError::last();
      forget_pending();
      return std::unexpected(failure);
    }
    name_ = name;
    return {};
  }

  [[nodiscard]] std::expected<void, FileError> rename_over(const std::string& destination) {
    if (calls_->renameat(folder_, name_.c_str(), folder_, destination.c_str()) != 0) {
      return std::unexpected(FileError::last());
    }
    forget_pending();
    name_.clear();
    return {};
  }

 private:
  const FileSystemCalls* calls_;
  int folder_;
  UniqueFd fd_;
  std::string name_;  // empty while the file has none, and once it is renamed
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

// Names of temporary files for the queue file `name`: ".{name}-XXXXXX".
// The leading dot keeps the mail server from taking one for a queue file of
// its own. The first name tried is always the same, so that one a killed
// writer left is found there and removed; the others are random. A name
// too long to carry the prefix and suffix is shortened.
class TempNames {
 public:
  static constexpr std::string_view kFirstSuffix = "qfnext";
  static constexpr int kAttempts = 32;

  TempNames(const FileSystemCalls& calls, TempNameSource& source, std::string_view name)
      : calls_(&calls), source_(&source) {
    constexpr std::size_t kAffixLength = 1 + 1 + 6;  // ".", "-" and the suffix
    prefix_ = "." + std::string(shorten_name(name, NAME_MAX - kAffixLength)) + "-";
  }

  // The name of attempt `attempt`, from 0.
  std::string name(int attempt) const {
    return prefix_ + (attempt == 0 ? std::string(kFirstSuffix) : source_->next(*calls_));
  }

 private:
  const FileSystemCalls* calls_;
  TempNameSource* source_;
  std::string prefix_;
};

// Takes the lock that marks a temporary file as in use; false when another
// holds it.
bool take_lock(const FileSystemCalls& calls, int fd) {
  int result;
  do {
    result = calls.flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Removes the entry `name` of `folder` if it is a temporary file left by a
// writer that is gone: a regular file whose lock is free. A writer holds
// the lock from before its file has the name until it is closed, whether
// it runs in this process or another, and the kernel lets go of it when
// the writer dies. The entry is opened without following a link or waiting
// for a FIFO, and removed only while its lock is held and the name still
// names the file locked. Returns whether it was removed.
bool remove_if_left_behind(const FileSystemCalls& calls, int folder, const std::string& name) {
  const UniqueFd fd = openat_retrying(
      folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, calls);
  struct stat locked {};
  if (!fd.valid() || calls.fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode) ||
      !take_lock(calls, fd.get())) {
    return false;
  }
  struct stat now {};
  if (calls.fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != locked.st_dev || now.st_ino != locked.st_ino) {
    return false;
  }
  return calls.unlinkat(folder, name.c_str(), 0) == 0;
}

// Tries the names of `names` in turn with `claim`, which fails with EEXIST
// when a name is taken; the first name, when taken by a file left behind,
// is cleared and tried again.
template <typename Claim>
std::expected<void, FileError> claim_a_name(const FileSystemCalls& calls, int folder,
                                            const TempNames& names, Claim claim) {
  FileError last = FileError::from_errno(EEXIST);
  for (int attempt = 0; attempt < TempNames::kAttempts; ++attempt) {
    const std::string name = names.name(attempt);
    auto claimed = claim(name);
    if (claimed) return {};
    last = claimed.error();
    if (last.os_error != EEXIST) break;
    if (attempt == 0 && remove_if_left_behind(calls, folder, name)) {
      claimed = claim(name);
      if (claimed) return {};
      last = claimed.error();
      if (last.os_error != EEXIST) break;
    }
  }
  return std::unexpected(std::move(last));
}

// Creates the file for the new content in `folder` with the permission
// bits `mode` (less the umask), locked: unnamed where the file system has
// unnamed files and `try_unnamed` asks for one, else under a name of
// `names`.
std::expected<NewFile, FileError> create_new_file(const FileSystemCalls& calls, int folder,
                                                  const TempNames& names, mode_t mode,
                                                  bool try_unnamed) {
  if (try_unnamed) {
    UniqueFd unnamed =
        openat_retrying(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode, calls);
    if (unnamed.valid()) {
      take_lock(calls, unnamed.get());  // a fresh file: nobody else has it
      return NewFile(calls, folder, std::move(unnamed), std::string());
    }
    // File systems without unnamed files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return std::unexpected(FileError::last());
    }
  }
  std::optional<NewFile> created;
  const StopSignalsHeld held;  // until the name is remembered for a stop
  auto made = claim_a_name(calls, folder, names, [&](const std::string& name)
                                                     -> std::expected<void, FileError> {
    UniqueFd fd = openat_retrying(folder, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode,
                                  calls);
    if (!fd.valid()) return std::unexpected(FileError::last());
    take_lock(calls, fd.get());
    created.emplace(calls, folder, std::move(fd), name);
    return {};
  });
  if (!made) return std::unexpected(made.error());
  return std::move(*created);
}

// Gives the new file the owner, group and permission bits of `wanted`, but
// never a set-user-ID, set-group-ID or sticky bit: the helper makes no file
// that runs with another's rights. Owner first: changing the owner may
// clear bits that the mode then puts back. Without the right to give the
// file away it stays ours, which is no reason to give up. When the file is
// the process's own, one look at the new file tells what still differs:
// its group comes from the folder when that is set-group-id, and its mode
// from the umask. A file of another user certainly needs its owner
// changed, so it is not looked at first.
std::expected<void, FileError> give_owner_and_mode(const FileSystemCalls& calls, int fd,
                                                   const FileRead& wanted) {
  const mode_t wanted_mode = wanted.mode & 0777;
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

// Makes the rename durable. A folder the walk could only open with O_PATH
// is opened for reading to be synced; some file systems cannot sync a
// directory and say so with EINVAL.
std::expected<void, FileError> sync_folder(const FileSystemCalls& calls, int folder) {
  auto synced = fsync_retrying(calls, folder);
  if (!synced && synced.error().os_error == EBADF) {
    UniqueFd readable =
        openat_retrying(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, calls);
    if (!readable.valid()) return std::unexpected(FileError::last());
    synced = fsync_retrying(calls, readable.get());
    if (synced || synced.error().os_error == EINVAL) return readable.close();
  }
  if (!synced && synced.error().os_error != EINVAL) return synced;
  return {};
}

// Puts the complete new file `file` of `folder` in the place of `name`:
// named first if it has no name yet, renamed over `name`, closed, and the
// folder synced.
std::expected<void, FileError> put_in_place(const FileSystemCalls& calls, int folder,
                                            const TempNames& temp_names, NewFile& file,
                                            const std::string& name) {
  if (!file.named()) {
    auto linked = claim_a_name(calls, folder, temp_names,
                               [&](const std::string& temp) { return file.link_as(temp); });
    if (!linked) return std::unexpected(linked.error());
  }
  if (auto renamed = file.rename_over(name); !renamed) return renamed;
  // The lock goes with the descriptor, once the name is gone.
  if (auto closed = file.fd().close(); !closed) return closed;
  return sync_folder(calls, folder);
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
  auto entry = open_parent_folder(path, calls);
  if (!entry) return std::unexpected(entry.error());
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer.
  auto opened = open_folder_entry(entry->folder.get(), entry->name, O_RDONLY | O_NONBLOCK, calls);
  if (!opened) return std::unexpected(opened.error());
  auto filled = read_regular_open_file_into(opened->fd.get(), buffer, max_size, calls);
  if (!filled) return std::unexpected(filled.error());
  const struct stat& info = *filled;
  return FileRead{.device = info.st_dev,
                  .inode = info.st_ino,
                  .mode = info.st_mode,
                  .owner = info.st_uid,
                  .group = info.st_gid,
                  .links = info.st_nlink,
                  .through_link = opened->through_link,
                  .folder = std::move(entry->folder),
                  .name = std::move(entry->name)};
}

std::expected<void, FileError> replace_file_content(const FileRead& read,
                                                    std::string_view content) {
  return replace_file_content(read, content, kRealFileSystemCalls,
                              TempNameSource::for_this_process());
}

std::expected<void, FileError> replace_file_content(const FileRead& read,
                                                    std::string_view content,
                                                    const FileSystemCalls& calls,
                                                    TempNameSource& names) {
  // A rename would swap a link for a plain file or split a hard link from
  // its other names.
  if (read.through_link || read.links > 1) return write_in_place(calls, read, content);

  if (auto writable = check_writable(calls, read); !writable) return writable;

  const int folder = read.folder.get();
  const TempNames temp_names(calls, names, read.name);
  // An unnamed file first. Without /proc and without the privilege to name
  // a file by its descriptor (a chroot, say) it cannot be given a name:
  // then the content goes once more into a file named from the start.
  for (const bool unnamed : {true, false}) {
    // Made with the old file's permission bits, which it gets before any
    // content in any case, the new file usually needs no fchmod: only a
    // umask or a folder's default ACL that takes bits away call for one.
    auto file = create_new_file(calls, folder, temp_names, read.mode & 0777, unnamed);
    if (!file) {
      // A folder we may not add to, holding a file we may write: the file
      // can still be rewritten, just not replaced.
      const int error_number = file.error().os_error;
      if (error_number == EACCES || error_number == EPERM) {
        return write_in_place(calls, read, content);
      }
      return std::unexpected(file.error());
    }

    if (auto owned = give_owner_and_mode(calls, file->fd().get(), read); !owned) return owned;
    if (auto written = write_all(file->fd().get(), content, calls); !written) return written;
    if (auto synced = fsync_retrying(calls, file->fd().get()); !synced) return synced;
    // Looked at last, just before the file is named and renamed: only the
    // file that was read is replaced.
    struct stat now {};
    if (calls.fstatat(folder, read.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::unexpected(changed_since_read());
      return std::unexpected(FileError::last());
    }
    if (!S_ISREG(now.st_mode) || !is_file_read(now, read)) {
      return std::unexpected(changed_since_read());
    }
    auto placed = put_in_place(calls, folder, temp_names, *file, read.name);
    if (!placed && !file->named() && placed.error().os_error == ENOENT) continue;
    return placed;
  }
  return std::unexpected(FileError::from_errno(ENOENT));
}

void remove_pending_temporary() noexcept {
  const int folder = g_pending.folder.exchange(-1, std::memory_order_seq_cst);
  if (folder < 0) return;
  struct stat held {};
  struct stat named {};
  if (::fstat(g_pending.fd, &held) == 0 &&
      ::fstatat(folder, g_pending.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::unlinkat(folder, g_pending.name, 0);
  }
}

sigset_t stop_signals() {
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  return stops;
}

void remove_temporaries_on_stop() {
  // SA_RESETHAND puts the default action back on entry, so the signal
  // raised again ends the process once the handler returns (it is held
  // back until then).
  struct sigaction stop {};
  stop.sa_handler = [](int signal_number) {
    const int saved_errno = errno;
    remove_pending_temporary();
    ::raise(signal_number);
    errno = saved_errno;
  };
  ::sigemptyset(&stop.sa_mask);
  stop.sa_flags = static_cast<int>(SA_RESETHAND);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
}

std::expected<void, FileError> write_whole_new_file(const std::string& path,
                                                    std::string_view content, mode_t mode,
                                                    const FileSystemCalls& calls,
                                                    TempNameSource& names) {
  auto entry = open_parent_folder(path, calls);
  if (!entry) return std::unexpected(entry.error());
  const int folder = entry->folder.get();
  const TempNames temp_names(calls, names, entry->name);
  auto file = create_new_file(calls, folder, temp_names, mode, /*try_unnamed=*/true);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all(file->fd().get(), content, calls); !written) return written;
  if (auto synced = fsync_retrying(calls, file->fd().get()); !synced) return synced;
  return put_in_place(calls, folder, temp_names, *file, entry->name);
}

}  // namespace qf
