#include "shared/src/fileio/replace_file.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/files.h"
#include "testing/forked.h"
#include "testing/temp_dir.h"

namespace qf {
namespace {

using test::folder_entries;
using test::read_file;


void write_file(const std::string& path, std::string_view content) {
  ASSERT_TRUE(test::write_file(path, content)) << path;
}

struct stat lstat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}


std::string describe_result(const std::expected<void, FileError>& result) {
  return result ? "ok" : result.error().describe();
}

// Reads the file as a rewrite does first, with the real calls (a fault plan
// counts the write-back's calls alone), then replaces its content.
std::expected<void, FileError> read_and_replace(
    const std::string& path, std::string_view content,
    const FileSystemCalls& calls = kRealFileSystemCalls,
    TempNameSource& names = TempNameSource::for_this_process()) {
  std::string buffer;
  const auto read = read_file_for_rewrite(path, buffer, SIZE_MAX);
  if (!read) return std::unexpected(FileError{0, "read: " + read.error().describe()});
  return replace_file_content(*read, content, calls, names);
}


// --- the fault-injecting calls table ------------------------------------
//
// Each fake call names itself (opens and syncs by what they open or sync),
// counts its occurrences, and fails as planned; every other occurrence is
// the real call.

enum class Call {
  Read,
  Fstatat,      // the look at the name before the rename
  Access,       // faccessat
  Open,         // an entry: the probe, the open for writing in place, a leftover
  CreateTemp,   // O_TMPFILE: the unnamed file
  CreateNamed,  // O_EXCL: a named temporary file
  OpenFolder,   // O_DIRECTORY: a folder opened again for its sync
  Close,
  Write,
  Fsync,
  FsyncFolder,
  Rename,
  Unlink,
  Link,
  Flock,
  Fstat,
  Fchown,
  Fchmod,
  Fallocate,
  Ftruncate,
  Getrlimit,
  Getrandom,
  StartedAs,  // started_as_uid, no system call
  EffectiveUid,
  kCount,
};

const char* call_name(Call call) {
  static constexpr const char* kNames[] = {
      "read", "fstatat", "faccessat", "open", "open temp", "create named", "open folder",
      "close", "write", "fsync", "fsync folder", "rename", "unlink", "link", "flock", "fstat",
      "fchown", "fchmod",
      "fallocate", "ftruncate", "getrlimit", "getrandom", "started_as_uid",
      "geteuid"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Call::kCount));
  return kNames[static_cast<int>(call)];
}

// Besides an errno, a fault may be one of these.
constexpr int kTakesNothing = -1;  // write: returns 0
constexpr int kTakesOneByte = -2;  // write: writes one byte
constexpr int kLimit16Bytes = -3;  // getrlimit: a file size limit of 16 bytes
constexpr int kAnotherUser = -4;   // started_as_uid, effective_uid: another user
constexpr int kEvery = 1 << 20;    // Fault::times: every occurrence from `first` on

struct Fault {
  Call call;
  int error;      // errno, or one of the k... above
  int first = 1;  // the first occurrence that fails, counted from 1
  int times = 1;  // how many occurrences fail from there
};

// What one test plans and what the fake calls saw.
struct FaultPlan {
  std::vector<Fault> faults;
  std::vector<int> hits;  // per fault, how often it struck
  int seen[static_cast<int>(Call::kCount)] = {};
  std::vector<Call> sequence;            // every call but StartedAs, in order
  std::vector<std::string> temp_names;   // every temporary name tried
  // Run once, just before the first occurrence of `act_at` (for a link,
  // with `act_after`, just after it): a change of the file system, or a
  // signal, in the middle of a write-back.
  Call act_at = Call::kCount;
  bool act_after = false;
  std::function<void()> action;

  // Counts this occurrence of `call` and returns the fault that strikes
  // it, or nullptr.
  const Fault* strike(Call call) {
    if (call != Call::StartedAs) sequence.push_back(call);
    const int occurrence = ++seen[static_cast<int>(call)];
    if (call == act_at && !act_after && action) std::exchange(action, nullptr)();
    hits.resize(faults.size());
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const Fault& fault = faults[i];
      if (fault.call == call && occurrence >= fault.first &&
          occurrence < fault.first + fault.times) {
        ++hits[i];
        return &fault;
      }
    }
    return nullptr;
  }
  int count(Call call) const { return seen[static_cast<int>(call)]; }
};

FaultPlan* g_plan = nullptr;

// Makes `plan` the one the fake calls follow while it lives.
class ActivePlan {
 public:
  explicit ActivePlan(FaultPlan& plan) { g_plan = &plan; }
  ~ActivePlan() { g_plan = nullptr; }
  // Stands for one global setting; a copy would reset it twice.
  ActivePlan(const ActivePlan&) = delete;
  ActivePlan& operator=(const ActivePlan&) = delete;
};

// Fails with `fault`'s errno: returns -1.
int fail_with(const Fault& fault) {
  errno = fault.error;
  return -1;
}

const FileSystemCalls& real = kRealFileSystemCalls;

// What an open of `flags` is for.
Call open_kind(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return Call::CreateTemp;
  if (flags & O_EXCL) return Call::CreateNamed;
  if (flags & O_DIRECTORY) return Call::OpenFolder;
  return Call::Open;
}

