// Fault injection on the quillon-filter executable. Each case starts the
// real binary the way the mail server does, breaks something around it (a
// file size limit, a full file system, missing rights, a queue file that
// changes between two commands, garbage on standard input) and checks what
// the mail server would see and keep:
//
// - the answers are exactly those of the protocol, one per command line;
// - every queue file is either byte for byte as it was or completely
//   rewritten, never cut short;
// - no temporary file (a name starting with ".") is left in the queue folder;
// - the log says what happened.
//
// Faults that the black-box suite already drives the same way live there:
// a plain write failure under RLIMIT_FSIZE (FailedWriteLeavesTheOriginal-
// AndNoTemporaryFile), a log file that cannot be opened (UnopenableLogFile-
// ChangesNoAnswer), standard output closed by the mail server (ClosedStdout-
// EndsTheProcessAtTheNextKeepalive) and a line of invalid UTF-8 (InvalidUtf8-
// OnStdinEndsTheServiceAfterEarlierLines).

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/forked.h"
#include "testing/helper_process.h"

namespace {

using namespace qf::test;
namespace fs = std::filesystem;
using qf::UniqueFd;
using namespace std::string_literals;

const fs::path kSamplesDir = QF_SAMPLES_DIR;

// Writing to a helper that has ended must fail with EPIPE, not kill the
// test process.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string sample(std::string_view name) { return read_file(kSamplesDir / "queue" / name); }
std::string expected_sample(std::string_view name) {
  return read_file(kSamplesDir / "expected" / name);
}

// Body lines appended to a message until it holds at least `size` bytes;
// the rules never touch the body, so the same lines end the rewritten file.
std::string body_padding(std::size_t message_size, std::size_t size) {
  std::string padding;
  for (int i = 0; message_size + padding.size() < size; ++i) {
    padding += "attachment line " + std::to_string(i) + " of a long message body\r\n";
  }
  return padding;
}

// What a queue file must look like when the session is over.
enum class After { Untouched, Rewritten, Missing, StillAFolder };

struct QueueFile {
  std::string name;       // inside the queue folder
  std::string original;   // written there before the helper starts
  std::string rewritten;  // what a complete rewrite gives
  After after;
};

// msg0001 padded to `size` bytes, and what the sample configuration makes
// of it.
QueueFile msg0001(std::string name, After after, std::size_t size = 0) {
  const std::string padding = body_padding(sample("msg0001.qf").size(), size);
  return {std::move(name), sample("msg0001.qf") + padding, expected_sample("msg0001.qf") + padding,
          after};
}

// Where a case's faults are applied: the queue folder of its scratch folder.
struct FaultBox {
  fs::path queue;
  fs::path file(std::string_view name) const { return queue / name; }
};

struct FaultCase {
  const char* name = "";
  std::size_t tmpfs_size = 0;             // > 0: the queue folder is a tmpfs of this size
  bool log_in_queue = false;              // the log lives in the queue folder
  std::string config_tail{};              // appended to the sample configuration
  std::vector<QueueFile> files{};         // placed in the queue folder first
  std::function<void(const FaultBox&)> arrange{};  // then this, before the start
  ChildSetup child{};                     // limits, ignored signals
  // The helper must lack the rights that root has: a root test drops it to
  // uid 65534, which owns the queue folder and files; an ordinary user's
  // helper runs as that user, who owns them already.
  bool unprivileged = false;
  std::string input{};                    // "%T" stands for the scratch folder
  std::string answers{};                  // all the helper writes for `input`
  std::function<void(const FaultBox&)> fault{};  // once those answers arrived
  std::string later_input{};              // then this
  std::string later_answers{};            // and all the helper writes until it ends
  // A record the log must hold; nullptr: the log cannot be written, so it
  // must end as it was before the start.
  const char* log_record = nullptr;
  std::function<void(const FaultBox&)> check{};  // at the end: what `files` cannot say
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Fills the file system that holds `folder` until a write fails for want
// of space.
void fill_file_system(const fs::path& folder) {
  const std::string filler_path = (folder / "filler").string();
  UniqueFd fd(::open(filler_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  const std::string chunk(4096, 'f');
  while (::write(fd.get(), chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
}

void make_hard_link(const FaultBox& box, std::string_view from, std::string_view to) {
  fs::remove(box.file(to));
  fs::create_hard_link(box.file(from), box.file(to));
}

// Hostile queue entries, made by someone who may write the queue folder.

// Makes `name` a symbolic link to `target`. A link of `owner`, another
// user, is made as an attacker makes it, by a process of that user in a
// queue folder that everyone may write; that needs root, and the case is
// skipped without it.
void make_link(const FaultBox& box, std::string_view target, std::string_view name,
               std::optional<uid_t> owner = std::nullopt) {
  if (!owner) {
    fs::create_symlink(std::string(target), box.file(name));
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  fs::permissions(box.file(name).parent_path(), fs::perms::all);
  ASSERT_EQ(make_link_as(*owner, std::string(target), box.file(name)), "");
}

// A root-only folder "vault" in the queue folder, holding msg0001 as
// "m.qf": what an attacker would have the helper rewrite.
void make_vault(const FaultBox& box) {
  fs::create_directory(box.file("vault"));
  fs::permissions(box.file("vault"), fs::perms::owner_all);
  write_file(box.file("vault/m.qf"), sample("msg0001.qf"));
}

void expect_vault_untouched(const FaultBox& box) {
  EXPECT_TRUE(read_file(box.file("vault/m.qf")) == sample("msg0001.qf"));
  for (const std::string& name : folder_entries(box.file("vault"))) {
    EXPECT_TRUE(name == "m.qf" || name == "inner") << "new in the vault: " << name;
  }
}

// A FIFO at `name` with a 60 KB message waiting in it and its other end
// held open (until the test process ends), as by a process that feeds it.
void make_fed_fifo(const FaultBox& box, std::string_view name) {
  static UniqueFd held;
  ASSERT_EQ(::mkfifo(box.file(name).c_str(), 0644), 0);
  held = UniqueFd(::open(box.file(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(held.valid()) << std::strerror(errno);
  ASSERT_TRUE(qf::write_all(held.get(), sample("msg0001.qf") + body_padding(0, 60 * 1024)));
}

constexpr off_t kSparseSize = off_t{6} * 1024 * 1024 * 1024;

// msg0001 at `name`, followed by a hole that makes it 6 GiB long.
void make_sparse_file(const FaultBox& box, std::string_view name) {
  write_file(box.file(name), sample("msg0001.qf"));
  ASSERT_EQ(::truncate(box.file(name).c_str(), kSparseSize), 0) << std::strerror(errno);
}

void expect_sparse_file_unchanged(const FaultBox& box, std::string_view name) {
  struct stat info {};
  ASSERT_EQ(::stat(box.file(name).c_str(), &info), 0);
  EXPECT_EQ(info.st_size, kSparseSize);
  std::string start(sample("msg0001.qf").size(), '\0');
  const UniqueFd fd(::open(box.file(name).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::read(fd.get(), start.data(), start.size()), static_cast<ssize_t>(start.size()));
  EXPECT_TRUE(start == sample("msg0001.qf"));
}

// msg0001 padded to 4,000 bytes is over a configured limit of 3,999.
const std::string kOverTheConfiguredLimit =
    "ERROR Failed to read queue file %T/queue/big.qf: file of " +
    std::to_string(msg0001("big.qf", After::Untouched, 4000).original.size()) +
    " bytes is over the limit of 3999 bytes";

// A brand text long enough that the rewrite of msg0001 is longer than the
// original although it drops headers: each of the two product tokens grows
// by 280 bytes.
const std::string kLongBrand(300, 'B');

const FaultCase kCases[] = {
    // The mail server may start the helper with a file size limit and
    // SIGXFSZ at its default, which would end the process on the first
    // write past the limit: the write must fail as a value instead.
    {.name = "FileSizeLimitWithDefaultSigxfsz",
     .files = {msg0001("big.qf", After::Untouched, 64 * 1024),
               msg0001("small.qf", After::Rewritten)},
     .child = {.rlimits = {{RLIMIT_FSIZE, 16 * 1024}}},
     .input = "1 FILE %T/queue/big.qf\n2 FILE %T/queue/small.qf\n3 INTF\n4 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n3 INTF 1\r\n4 OK\r\n",
     .log_record =
         "ERROR Failed to write queue file %T/queue/big.qf: File too large (os error 27)"},
    // A hard-linked file is rewritten in place; the limit must be found
    // before the file is cut, not half-way through refilling it.
    {.name = "FileSizeLimitOnAFileRewrittenInPlace",
     .files = {msg0001("big.qf", After::Untouched, 64 * 1024),
               msg0001("alias.qf", After::Untouched, 64 * 1024)},
     .arrange = [](const FaultBox& box) { make_hard_link(box, "big.qf", "alias.qf"); },
     .child = {.rlimits = {{RLIMIT_FSIZE, 16 * 1024}}, .ignored_signals = {SIGXFSZ}},
     .input = "1 FILE %T/queue/big.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record =
         "ERROR Failed to write queue file %T/queue/big.qf: File too large (os error 27)"},
    // A full disk: the temporary file cannot be filled, the message stays,
    // and once there is room again the next message is rewritten.
    {.name = "FullFileSystem",
     .tmpfs_size = 64 * 1024,
     .files = {msg0001("m.qf", After::Untouched), msg0001("n.qf", After::Rewritten)},
     .arrange = [](const FaultBox& box) { fill_file_system(box.queue); },
     .input = "1 FILE %T/queue/m.qf\n",
     .answers = "1 OK\r\n",
     .fault = [](const FaultBox& box) { fs::remove(box.file("filler")); },
     .later_input = "2 FILE %T/queue/n.qf\n3 QUIT\n",
     .later_answers = "2 OK\r\n3 OK\r\n",
     .log_record = "ERROR Failed to write queue file %T/queue/m.qf: No space left on device "
                   "(os error 28)"},
    // In place on a full disk, with a rewrite longer than the original: the
    // room must be there before the old content is given up.
    {.name = "FullFileSystemUnderAFileRewrittenInPlace",
     .tmpfs_size = 64 * 1024,
     .config_tail = "\nbrand_name=" + kLongBrand + "\n",
     // 3,900 bytes fit one page of the tmpfs; the rewrite needs two.
     .files = {msg0001("g.qf", After::Untouched, 3900),
               msg0001("alias.qf", After::Untouched, 3900)},
     .arrange =
         [](const FaultBox& box) {
           make_hard_link(box, "g.qf", "alias.qf");
           fill_file_system(box.queue);
         },
     .input = "1 FILE %T/queue/g.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "ERROR Failed to write queue file %T/queue/g.qf: No space left on device "
                   "(os error 28)"},
    // The log on a full disk loses its lines; the mail server notices
    // nothing, and the queue file (same disk) is kept whole.
    {.name = "LogOnAFullFileSystem",
     .tmpfs_size = 64 * 1024,
     .log_in_queue = true,
     .files = {msg0001("m.qf", After::Untouched)},
     .arrange = [](const FaultBox& box) { fill_file_system(box.queue); },
     .input = "1 INTF\n2 FILE %T/queue/m.qf\n3 FILE %T/queue/missing.qf\nnospace\n4 QUIT\n",
     .answers = "1 INTF 1\r\n2 OK\r\n3 OK\r\n4 OK\r\n",
     .log_record = nullptr},
    // Rights: an unprivileged helper in a folder it may not add files to.
    {.name = "ReadOnlyFolderAndReadOnlyFile",
     .files = {msg0001("m.qf", After::Untouched)},
     .arrange =
         [](const FaultBox& box) {
           fs::permissions(box.file("m.qf"), fs::perms(0444));
           fs::permissions(box.queue, fs::perms(0555));
         },
     .unprivileged = true,
     .input = "1 FILE %T/queue/m.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "ERROR Failed to write queue file %T/queue/m.qf: Permission denied "
                   "(os error 13)"},
    {.name = "ReadOnlyFolderWritableFileIsRewrittenInPlace",
     .files = {msg0001("m.qf", After::Rewritten)},
     .arrange = [](const FaultBox& box) { fs::permissions(box.queue, fs::perms(0555)); },
     .unprivileged = true,
     .input = "1 FILE %T/queue/m.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "INFO File rewritten successfully: %T/queue/m.qf"},
    {.name = "UnreadableFile",
     .files = {msg0001("m.qf", After::Untouched)},
     .arrange =
         [](const FaultBox& box) {
           if (::geteuid() == 0) {
             ASSERT_EQ(::chown(box.file("m.qf").c_str(), 0, 0), 0);
           }
           fs::permissions(box.file("m.qf"), fs::perms::none);
         },
     .unprivileged = true,
     .input = "1 FILE %T/queue/m.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/m.qf: Permission denied "
                   "(os error 13)"},
    // The mail server changes the queue between two commands.
    {.name = "QueueFileReplacedByAFolder",
     .files = {msg0001("m.qf", After::StillAFolder)},
     .input = "1 FILE %T/queue/m.qf\n",
     .answers = "1 OK\r\n",
     .fault =
         [](const FaultBox& box) {
           fs::remove(box.file("m.qf"));
           write_file(box.file("m.qf/inner"), sample("msg0001.qf"));
         },
     .later_input = "2 FILE %T/queue/m.qf\n3 INTF\n4 QUIT\n",
     .later_answers = "2 OK\r\n3 INTF 1\r\n4 OK\r\n",
     .log_record =
         "ERROR Failed to read queue file %T/queue/m.qf: Is a directory (os error 21)"},
    {.name = "QueueFileDeletedBetweenCommands",
     .files = {msg0001("m.qf", After::Missing)},
     .input = "1 FILE %T/queue/m.qf\n",
     .answers = "1 OK\r\n",
     .fault = [](const FaultBox& box) { fs::remove(box.file("m.qf")); },
     .later_input = "2 FILE %T/queue/m.qf\n3 INTF\n4 QUIT\n",
     .later_answers = "2 OK\r\n3 INTF 1\r\n4 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/m.qf: No such file or directory "
                   "(os error 2)"},
    // Entries someone else put in the queue: each is answered at once, the
    // helper goes on, and no file outside the entry is read or written.
    {.name = "LinkOfAnotherUserIsNotFollowed",
     .files = {msg0001("outside.qf", After::Untouched)},
     .arrange = [](const FaultBox& box) { make_link(box, "outside.qf", "m.qf", kNobody); },
     .input = "1 FILE %T/queue/m.qf\n2 INTF\n3 QUIT\n",
     .answers = "1 OK\r\n2 INTF 1\r\n3 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/m.qf: symbolic link owned by "
                   "another user (uid 65534), not followed"},
    // Every folder of the path under the same rule: the attack on a folder
    // ("mv Q/sub Q/sub.old; ln -s VAULT Q/sub") and its variants.
    {.name = "FolderSwappedForAnotherUsersLinkIsNotFollowed",
     .arrange =
         [](const FaultBox& box) {
           make_vault(box);
           fs::create_directory(box.file("sub.old"));
           make_link(box, box.file("vault").string(), "sub", kNobody);
         },
     .input = "1 FILE %T/queue/sub/m.qf\n2 INTF\n3 QUIT\n",
     .answers = "1 OK\r\n2 INTF 1\r\n3 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/sub/m.qf: symbolic link owned by "
                   "another user (uid 65534), not followed",
     .check = expect_vault_untouched},
    {.name = "DotDotThroughAFolderSwappedForALinkIsNotFollowed",
     .arrange =
         [](const FaultBox& box) {
           make_vault(box);
           fs::create_directory(box.file("vault/inner"));
           make_link(box, box.file("vault/inner").string(), "a", kNobody);
         },
     .input = "1 FILE %T/queue/a/../m.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/a/../m.qf: symbolic link owned by "
                   "another user (uid 65534), not followed",
     .check = expect_vault_untouched},
    {.name = "HardLinkToARootLinkIsNotFollowed",
     .arrange =
         [](const FaultBox& box) {
           make_vault(box);
           fs::create_symlink(box.file("vault/m.qf"), box.file("root-link"));
           ASSERT_EQ(::linkat(AT_FDCWD, box.file("root-link").c_str(), AT_FDCWD,
                              box.file("m.qf").c_str(), 0),
                     0);
         },
     .input = "1 FILE %T/queue/m.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/m.qf: symbolic link with 2 names, "
                   "not followed",
     .check = expect_vault_untouched},
    {.name = "RootLinkInThePathIsFollowed",
     .arrange =
         [](const FaultBox& box) {
           fs::create_directory(box.file("real"));
           write_file(box.file("real/m.qf"), sample("msg0001.qf"));
           make_link(box, "real", "link");
         },
     .input = "1 FILE %T/queue/link/m.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "INFO File rewritten successfully: %T/queue/link/m.qf",
     .check =
         [](const FaultBox& box) {
           EXPECT_TRUE(fs::is_symlink(box.file("link")));
           EXPECT_TRUE(read_file(box.file("real/m.qf")) == expected_sample("msg0001.qf"));
           EXPECT_EQ(folder_entries(box.file("real")), std::vector<std::string>{"m.qf"});
         }},
    {.name = "LinkToDevZeroIsNotRead",
     .arrange = [](const FaultBox& box) { make_link(box, "/dev/zero", "m.qf"); },
     .input = "1 FILE %T/queue/m.qf\n2 INTF\n3 QUIT\n",
     .answers = "1 OK\r\n2 INTF 1\r\n3 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/m.qf: not a regular file (a "
                   "character device)"},
    {.name = "FifoWithAReaderIsNotRead",
     .arrange = [](const FaultBox& box) { make_fed_fifo(box, "m.qf"); },
     .input = "1 FILE %T/queue/m.qf\n2 INTF\n3 QUIT\n",
     .answers = "1 OK\r\n2 INTF 1\r\n3 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/m.qf: not a regular file (a FIFO)"},
    {.name = "SparseFileOverTheLimitIsNotRead",
     .arrange = [](const FaultBox& box) { make_sparse_file(box, "m.qf"); },
     .input = "1 FILE %T/queue/m.qf\n2 INTF\n3 QUIT\n",
     .answers = "1 OK\r\n2 INTF 1\r\n3 OK\r\n",
     .log_record = "ERROR Failed to read queue file %T/queue/m.qf: file of 6442450944 bytes is "
                   "over the limit of 536870912 bytes",
     .check = [](const FaultBox& box) { expect_sparse_file_unchanged(box, "m.qf"); }},
    {.name = "FileOverAConfiguredLimitIsNotRead",
     .config_tail = "\nmax_message_size=3999\n",
     .files = {msg0001("big.qf", After::Untouched, 4000), msg0001("small.qf", After::Rewritten)},
     .input = "1 FILE %T/queue/big.qf\n2 FILE %T/queue/small.qf\n3 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n3 OK\r\n",
     .log_record = kOverTheConfiguredLimit.c_str()},
    // Old-Mac line ends: with LF alone ending lines, the whole file would
    // be one x-tessmark- header and stripping it would leave "\r\n".
    {.name = "CrOnlyMessageKeepsItsBytes",
     .files = {{"m.qf",
                "X-Tessmark-Queue-ID: 1\rFrom: a@b\rSubject: hi\r\rDear Anna,\rtext\r", "",
                After::Untouched}},
     .input = "1 FILE %T/queue/m.qf\n2 QUIT\n",
     .answers = "1 OK\r\n2 OK\r\n",
     .log_record = "WARN Header block line ends are CR only, skipping: %T/queue/m.qf"},
    // Standard input turns to binary garbage: NUL and control bytes inside
    // a line are ordinary characters, the first invalid UTF-8 ends the
    // input, and the rest (far more than a pipe holds) is never answered.
    {.name = "BinaryGarbageOnStdin",
     .files = {msg0001("m.qf", After::Rewritten)},
     .input = "1 FILE %T/queue/m.qf\n2\0\x01 INTF\n"s,
     .answers = "1 OK\r\n2\0\x01 INTF 1\r\n"s,
     .later_input =
         [] {
           std::mt19937 random(20261220);
           std::string garbage = "\xFF\xFE 3 INTF\n";
           while (garbage.size() < 1024 * 1024) {
             garbage += static_cast<char>(random());
             if (random() % 64 == 0) garbage += " 4 INTF\n";
           }
           return garbage;
         }(),
     .log_record = "INFO stdin closed, exiting"},
};

// Mounts a tmpfs of `size` bytes on `folder` until destroyed.
class TmpfsMount {
 public:
  TmpfsMount() = default;
  ~TmpfsMount() {
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // Owns a mount; a copy would unmount it twice.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Returns empty text on success, else why mounting failed. The mount is
  // made in this process's own mount namespace, so that nothing else on the
  // machine sees it and it cannot outlive the test process; without root,
  // a user namespace of its own gives the right to mount.
  std::string mount(const fs::path& folder, std::size_t size) {
    static const std::string private_error = make_mounts_private_to_this_process();
    if (!private_error.empty()) return private_error;
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::strerror(errno);
    }
    folder_ = folder;
    return {};
  }

 private:
  fs::path folder_;
};

class FaultInjection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, AnswersAllAndKeepsEveryFileWhole) {
  const FaultCase& c = GetParam();
  ChildSetup child = c.child;
  if (c.unprivileged && ::geteuid() == 0) child.run_as = kNobody;

  Sandbox sandbox(QF_BINARY_PATH, kSamplesDir);
  const FaultBox box{sandbox.path("queue")};
  sandbox.write_config(read_file(kSamplesDir / "quillon-filter.cfg") + c.config_tail +
                       (c.log_in_queue ? "\nlog_dir=%T/queue\n" : ""));
  fs::create_directory(box.queue);
  if (child.run_as) {
    // The unprivileged helper writes its log beside itself.
    ASSERT_EQ(::chown(sandbox.dir().c_str(), *child.run_as, *child.run_as), 0);
  }
  TmpfsMount mount;
  if (c.tmpfs_size > 0) {
    if (const std::string error = mount.mount(box.queue, c.tmpfs_size); !error.empty()) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << error;
    }
  }
  // An unprivileged helper owns its queue folder and files, as the mail
  // server's would; the case's arrangement takes rights away from there.
  if (child.run_as) {
    ASSERT_EQ(::chown(box.queue.c_str(), *child.run_as, *child.run_as), 0);
  }
  for (const QueueFile& file : c.files) {
    write_file(box.file(file.name), file.original);
    if (child.run_as) {
      ASSERT_EQ(::chown(box.file(file.name).c_str(), *child.run_as, *child.run_as), 0);
    }
  }
  if (c.arrange) c.arrange(box);
  ASSERT_FALSE(HasFatalFailure());
  if (IsSkipped()) return;
  const fs::path log_path =
      c.log_in_queue ? box.file("quillon-filter.log") : sandbox.log_path();
  const std::string log_before = read_file(log_path);

  Helper helper;
  ASSERT_EQ(helper.start(sandbox.binary(), sandbox.dir(), child), "");
  // Standard input stays open: every session ends by QUIT or by garbage,
  // never by the end of the input.
  ASSERT_TRUE(helper.send(sandbox.expand(c.input)));
  std::string answers;
  while (answers.size() < c.answers.size()) {
    const std::string line = helper.read_line(answer_timeout());
    if (line.empty()) break;
    answers += line;
  }
  EXPECT_EQ(answers, c.answers);
  if (c.fault) c.fault(box);
  // Garbage may be refused half-way: the helper stops reading and ends.
  helper.send(sandbox.expand(c.later_input));
  EXPECT_EQ(helper.read_to_end(exit_timeout()), c.later_answers);
  EXPECT_EQ(helper.wait_exit(exit_timeout()), "exited 0");
  EXPECT_EQ(helper.stderr_text(), "");

  for (const QueueFile& file : c.files) {
    SCOPED_TRACE(file.name);
    const fs::path path = box.file(file.name);
    const std::string content = fs::is_regular_file(path) ? read_file(path) : "(no file)";
    switch (file.after) {
      case After::Untouched:
        EXPECT_TRUE(content == file.original)
            << "changed: " << content.size() << " bytes instead of " << file.original.size();
        break;
      case After::Rewritten:
        EXPECT_TRUE(content == file.rewritten)
            << "not the rewrite: " << content.size() << " bytes instead of "
            << file.rewritten.size();
        break;
      case After::Missing:
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        break;
      case After::StillAFolder:
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(folder_entries(path), std::vector<std::string>{"inner"});
        EXPECT_TRUE(read_file(path / "inner") == sample("msg0001.qf"));
        break;
    }
  }
  for (const std::string& name : folder_entries(box.queue)) {
    EXPECT_FALSE(name.starts_with(".")) << "temporary file left: " << name;
  }
  if (c.check) c.check(box);

  const std::string log_after = read_file(log_path);
  if (c.log_record == nullptr) {
    EXPECT_EQ(log_after, log_before);
  } else {
    const std::vector<std::string> records = log_records(log_after);
    EXPECT_NE(std::find(records.begin(), records.end(), sandbox.expand(c.log_record)),
              records.end())
        << "log:\n" << log_after;
    for (const std::string& record : records) {
      EXPECT_FALSE(record.starts_with("malformed") || record.starts_with("unterminated"))
          << record;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