constinit const FileSystemCalls kFaultCalls = {
    .open = [](const char* path, int flags, mode_t mode) { return real.open(path, flags, mode); },
    // Linux closes the descriptor even when close fails.
    .close =
        [](int fd) {
          const Fault* fault = g_plan->strike(Call::Close);
          const int result = real.close(fd);
          return fault ? fail_with(*fault) : result;
        },
    .read =
        [](int fd, void* bytes, std::size_t size) -> ssize_t {
          if (const Fault* fault = g_plan->strike(Call::Read)) return fail_with(*fault);
          return real.read(fd, bytes, size);
        },
    .write =
        [](int fd, const void* bytes, std::size_t size) -> ssize_t {
          const Fault* fault = g_plan->strike(Call::Write);
          if (fault == nullptr) return real.write(fd, bytes, size);
          if (fault->error == kTakesNothing) return 0;
          if (fault->error == kTakesOneByte) {
            return real.write(fd, bytes, std::min<std::size_t>(size, 1));
          }
          return fail_with(*fault);
        },
    .fsync =
        [](int fd) {
          struct stat info {};
          const bool folder = real.fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
          if (const Fault* fault = g_plan->strike(folder ? Call::FsyncFolder : Call::Fsync)) {
            return fail_with(*fault);
          }
          return real.fsync(fd);
        },
    .stat = [](const char* path, struct stat* info) { return real.stat(path, info); },
    .fstat =
        [](int fd, struct stat* info) {
          if (const Fault* fault = g_plan->strike(Call::Fstat)) return fail_with(*fault);
          return real.fstat(fd, info);
        },
    .readlinkat = [](int dir_fd, const char* path, char* text,
                     std::size_t size) { return real.readlinkat(dir_fd, path, text, size); },
    .faccessat =
        [](int dir_fd, const char* path, int mode, int flags) {
          if (const Fault* fault = g_plan->strike(Call::Access)) return fail_with(*fault);
          return real.faccessat(dir_fd, path, mode, flags);
        },
    .fchown =
        [](int fd, uid_t owner, gid_t group) {
          if (const Fault* fault = g_plan->strike(Call::Fchown)) return fail_with(*fault);
          return real.fchown(fd, owner, group);
        },
    .fchmod =
        [](int fd, mode_t mode) {
          if (const Fault* fault = g_plan->strike(Call::Fchmod)) return fail_with(*fault);
          return real.fchmod(fd, mode);
        },
    .fallocate =
        [](int fd, int mode, off_t offset, off_t length) {
          if (const Fault* fault = g_plan->strike(Call::Fallocate)) return fail_with(*fault);
          return real.fallocate(fd, mode, offset, length);
        },
    .ftruncate =
        [](int fd, off_t length) {
          if (const Fault* fault = g_plan->strike(Call::Ftruncate)) return fail_with(*fault);
          return real.ftruncate(fd, length);
        },
    .getrlimit =
        [](int resource, struct rlimit* limit) {
          const Fault* fault = g_plan->strike(Call::Getrlimit);
          if (fault == nullptr) return real.getrlimit(resource, limit);
          if (fault->error != kLimit16Bytes) return fail_with(*fault);
          *limit = rlimit{16, 16};
          return 0;
        },
    .getrandom =
        [](void* bytes, std::size_t size, unsigned flags) -> ssize_t {
          if (const Fault* fault = g_plan->strike(Call::Getrandom)) return fail_with(*fault);
          return real.getrandom(bytes, size, flags);
        },
    .started_as_uid =
        [] {
          const uid_t uid = real.started_as_uid();
          return g_plan->strike(Call::StartedAs) ? uid + 1 : uid;
        },
    .effective_uid =
        [] {
          const uid_t uid = real.effective_uid();
          return g_plan->strike(Call::EffectiveUid) ? uid + 1 : uid;
        },
    .openat =
        [](int dir_fd, const char* path, int flags, mode_t mode) {
          // The walk's steps (O_PATH) are not counted: they belong to the read.
          if (flags & O_PATH) return real.openat(dir_fd, path, flags, mode);
          const Call call = open_kind(flags);
          if (call == Call::CreateNamed) g_plan->temp_names.push_back(path);
          if (const Fault* fault = g_plan->strike(call)) return fail_with(*fault);
          return real.openat(dir_fd, path, flags, mode);
        },
    .openat2 = [](int dir_fd, const char* path, const struct open_how* how,
                  std::size_t size) { return real.openat2(dir_fd, path, how, size); },
    .fstatat =
        [](int dir_fd, const char* path, struct stat* info, int flags) {
          if (const Fault* fault = g_plan->strike(Call::Fstatat)) return fail_with(*fault);
          return real.fstatat(dir_fd, path, info, flags);
        },
    .renameat =
        [](int from_dir, const char* from, int to_dir, const char* to) {
          if (const Fault* fault = g_plan->strike(Call::Rename)) return fail_with(*fault);
          return real.renameat(from_dir, from, to_dir, to);
        },
    .unlinkat =
        [](int dir_fd, const char* path, int flags) {
          if (const Fault* fault = g_plan->strike(Call::Unlink)) return fail_with(*fault);
          return real.unlinkat(dir_fd, path, flags);
        },
    .linkat =
        [](int from_dir, const char* from, int to_dir, const char* to, int flags) {
          // The second way of naming the same file tries the same name.
          if ((flags & AT_EMPTY_PATH) == 0) g_plan->temp_names.push_back(to);
          if (const Fault* fault = g_plan->strike(Call::Link)) return fail_with(*fault);
          const int result = real.linkat(from_dir, from, to_dir, to, flags);
          if (g_plan->act_at == Call::Link && g_plan->act_after && g_plan->action) {
            std::exchange(g_plan->action, nullptr)();
          }
          return result;
        },
    .flock =
        [](int fd, int operation) {
          if (const Fault* fault = g_plan->strike(Call::Flock)) return fail_with(*fault);
          return real.flock(fd, operation);
        },
};

// True when `text` ends inside a UTF-8 character: its last lead byte
// announces more bytes than follow it.
bool ends_inside_utf8_character(std::string_view text) {
  std::size_t lead = text.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[--lead]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return text.size() - lead < length;
  }
  return false;
}

// --- the table of failures ----------------------------------------------

// The files a case starts from.
enum class Layout {
  Plain,       // "msg.qf", mode 0640: replaced by rename
  HardLinked,  // "a.qf" with a second name "b.qf": rewritten in place
  LongName,    // a 255-byte name of three-byte characters
};

// What the file holds afterwards.
enum class After {
  Old,         // exactly the old content
  New,         // exactly the new content
  NewOverOld,  // in place, not cut to length: the new content, then the old one's tail
};

const std::string kOld = "Old: header\r\n\r\nthe old body, longer than the new one\r\n";
const std::string kNew = "New: header\r\n\r\nbody\r\n";

TEST(ReplaceFileContent, EachFailingCallEndsAsPlanned) {
  struct Case {
    const char* label;
    Layout layout;
    std::vector<Fault> faults;
    const char* result;  // "ok" or the describe() text, for every call
    After after;
    bool same_inode;  // the path still names the old file
    int temp_names;   // distinct temporary names tried, over all calls
    int calls = 1;    // rewrites in a row, with the same name source
    bool needs_root = false;  // naming an unnamed file by its descriptor takes a privilege
  };
  const Case kCases[] = {
      // By rename: the file is untouched by every failure before it.
      {"nothing fails", Layout::Plain, {}, "ok", After::New, false, 1},
      {"write: disk full", Layout::Plain, {{Call::Write, ENOSPC}},
       "No space left on device (os error 28)", After::Old, true, 0},
      {"write: over the size limit", Layout::Plain, {{Call::Write, EFBIG}},
       "File too large (os error 27)", After::Old, true, 0},
      {"write: interrupted, then repeated", Layout::Plain, {{Call::Write, EINTR}}, "ok",
       After::New, false, 1},
      {"write: one byte at a time is continued", Layout::Plain,
       {{Call::Write, kTakesOneByte, 1, kEvery}}, "ok", After::New, false, 1},
      {"write: takes no byte", Layout::Plain, {{Call::Write, kTakesNothing}},
       "failed to write whole buffer", After::Old, true, 0},
      {"file may not be written", Layout::Plain, {{Call::Access, EACCES}},
       "Permission denied (os error 13)", After::Old, true, 0},
      {"file on a read-only mount", Layout::Plain, {{Call::Access, EROFS}},
       "Read-only file system (os error 30)", After::Old, true, 0},
      {"no faccessat2 (ENOSYS): the open decides", Layout::Plain, {{Call::Access, ENOSYS}},
       "ok", After::New, false, 1},
      {"faccessat2 refused (EPERM): the open decides", Layout::Plain, {{Call::Access, EPERM}},
       "ok", After::New, false, 1},
      {"no faccessat2, and the open is refused", Layout::Plain,
       {{Call::Access, ENOSYS}, {Call::Open, EACCES}}, "Permission denied (os error 13)",
       After::Old, true, 0},
      {"temporary: folder not writable, so in place", Layout::Plain,
       {{Call::CreateTemp, EACCES}}, "ok", After::New, true, 0},
      {"temporary: not permitted, so in place", Layout::Plain, {{Call::CreateTemp, EPERM}},
       "ok", After::New, true, 0},
      {"temporary: interrupted, made again", Layout::Plain, {{Call::CreateTemp, EINTR}}, "ok",
       After::New, false, 1},
      {"temporary: disk full", Layout::Plain, {{Call::CreateTemp, ENOSPC}},
       "No space left on device (os error 28)", After::Old, true, 0},
      {"name taken, a new one tried", Layout::Plain, {{Call::Link, EEXIST}}, "ok", After::New,
       false, 2},
      {"every name taken", Layout::Plain, {{Call::Link, EEXIST, 1, kEvery}},
       "File exists (os error 17)", After::Old, true, 32},
      {"no /proc: named by its descriptor", Layout::Plain, {{Call::Link, ENOENT}}, "ok",
       After::New, false, 1, 1, true},
      {"no /proc and no right to name it by its descriptor: a named temporary instead",
       Layout::Plain, {{Call::Link, ENOENT, 1, 2}}, "ok", After::New, false, 1},
      {"getrandom fails: names still differ", Layout::Plain,
       {{Call::Getrandom, ENOSYS}, {Call::Link, EEXIST, 1}, {Call::Link, EEXIST, 3},
        {Call::Link, EEXIST, 5}},
       "ok", After::New, false, 4, 3},
      // File systems without unnamed files: a named temporary from the
      // start, the same rules otherwise.
      {"no unnamed files (EOPNOTSUPP): a named temporary", Layout::Plain,
       {{Call::CreateTemp, EOPNOTSUPP}}, "ok", After::New, false, 1},
      {"no unnamed files (EISDIR): a named temporary", Layout::Plain,
       {{Call::CreateTemp, EISDIR}}, "ok", After::New, false, 1},
      {"no unnamed files (EINVAL): a named temporary", Layout::Plain,
       {{Call::CreateTemp, EINVAL}}, "ok", After::New, false, 1},
      {"named temporary: name taken, a new one tried", Layout::Plain,
       {{Call::CreateTemp, EOPNOTSUPP}, {Call::CreateNamed, EEXIST}}, "ok", After::New, false,
       2},
      {"named temporary: folder not writable, so in place", Layout::Plain,
       {{Call::CreateTemp, EOPNOTSUPP}, {Call::CreateNamed, EACCES}}, "ok", After::New, true,
       1},
      {"named temporary: write fails, removed", Layout::Plain,
       {{Call::CreateTemp, EOPNOTSUPP}, {Call::Write, EIO}}, "Input/output error (os error 5)",
       After::Old, true, 1},
      {"named temporary: rename fails, removed", Layout::Plain,
       {{Call::CreateTemp, EOPNOTSUPP}, {Call::Rename, EIO}}, "Input/output error (os error 5)",
       After::Old, true, 1},
      {"fchown fails: ignored", Layout::Plain,
       {{Call::StartedAs, kAnotherUser}, {Call::Fchown, EPERM}}, "ok", After::New, false, 1},
      {"fchmod fails", Layout::Plain, {{Call::Fchmod, EPERM}},
       "Operation not permitted (os error 1)", After::Old, true, 0},
      {"new file cannot be looked at: its mode is set all the same", Layout::Plain,
       {{Call::Fstat, EIO}, {Call::Fchmod, EPERM}}, "Operation not permitted (os error 1)",
       After::Old, true, 0},
      {"fsync of the file fails", Layout::Plain, {{Call::Fsync, EIO}},
       "Input/output error (os error 5)", After::Old, true, 0},
      {"fsync of the file interrupted, then repeated", Layout::Plain, {{Call::Fsync, EINTR}},
       "ok", After::New, false, 1},
      {"rename fails: the name is removed", Layout::Plain, {{Call::Rename, EIO}},
       "Input/output error (os error 5)", After::Old, true, 1},
      {"the look before the rename fails", Layout::Plain, {{Call::Fstatat, EIO}},
       "Input/output error (os error 5)", After::Old, true, 0},
      // After the rename the new content is in place; a failed close or
      // folder sync is still reported.
      {"close of the new file fails", Layout::Plain, {{Call::Close, EIO}},
       "Input/output error (os error 5)", After::New, false, 1},
      {"fsync of the folder fails", Layout::Plain, {{Call::FsyncFolder, EIO}},
       "Input/output error (os error 5)", After::New, false, 1},
      {"fsync of the folder not supported (EINVAL): ignored", Layout::Plain,
       {{Call::FsyncFolder, EINVAL}}, "ok", After::New, false, 1},
      {"folder walked with O_PATH: opened again for its sync", Layout::Plain,
       {{Call::FsyncFolder, EBADF}}, "ok", After::New, false, 1},
      {"folder walked with O_PATH, and it may not be read", Layout::Plain,
       {{Call::FsyncFolder, EBADF}, {Call::OpenFolder, EACCES}},
       "Permission denied (os error 13)", After::New, false, 1},
      {"long multi-byte name: temporary name shortened whole characters", Layout::LongName, {},
       "ok", After::New, false, 1},

      // In place: room is secured before the old content is given up.
      {"in place: nothing fails", Layout::HardLinked, {}, "ok", After::New, true, 0},
      {"in place: fallocate, disk full", Layout::HardLinked, {{Call::Fallocate, ENOSPC}},
       "No space left on device (os error 28)", After::Old, true, 0},
      {"in place: fallocate, quota exceeded", Layout::HardLinked, {{Call::Fallocate, EDQUOT}},
       "Disk quota exceeded (os error 122)", After::Old, true, 0},
      {"in place: fallocate not supported, left to the write", Layout::HardLinked,
       {{Call::Fallocate, EOPNOTSUPP}}, "ok", After::New, true, 0},
      {"in place: over the size limit", Layout::HardLinked, {{Call::Getrlimit, kLimit16Bytes}},
       "File too large (os error 27)", After::Old, true, 0},
      {"in place: write fails", Layout::HardLinked, {{Call::Write, EIO}},
       "Input/output error (os error 5)", After::Old, true, 0},
      {"in place: ftruncate fails", Layout::HardLinked, {{Call::Ftruncate, EIO}},
       "Input/output error (os error 5)", After::NewOverOld, true, 0},
      {"in place: fsync fails", Layout::HardLinked, {{Call::Fsync, EIO}},
       "Input/output error (os error 5)", After::New, true, 0},
  };
  // A umask that takes the group's bits away: every new file needs its
  // mode set, so the rows for fchmod have a call to fail.
  const mode_t mask = ::umask(077);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !test::running_as_root()) continue;
    test::TempDir dir;
    std::string name = "msg.qf";
    std::vector<std::string> entries = {name};
    if (c.layout == Layout::HardLinked) {
      name = "a.qf";
      entries = {"a.qf", "b.qf"};
    } else if (c.layout == Layout::LongName) {
      name.clear();
      for (int i = 0; i < NAME_MAX / 3; ++i) name += "\u20ac";  // "€", three bytes
      entries = {name};
    }
    const std::string path = dir / name;
    write_file(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (c.layout == Layout::HardLinked) {
      ASSERT_EQ(::link(path.c_str(), (dir / "b.qf").c_str()), 0);
    }
    const ino_t inode = lstat_of(path).st_ino;
    // Held open to the end: a replaced file's inode is freed, and a later
    // temporary file (of this row or of anything else on the machine) may
    // be given its number, which would make a replaced file look kept.
    const UniqueFd old_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(old_file.valid());

    FaultPlan plan;
    plan.faults = c.faults;
    ActivePlan active(plan);
    TempNameSource names;
    for (int call = 0; call < c.calls; ++call) {
      EXPECT_EQ(describe_result(read_and_replace(path, kNew, kFaultCalls, names)), c.result);
    }

    const std::string expected = c.after == After::Old   ? kOld
                                 : c.after == After::New ? kNew
                                                         : kNew + kOld.substr(kNew.size());
    EXPECT_EQ(read_file(path), expected);
    if (c.layout == Layout::HardLinked) {
      EXPECT_EQ(read_file(dir / "b.qf"), expected);
    }
    EXPECT_EQ(lstat_of(path).st_ino == inode, c.same_inode);
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0640u);
    EXPECT_EQ(folder_entries(dir.path()), entries);
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_TRUE(i < plan.hits.size() && plan.hits[i] > 0)
          << call_name(c.faults[i].call) << " never failed";
    }
    // One seed per name source, however many files.
    EXPECT_LE(plan.count(Call::Getrandom), 1);

    const std::set<std::string> distinct(plan.temp_names.begin(), plan.temp_names.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(c.temp_names));
    for (const std::string& temp_name : distinct) {
      SCOPED_TRACE(temp_name);
      ASSERT_LE(temp_name.size(), static_cast<std::size_t>(NAME_MAX));
      ASSERT_GE(temp_name.size(), 9u);
      EXPECT_EQ(temp_name[0], '.');
      EXPECT_EQ(temp_name[temp_name.size() - 7], '-');
      for (const char character : temp_name.substr(temp_name.size() - 6)) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(character))) << character;
      }
      // The name whole where it fits, else the whole three-byte characters
      // that fit.
      const std::string kept = temp_name.substr(1, temp_name.size() - 8);
      const std::size_t room = NAME_MAX - 8;
      EXPECT_EQ(kept, name.size() <= room ? name : name.substr(0, room / 3 * 3));
      EXPECT_FALSE(ends_inside_utf8_character(kept));
    }
  }
  ::umask(mask);
}

// One rewrite pays once for each thing it needs to know or do, and a
// rewrite that finds its first temporary name free draws no random seed.
// The new file never keeps a set-user-ID, set-group-ID or sticky bit.
TEST(ReplaceFileContent, OneRewriteMakesOnlyTheCallsItNeeds) {
  const std::vector<Call> kHead = {Call::Access, Call::CreateTemp, Call::Flock};
  const std::vector<Call> kTail = {Call::Write, Call::Fsync, Call::Fstatat,    Call::Link,
                                   Call::Rename, Call::Close, Call::FsyncFolder};
  struct Case {
    const char* label;
    mode_t mode;
    mode_t umask_bits;
    std::vector<Fault> faults;
    std::vector<Call> middle;  // between creating the temporary and writing it
    mode_t mode_after;
  };
  const Case kCases[] = {
      {"own file, made with its mode: nothing to change", 0644, 022, {}, {Call::Fstat}, 0644},
      {"own file, the umask takes bits away: only the mode", 0644, 077, {},
       {Call::Fstat, Call::Fchmod}, 0644},
      {"own file, set-group-id: made without it, nothing to change", 02640, 022, {},
       {Call::Fstat}, 0640},
      {"own file, set-user-id and sticky, the umask takes bits away: the mode without them",
       05750, 077, {}, {Call::Fstat, Call::Fchmod}, 0750},
      {"another user's file: owner and mode, without a look", 0600, 022,
       {{Call::StartedAs, kAnotherUser, 1, kEvery}}, {Call::Fchown, Call::Fchmod}, 0600},
  };
  const mode_t mask = ::umask(022);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ::umask(c.umask_bits);
    test::TempDir dir;
    const std::string path = dir / "msg.qf";
    write_file(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

    FaultPlan plan;
    plan.faults = c.faults;
    ActivePlan active(plan);
    TempNameSource names;
    std::vector<Call> expected;
    for (int rewrite = 0; rewrite < 2; ++rewrite) {
      expected.insert(expected.end(), kHead.begin(), kHead.end());
      expected.insert(expected.end(), c.middle.begin(), c.middle.end());
      expected.insert(expected.end(), kTail.begin(), kTail.end());
    }

    EXPECT_EQ(describe_result(read_and_replace(path, kNew, kFaultCalls, names)), "ok");
    EXPECT_EQ(describe_result(read_and_replace(path, kOld, kFaultCalls, names)), "ok");

    std::vector<std::string> seen;
    std::vector<std::string> wanted;
    for (const Call call : plan.sequence) seen.push_back(call_name(call));
    for (const Call call : expected) wanted.push_back(call_name(call));
    EXPECT_EQ(seen, wanted);
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(lstat_of(path).st_mode & 07777, c.mode_after);
  }
  ::umask(mask);
}

TEST(TempNameSource, NamesDifferBetweenCallsSourcesAndProcesses) {
  for (const bool random_source_works : {true, false}) {
    SCOPED_TRACE(random_source_works ? "getrandom works" : "getrandom fails");
    FaultPlan plan;
    if (!random_source_works) plan.faults = {{Call::Getrandom, ENOSYS, 1, kEvery}};
    ActivePlan active(plan);
    auto four_names = [](TempNameSource& source) {
      std::string names;
      for (int i = 0; i < 4; ++i) names += source.next(kFaultCalls) + " ";
      return names;
    };

    TempNameSource& process_source = TempNameSource::for_this_process();
    process_source.forget_seed();  // drawn anew, through the fake calls
    std::string all = four_names(process_source);
    // A forked child must not make the names its parent makes next.
    all += test::run_in_forked_child([&] { return four_names(process_source); });
    all += four_names(process_source);
    TempNameSource other;
    all += four_names(other);
    process_source.forget_seed();  // the real calls draw their own later

    std::vector<std::string> names;
    for (std::size_t start = 0, space; (space = all.find(' ', start)) != std::string::npos;
         start = space + 1) {
      names.push_back(all.substr(start, space - start));
    }
    ASSERT_EQ(names.size(), 16u) << all;
    for (const std::string& name : names) EXPECT_EQ(name.size(), 6u) << name;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << all;
    // One draw for each of the parent's two sources.
    EXPECT_EQ(plan.count(Call::Getrandom), 2);
  }
}

// --- on the real file system --------------------------------------------

TEST(ReplaceFileContent, KeepsOwnerAndPermissionBitsAndLeavesNoTemporaryFile) {
  REQUIRE_ROOT();
  const mode_t kModes[] = {0640, 0600, 02750, 04711};  // set-id bits are not kept
  for (const mode_t mode : kModes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    test::TempDir dir;
    const std::string path = dir / "msg0001.qf";
    write_file(path, "Old: header\r\n\r\nold body that is longer than the new one\r\n");
    // Owner before mode: chown clears the set-id bits.
    ASSERT_EQ(::chown(path.c_str(), test::kNobody, test::kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);

    const auto result = read_and_replace(path, "New: header\r\n\r\nbody");
    ASSERT_TRUE(result.has_value()) << result.error().describe();

    EXPECT_EQ(read_file(path), "New: header\r\n\r\nbody");
    const struct stat info = lstat_of(path);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, mode & 0777);
    EXPECT_EQ(info.st_uid, test::kNobody);
    EXPECT_EQ(info.st_gid, test::kNobody);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"msg0001.qf"});
  }
}

// A folder that hands its group to new files: the new file is given the
// file's own group back, whichever way the owner is settled. Own files of
// root and of an unprivileged user, whose groups differ from the folder's.
TEST(ReplaceFileContent, SetGroupIdFolderDoesNotChangeTheGroup) {
  REQUIRE_ROOT();
  constexpr gid_t kFolderGroup = 12345;
  for (const uid_t writer : {uid_t{0}, test::kNobody}) {
    SCOPED_TRACE("writer " + std::to_string(writer));
    test::TempDir dir("qf-sgid", test::TempDir::Reach::Everyone);
    const std::string queue_dir = dir / "queue";
    ASSERT_EQ(::mkdir(queue_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(queue_dir.c_str(), writer, kFolderGroup), 0);
    ASSERT_EQ(::chmod(queue_dir.c_str(), 02775), 0);
    const std::string path = queue_dir + "/msg.qf";
    write_file(path, kOld);
    ASSERT_EQ(::chown(path.c_str(), writer, writer), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    const std::string result = test::run_in_forked_child([&] {
      if (writer != 0 && !test::drop_privileges_to(test::kNobody)) return std::string("could not drop privileges");
      return describe_result(read_and_replace(path, kNew));
    });

    EXPECT_EQ(result, "ok");
    EXPECT_EQ(read_file(path), kNew);
    const struct stat info = lstat_of(path);
    EXPECT_EQ(info.st_uid, writer);
    EXPECT_EQ(info.st_gid, writer);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_entries(queue_dir), std::vector<std::string>{"msg.qf"});
  }
}

TEST(ReplaceFileContent, FailedWriteLeavesTheFileAsItWas) {
  test::TempDir dir;
  const std::string path = dir / "msg.qf";
  const std::string original = "Subject: original\r\n\r\n" + std::string(100, 'o');
  write_file(path, original);

  // The new content cannot be written past the file size limit, so the
  // write fails after a short write.
  const std::string description = test::run_in_forked_child([&] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    ::signal(SIGXFSZ, SIG_IGN);
    return describe_result(read_and_replace(path, std::string(4096, 'n')));
  });

  EXPECT_EQ(description, "File too large (os error 27)");
  EXPECT_TRUE(read_file(path) == original);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"msg.qf"});
}

// In place (here: a hard-linked file) there is no second copy, so a write
// that cannot succeed must be refused before the old content is cut.
TEST(ReplaceFileContent, InPlaceWriteOverTheSizeLimitLeavesTheFileAsItWas) {
  test::TempDir dir;
  const std::string original = "Subject: original\r\n\r\n" + std::string(100, 'o');
  write_file(dir / "a.qf", original);
  ASSERT_EQ(::link((dir / "a.qf").c_str(), (dir / "b.qf").c_str()), 0);

  const std::string description = test::run_in_forked_child([&] {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    ::signal(SIGXFSZ, SIG_IGN);
    return describe_result(read_and_replace(dir / "a.qf", std::string(4096, 'n')));
  });

  EXPECT_EQ(description, "File too large (os error 27)");
  EXPECT_TRUE(read_file(dir / "a.qf") == original);
  EXPECT_TRUE(read_file(dir / "b.qf") == original);
}

TEST(ReplaceFileContent, SymbolicLinkStaysALink) {
  test::TempDir dir;
  write_file(dir / "real.qf", "old");
  ASSERT_EQ(::symlink("real.qf", (dir / "link.qf").c_str()), 0);

  const auto result = read_and_replace(dir / "link.qf", "new content");
  ASSERT_TRUE(result.has_value()) << result.error().describe();

  EXPECT_TRUE(S_ISLNK(lstat_of(dir / "link.qf").st_mode));
  EXPECT_EQ(read_file(dir / "real.qf"), "new content");
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"link.qf", "real.qf"}));
}

TEST(ReplaceFileContent, HardLinksKeepSharingTheFile) {
  test::TempDir dir;
  write_file(dir / "a.qf", "old content");
  ASSERT_EQ(::link((dir / "a.qf").c_str(), (dir / "b.qf").c_str()), 0);
  const ino_t inode = lstat_of(dir / "a.qf").st_ino;

  const auto result = read_and_replace(dir / "a.qf", "new");
  ASSERT_TRUE(result.has_value()) << result.error().describe();

  EXPECT_EQ(read_file(dir / "a.qf"), "new");
  EXPECT_EQ(read_file(dir / "b.qf"), "new");
  EXPECT_EQ(lstat_of(dir / "a.qf").st_ino, inode);
  EXPECT_EQ(lstat_of(dir / "b.qf").st_ino, inode);
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"a.qf", "b.qf"}));
}

// --- hostile queue entries ---------------------------------------------

// What an entry of a folder is, for comparing a folder before and after: a
// file by its bytes, anything else by its kind, a link by its target.
std::string describe_entry(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "(missing)";
  if (S_ISLNK(info.st_mode)) return "-> " + std::filesystem::read_symlink(path).string();
  if (S_ISFIFO(info.st_mode)) {
    // Opened without waiting for a writer; FIONREAD counts without taking.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int waiting = -1;
    if (fd.valid()) ::ioctl(fd.get(), FIONREAD, &waiting);
    return "(fifo holding " + std::to_string(waiting) + " bytes)";
  }
  if (S_ISDIR(info.st_mode)) return "(folder)";
  return read_file(path);
}

std::map<std::string, std::string> folder_state(const test::TempDir& dir) {
  std::map<std::string, std::string> state;
  for (const std::string& name : folder_entries(dir.path())) state[name] = describe_entry(dir / name);
  return state;
}

// Where a hostile case plays: the folder, and the plan of the calls the
// read and the write-back go through.
struct Stage {
  const test::TempDir& dir;
  FaultPlan& plan;
  UniqueFd& held;  // a descriptor kept open while the case runs

  // A FIFO at `name` with `bytes` waiting in it, its other end held open
  // as by a process that feeds it.
  void fed_fifo(std::string_view name, std::string_view bytes) const {
    std::filesystem::remove(dir / name);
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    held = UniqueFd(::open((dir / name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(write_all(held.get(), bytes));
  }

  void link(std::string_view target, std::string_view name) const {
    std::filesystem::remove(dir / name);
    ASSERT_EQ(::symlink(std::string(target).c_str(), (dir / name).c_str()), 0);
  }
  // A link that belongs to someone else: root gives it away; an ordinary
  // user cannot, so the calls tell it that it runs as another user.
  void link_of_another_user(std::string_view target, std::string_view name) const {
    link(target, name);
    if (test::running_as_root()) {
      ASSERT_EQ(::lchown((dir / name).c_str(), test::kNobody, test::kNobody), 0);
    } else {
      plan.faults.push_back({Call::EffectiveUid, kAnotherUser, 1, kEvery});
    }
  }
  // Puts another file at `name`, as a rename does.
  void replace(std::string_view name, std::string_view content) const {
    write_file(dir / ".new", content);
    ASSERT_EQ(::rename((dir / ".new").c_str(), (dir / name).c_str()), 0);
  }
};

std::string describe_read(const std::expected<FileRead, FileError>& read) {
  return read ? "ok" : read.error().describe();
}

// `text` with "%U" standing for the owner of a link of another user: uid
// 65534 as root, else the test's own user, whom the fake calls then take
// for another.
std::string with_link_owner(std::string_view text) {
  return test::replace_all(std::string(text), "%U",
                           std::to_string(test::running_as_root() ? test::kNobody : ::getuid()));
}

// Every hostile entry is refused or left alone, and nothing outside the
// file that was read is written or created: "m.qf" is the entry the
// rewrite is asked for, "secret" a file it must never write. Each case
// builds the entry, may change it between the read and the write-back, and
// names the folder it must leave.
TEST(ReadAndReplace, HostileEntriesAreRefusedAndNothingElseIsWritten) {
  const std::string kSecret = "root-only secret\n";
  const std::string kOther = "the mail server's new file\n";
  constexpr std::size_t kNoLimit = SIZE_MAX;
  struct Case {
    const char* label;
    std::function<void(const Stage&)> arrange;
    std::function<void(const Stage&)> between;  // after the read, before the write-back
    std::size_t max_size;
    const char* read_result;   // "ok" or the description; %U: the link's owner
    const char* write_result;  // when the read succeeded
    std::map<std::string, std::string> after;  // the whole folder
  };
  const Case kCases[] = {
      {"plain file: read and replaced", [](const Stage&) {}, nullptr, kNoLimit, "ok", "ok",
       {{"m.qf", kNew}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"own link: followed, the target rewritten in place",
       [](const Stage& s) { s.link("mine.qf", "m.qf"); }, nullptr, kNoLimit, "ok", "ok",
       {{"m.qf", "-> mine.qf"}, {"mine.qf", kNew}, {"secret", kSecret}}},
      {"own links in a chain: followed", [](const Stage& s) {
         s.link("mine.qf", "second.qf");
         s.link("second.qf", "m.qf");
       }, nullptr, kNoLimit, "ok", "ok",
       {{"m.qf", "-> second.qf"}, {"second.qf", "-> mine.qf"}, {"mine.qf", kNew},
        {"secret", kSecret}}},

      // Planted before the read.
      {"another user's link to a secret: not followed",
       [](const Stage& s) { s.link_of_another_user("secret", "m.qf"); }, nullptr, kNoLimit,
       "symbolic link owned by another user (uid %U), not followed", "",
       {{"m.qf", "-> secret"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"own link to /dev/zero: refused unread", [](const Stage& s) { s.link("/dev/zero", "m.qf"); },
       nullptr, kNoLimit, "not a regular file (a character device)", "",
       {{"m.qf", "-> /dev/zero"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"FIFO with a message waiting and a reader: refused, nothing taken",
       [](const Stage& s) { s.fed_fifo("m.qf", std::string(60 * 1024, 'f')); }, nullptr,
       kNoLimit, "not a regular file (a FIFO)", "",
       {{"m.qf", "(fifo holding 61440 bytes)"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"a folder", [](const Stage& s) {
         std::filesystem::remove(s.dir / "m.qf");
         std::filesystem::create_directory(s.dir / "m.qf");
       }, nullptr, kNoLimit, "Is a directory (os error 21)", "",
       {{"m.qf", "(folder)"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"over the size limit", [](const Stage&) {}, nullptr, 16,
       "file of 54 bytes is over the limit of 16 bytes", "",
       {{"m.qf", kOld}, {"mine.qf", kOld}, {"secret", kSecret}}},

      // Changed between the read and the write-back.
      {"swapped for a link to a secret", [](const Stage&) {},
       [](const Stage& s) { s.link("secret", "m.qf"); }, kNoLimit, "ok",
       "the path no longer names the file that was read, left alone",
       {{"m.qf", "-> secret"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"own link turned to a secret", [](const Stage& s) { s.link("mine.qf", "m.qf"); },
       [](const Stage& s) { s.link("secret", "m.qf"); }, kNoLimit, "ok",
       "the path no longer names the file that was read, left alone",
       {{"m.qf", "-> secret"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"own link turned to a path that does not exist: nothing created",
       [](const Stage& s) { s.link("mine.qf", "m.qf"); },
       [](const Stage& s) { s.link("created", "m.qf"); }, kNoLimit, "ok",
       "No such file or directory (os error 2)",
       {{"m.qf", "-> created"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"replaced by another file (a new inode)", [](const Stage&) {},
       [&](const Stage& s) { s.replace("m.qf", kOther); }, kNoLimit, "ok",
       "the path no longer names the file that was read, left alone",
       {{"m.qf", kOther}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"hard-linked, then replaced by another file",
       [](const Stage& s) {
         ASSERT_EQ(::link((s.dir / "m.qf").c_str(), (s.dir / "alias.qf").c_str()), 0);
       },
       [&](const Stage& s) { s.replace("m.qf", kOther); }, kNoLimit, "ok",
       "the path no longer names the file that was read, left alone",
       {{"m.qf", kOther}, {"alias.qf", kOld}, {"mine.qf", kOld}, {"secret", kSecret}}},
      // Without faccessat2 an open asks whether the file may be written: it
      // must neither wait for a FIFO's reader nor follow a link.
      {"swapped for a FIFO with no reader, no faccessat2", [](const Stage&) {},
       [](const Stage& s) {
         s.plan.faults.push_back({Call::Access, ENOSYS});
         std::filesystem::remove(s.dir / "m.qf");
         ASSERT_EQ(::mkfifo((s.dir / "m.qf").c_str(), 0600), 0);
       },
       kNoLimit, "ok", "No such device or address (os error 6)",
       {{"m.qf", "(fifo holding 0 bytes)"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"swapped for a link to a secret, no faccessat2", [](const Stage&) {},
       [](const Stage& s) {
         s.plan.faults.push_back({Call::Access, ENOSYS});
         s.link("secret", "m.qf");
       },
       kNoLimit, "ok", "Too many levels of symbolic links (os error 40)",
       {{"m.qf", "-> secret"}, {"mine.qf", kOld}, {"secret", kSecret}}},
      {"removed: not created again", [](const Stage&) {},
       [](const Stage& s) { std::filesystem::remove(s.dir / "m.qf"); }, kNoLimit, "ok",
       "No such file or directory (os error 2)",
       {{"mine.qf", kOld}, {"secret", kSecret}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    write_file(dir / "m.qf", kOld);
    write_file(dir / "mine.qf", kOld);
    write_file(dir / "secret", kSecret);
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
    FaultPlan plan;
    UniqueFd held;
    const Stage stage{dir, plan, held};
    c.arrange(stage);
    ASSERT_FALSE(HasFatalFailure());
    ActivePlan active(plan);

    std::string buffer;
    const auto read = read_file_for_rewrite(dir / "m.qf", buffer, c.max_size, kFaultCalls);
    EXPECT_EQ(describe_read(read), with_link_owner(c.read_result));
    if (read) {
      EXPECT_EQ(buffer, kOld);
      if (c.between) c.between(stage);
      TempNameSource names;
      EXPECT_EQ(describe_result(replace_file_content(*read, kNew, kFaultCalls, names)),
                c.write_result);
    }
    EXPECT_EQ(folder_state(dir), c.after);
  }
}

// Every entry under `root`, by its path below it, described as
// describe_entry does, but a link as "(link to TARGET)" with a target
// below `root` named from there; links are not followed.
std::map<std::string, std::string> tree_state(const std::string& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    std::string what = describe_entry(path);
    if (what.starts_with("-> ")) {
      std::string target = what.substr(3);
      if (target.starts_with(root + "/")) target = target.substr(root.size() + 1);
      what = "(link to " + target + ")";
    }
    state[path.substr(root.size() + 1)] = what;
  }
  return state;
}

// Where a hostile path plays: a queue folder "Q" that everyone may write,
// holding "sub/target" (the file asked for) and "real/target"; beside it
// "VAULT", a root-only folder whose "target" must never be written.
struct Tree {
  const test::TempDir& dir;
  FaultPlan& plan;

  std::string at(std::string_view name) const { return dir / name; }
  void own_link(std::string_view target, std::string_view name) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), at(name).c_str()), 0) << name;
  }
  // A link planted by another user: as root, made by a child that drops to
  // uid 65534; an ordinary user cannot, so the calls tell it that it runs
  // as another user, and its own link counts as someone else's.
  void link_of_another_user(std::string_view target, std::string_view name) const {
    if (test::running_as_root()) {
      ASSERT_EQ(test::make_link_as(test::kNobody, std::string(target), at(name)), "");
    } else {
      own_link(target, name);
      plan.faults.push_back({Call::EffectiveUid, kAnotherUser, 1, kEvery});
    }
  }
  // The attack on a folder: "mv Q/sub Q/sub.old; ln -s VAULT Q/sub".
  void swap_sub_for_link_to_vault() const {
    ASSERT_EQ(::rename(at("Q/sub").c_str(), at("Q/sub.old").c_str()), 0);
    link_of_another_user(at("VAULT"), "Q/sub");
  }
};

// Every component of the path meets the rule the last one meets, and the
// write-back goes through the folder the read walked: a folder swapped for
// a link, before the read, after it, or in the middle of the write-back,
// never leads the rewrite anywhere else. Each case names the whole tree it
// must leave.
TEST(ReadAndReplace, HostilePathsAreRefusedOrWriteOnlyTheFileRead) {
  const std::string kSecret = "root-only secret\n";
  const std::string kRefused = "symbolic link owned by another user (uid %U), not followed";
  struct Case {
    const char* label;
    const char* path;  // below the tree's root
    std::function<void(const Tree&)> arrange;
    std::function<void(const Tree&)> between;  // after the read, before the write-back
    std::function<void(const Tree&)> during;   // just before the look at the name
    std::string read_result;
    const char* write_result;
    std::map<std::string, std::string> changed;  // entries that differ from the start
  };
  const Case kCases[] = {
      {"plain path", "Q/sub/target", nullptr, nullptr, nullptr, "ok", "ok",
       {{"Q/sub/target", kNew}}},
      {"a folder swapped for another user's link before the read", "Q/sub/target",
       [](const Tree& t) { t.swap_sub_for_link_to_vault(); }, nullptr, nullptr, kRefused, "",
       {{"Q/sub", "(link to VAULT)"}, {"Q/sub/target", "(gone)"}, {"Q/sub.old", "(folder)"},
        {"Q/sub.old/target", kOld}}},
      {"a folder swapped between the read and the write-back: the walked one is written",
       "Q/sub/target", nullptr, [](const Tree& t) { t.swap_sub_for_link_to_vault(); }, nullptr,
       "ok", "ok",
       {{"Q/sub", "(link to VAULT)"}, {"Q/sub/target", "(gone)"}, {"Q/sub.old", "(folder)"},
        {"Q/sub.old/target", kNew}}},
      {"a folder swapped in the middle of the write-back", "Q/sub/target", nullptr, nullptr,
       [](const Tree& t) { t.swap_sub_for_link_to_vault(); }, "ok", "ok",
       {{"Q/sub", "(link to VAULT)"}, {"Q/sub/target", "(gone)"}, {"Q/sub.old", "(folder)"},
        {"Q/sub.old/target", kNew}}},
      {"root's (or the helper's) link in the path: followed", "Q/link/target",
       [](const Tree& t) { t.own_link("real", "Q/link"); }, nullptr, nullptr, "ok", "ok",
       {{"Q/link", "(link to real)"}, {"Q/real/target", kNew}}},
      {"\"..\" through a folder swapped for another user's link", "Q/a/../target",
       [](const Tree& t) {
         std::filesystem::create_directory(t.at("VAULT/inner"));
         t.link_of_another_user(t.at("VAULT/inner"), "Q/a");
       },
       nullptr, nullptr, kRefused, "", {{"Q/a", "(link to VAULT/inner)"}, {"VAULT/inner", "(folder)"}}},
      {"\"..\" after a trusted link: the parent of where it led", "Q/hop/../target",
       [](const Tree& t) {
         std::filesystem::create_directory(t.at("Q/sub/deeper"));
         t.own_link("sub/deeper", "Q/hop");
       },
       nullptr, nullptr, "ok", "ok",
       {{"Q/hop", "(link to sub/deeper)"}, {"Q/sub/deeper", "(folder)"}, {"Q/sub/target", kNew}}},
      {"a hard link to root's link: not followed", "Q/sub/target",
       [](const Tree& t) {
         t.own_link(t.at("VAULT/target"), "rootlink");
         std::filesystem::remove(t.at("Q/sub/target"));
         ASSERT_EQ(::linkat(AT_FDCWD, t.at("rootlink").c_str(), AT_FDCWD,
                            t.at("Q/sub/target").c_str(), 0),
                   0);
       },
       nullptr, nullptr, "symbolic link with 2 names, not followed", "",
       {{"rootlink", "(link to VAULT/target)"}, {"Q/sub/target", "(link to VAULT/target)"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir("qf-paths", test::TempDir::Reach::Everyone);
    for (const char* folder : {"Q", "Q/sub", "Q/real", "VAULT"}) {
      ASSERT_TRUE(std::filesystem::create_directory(dir / folder));
    }
    ASSERT_EQ(::chmod((dir / "Q").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "VAULT").c_str(), 0700), 0);
    write_file(dir / "Q/sub/target", kOld);
    write_file(dir / "Q/real/target", kOld);
    write_file(dir / "VAULT/target", kSecret);
    ASSERT_EQ(::chmod((dir / "VAULT/target").c_str(), 0600), 0);
    std::map<std::string, std::string> expected = tree_state(dir.path());
    for (const auto& [name, what] : c.changed) {
      if (what == "(gone)") {
        expected.erase(name);
      } else {
        expected[name] = what;
      }
    }
    FaultPlan plan;
    const Tree tree{dir, plan};
    if (c.arrange) c.arrange(tree);
    ASSERT_FALSE(HasFatalFailure());
    ActivePlan active(plan);

    std::string buffer;
    const auto read = read_file_for_rewrite(dir / c.path, buffer, SIZE_MAX, kFaultCalls);
    EXPECT_EQ(describe_read(read), with_link_owner(c.read_result));
    if (read) {
      EXPECT_EQ(buffer, kOld);
      if (c.between) c.between(tree);
      if (c.during) {
        plan.act_at = Call::Fstatat;
        plan.action = [&] { c.during(tree); };
      }
      TempNameSource names;
      EXPECT_EQ(describe_result(replace_file_content(*read, kNew, kFaultCalls, names)),
                c.write_result);
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(tree_state(dir.path()), expected);
  }
}

// The first temporary name for a file is always the same, so one left by a
// writer that was killed is found there. It is removed only when it is a
// regular file whose lock nobody holds; anything else at the name stays,
// and the rewrite takes a random name beside it.
TEST(ReplaceFileContent, TemporaryLeftByAKilledWriterIsRemovedFirst) {
  const std::string kLeft = ".msg.qf-qfnext";
  const std::string kSecret = "secret\n";
  struct Case {
    const char* label;
    std::function<void(const test::TempDir&, UniqueFd&)> arrange;
    bool unnamed_files = true;  // false: the file system has none
    std::map<std::string, std::string> after;  // the whole folder; "*" a random temporary name
  };
  const auto killed_writer = [](const test::TempDir& dir, UniqueFd&) {
    // As a helper killed between naming its file and renaming it leaves it:
    // written, locked, then killed.
    const std::string ended = test::run_in_forked_child([&] {
      const int fd = ::open((dir / ".msg.qf-qfnext").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || !write_all(fd, "half a message")) {
        return std::string("could not make it");
      }
      ::raise(SIGKILL);
      return std::string("not killed");
    });
    ASSERT_TRUE(ended.starts_with("child ended abnormally")) << ended;
  };
  const Case kCases[] = {
      {"left by a killed writer: removed", killed_writer, true, {{"msg.qf", kNew}}},
      {"left by a killed writer, no unnamed files: removed and its name used", killed_writer,
       false, {{"msg.qf", kNew}}},
      {"locked by a live writer: kept", [&](const test::TempDir& dir, UniqueFd& held) {
         write_file(dir / kLeft, "in use");
         held = UniqueFd(::open((dir / kLeft).c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
       }, true, {{"msg.qf", kNew}, {kLeft, "in use"}}},
      {"a link to a secret: kept, the secret untouched", [&](const test::TempDir& dir, UniqueFd&) {
         write_file(dir / "secret", kSecret);
         ASSERT_EQ(::symlink("secret", (dir / kLeft).c_str()), 0);
       }, true, {{"msg.qf", kNew}, {kLeft, "-> secret"}, {"secret", kSecret}}},
      {"a folder: kept", [&](const test::TempDir& dir, UniqueFd&) {
         ASSERT_TRUE(std::filesystem::create_directory(dir / kLeft));
       }, true, {{"msg.qf", kNew}, {kLeft, "(folder)"}}},
      {"a FIFO: kept, not waited for", [&](const test::TempDir& dir, UniqueFd&) {
         ASSERT_EQ(::mkfifo((dir / kLeft).c_str(), 0600), 0);
       }, true, {{"msg.qf", kNew}, {kLeft, "(fifo holding 0 bytes)"}}},
      {"another file's temporary: not looked at", [&](const test::TempDir& dir, UniqueFd&) {
         write_file(dir / ".other.qf-qfnext", "left");
       }, true, {{"msg.qf", kNew}, {".other.qf-qfnext", "left"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    write_file(dir / "msg.qf", kOld);
    UniqueFd held;
    c.arrange(dir, held);
    ASSERT_FALSE(HasFatalFailure());
    FaultPlan plan;
    if (!c.unnamed_files) plan.faults = {{Call::CreateTemp, EOPNOTSUPP, 1, kEvery}};
    ActivePlan active(plan);
    EXPECT_EQ(describe_result(read_and_replace(dir / "msg.qf", kNew, kFaultCalls)), "ok");
    std::map<std::string, std::string> state;
    for (const std::string& name : folder_entries(dir.path())) {
      state[name] = describe_entry(dir / name);
    }
    EXPECT_EQ(state, c.after);
    // Every rewrite tries the first name first.
    const std::set<std::string> distinct(plan.temp_names.begin(), plan.temp_names.end());
    EXPECT_EQ(distinct.count(kLeft), 1u);
  }
}

// SIGTERM at any step of a write-back ends the process with the signal's
// own status, and leaves the file whole and no temporary file: a named
// temporary is removed by the handler, and a file rewritten in place is
// finished first.
TEST(ReplaceFileContent, StopDuringAWriteBackLeavesTheFileWholeAndNoTemporary) {
  struct Case {
    const char* label;
    Layout layout;
    bool unnamed_files;
    Call stop_at;  // SIGTERM arrives just before the first such call
    After after;
    bool just_after = false;  // just after the call instead
    bool live_writer = false;  // another writer holds the first temporary name
  };
  const Case kCases[] = {
      {"unnamed file, while it is written", Layout::Plain, true, Call::Write, After::Old},
      {"unnamed file, the moment the name is given", Layout::Plain, true, Call::Link,
       After::Old, true},
      {"unnamed file, the moment its first name turns out to be another's: that file kept",
       Layout::Plain, true, Call::Link, After::Old, true, true},
      {"unnamed file, once it has its name", Layout::Plain, true, Call::Rename, After::Old},
      {"unnamed file, after the rename", Layout::Plain, true, Call::FsyncFolder, After::New},
      {"named temporary, while it is written", Layout::Plain, false, Call::Write, After::Old},
      {"named temporary, just before the rename", Layout::Plain, false, Call::Rename,
       After::Old},
      {"in place, while it is written", Layout::HardLinked, true, Call::Write, After::New},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const std::string path = dir / "a.qf";
    write_file(path, kOld);
    std::vector<std::string> entries = {"a.qf"};
    if (c.layout == Layout::HardLinked) {
      ASSERT_EQ(::link(path.c_str(), (dir / "b.qf").c_str()), 0);
      entries.push_back("b.qf");
    }
    UniqueFd live;
    if (c.live_writer) {
      write_file(dir / ".a.qf-qfnext", "in use");
      live = UniqueFd(::open((dir / ".a.qf-qfnext").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
      entries.insert(entries.begin(), ".a.qf-qfnext");
    }
    FaultPlan plan;
    if (!c.unnamed_files) plan.faults = {{Call::CreateTemp, EOPNOTSUPP, 1, kEvery}};
    plan.act_at = c.stop_at;
    plan.act_after = c.just_after;
    plan.action = [] { ::raise(SIGTERM); };
    ActivePlan active(plan);

    const std::string ended = test::run_in_forked_child([&] {
      remove_temporaries_on_stop();
      return describe_result(read_and_replace(path, kNew, kFaultCalls));
    });

    EXPECT_EQ(ended, "child ended abnormally, status " + std::to_string(SIGTERM));
    EXPECT_EQ(read_file(path), c.after == After::Old ? kOld : kNew);
    EXPECT_EQ(folder_entries(dir.path()), entries);
  }
}

// A sparse file far larger than the limit costs no memory: refused by its
// size before a byte is read.
TEST(ReadAndReplace, SparseFileOverTheLimitIsRefusedUnread) {
  test::TempDir dir;
  const std::string path = dir / "m.qf";
  write_file(path, kOld);
  constexpr off_t kSize = off_t{6} * 1024 * 1024 * 1024;
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  FaultPlan plan;
  ActivePlan active(plan);

  std::string buffer;
  const auto read = read_file_for_rewrite(path, buffer, 512 * 1024 * 1024, kFaultCalls);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().describe(),
            "file of 6442450944 bytes is over the limit of 536870912 bytes");
  EXPECT_EQ(plan.count(Call::Read), 0);
  EXPECT_LT(buffer.capacity(), 4096u);
}

// Writing as an unprivileged user: a folder it may not add files to makes
// it rewrite a writable file in place; a file it may not write is left
// alone whoever owns the folder.
TEST(ReplaceFileContent, UnprivilegedWriter) {
  REQUIRE_ROOT();
  struct Case {
    const char* label;
    uid_t folder_owner;
    uid_t file_owner;
    mode_t file_mode;
    const char* result;
    bool same_inode;
  };
  const Case kCases[] = {
      {"own folder, own file", test::kNobody, test::kNobody, 0644, "ok", false},
      {"root's folder, own file", 0, test::kNobody, 0644, "ok", true},
      {"own folder, read-only file", test::kNobody, test::kNobody, 0444, "Permission denied (os error 13)",
       true},
      {"root's folder, root's file", 0, 0, 0644, "Permission denied (os error 13)", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir("qf", test::TempDir::Reach::Everyone);
    const std::string queue_dir = dir / "queue";
    const std::string path = queue_dir + "/msg.qf";
    const std::string original = "Old: header\r\n\r\nold body";
    const std::string replacement = "New: header\r\n\r\nbody";
    ASSERT_EQ(::mkdir(queue_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(queue_dir.c_str(), c.folder_owner, c.folder_owner), 0);
    write_file(path, original);
    ASSERT_EQ(::chown(path.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    const ino_t inode = lstat_of(path).st_ino;

    const std::string result = test::run_in_forked_child([&] {
      if (!test::drop_privileges_to(test::kNobody)) return std::string("could not drop privileges");
      return describe_result(read_and_replace(path, replacement));
    });

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(read_file(path), std::string(c.result) == "ok" ? replacement : original);
    const struct stat info = lstat_of(path);
    if (c.same_inode) {
      EXPECT_EQ(info.st_ino, inode);
    }
    EXPECT_EQ(info.st_uid, c.file_owner);
    EXPECT_EQ(info.st_mode & 07777, c.file_mode);
    EXPECT_EQ(folder_entries(queue_dir), std::vector<std::string>{"msg.qf"});
  }
}

// A whole new file: made where there was none, put in place of an old one
// or of a symbolic link (whose target stays as it was), and on a failed
// write nothing changes and no temporary file remains.
TEST(WriteWholeNewFile, ReplacesWhatThePathNamesAndNeverFollowsALink) {
  test::TempDir dir;
  const std::string path = dir / "counts.prom";
  const mode_t mask = ::umask(027);
  ASSERT_EQ(describe_result(write_whole_new_file(path, "first\n", 0644)), "ok");
  ::umask(mask);
  EXPECT_EQ(read_file(path), "first\n");
  EXPECT_EQ(lstat_of(path).st_mode & 0777, 0640u);
  ASSERT_EQ(describe_result(write_whole_new_file(path, "second\n", 0644)), "ok");
  EXPECT_EQ(read_file(path), "second\n");

  write_file(dir / "target", "not to be written");
  ASSERT_EQ(::symlink("target", (dir / "planted.prom").c_str()), 0);
  ASSERT_EQ(describe_result(write_whole_new_file(dir / "planted.prom", "third\n", 0644)), "ok");
  EXPECT_TRUE(S_ISREG(lstat_of(dir / "planted.prom").st_mode));
  EXPECT_EQ(read_file(dir / "planted.prom"), "third\n");
  EXPECT_EQ(read_file(dir / "target"), "not to be written");

  const std::string description = test::run_in_forked_child([&] {
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    ::signal(SIGXFSZ, SIG_IGN);
    return describe_result(write_whole_new_file(path, "too long for the limit\n", 0644));
  });
  EXPECT_EQ(description, "File too large (os error 27)");
  EXPECT_EQ(read_file(path), "second\n");
  EXPECT_EQ(folder_entries(dir.path()),
            (std::vector<std::string>{"counts.prom", "planted.prom", "target"}));
}

}  // namespace
}  // namespace qf
