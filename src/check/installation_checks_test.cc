/*
 * Builds small helper installations in temporary folders, runs the checks on them and compares the
 * findings, as rendered text, with the lines a user would read. A table-driven test lays out the
 * files, applies the case's own changes, fills in a request, calls the check and then expands the
 * placeholders in the expected lines. That order matters, because modes, owners and file
 * identities are read from the finished layout. Permissions are decided in three ways: by the
 * kernel for the test's own user, by computation from the mode bits for a made-up user, and by
 * run_check in a child process, which needs root.
 */
#include "src/check/installation_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "src/check/access_probe.h"
#include "src/check/helper_location.h"
#include "src/check/helper_user.h"
#include "src/check/line_checks.h"
#include "src/check/run_check.h"
#include "src/check/running_helper.h"
#include "src/settings/helper_files.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::test::replace_all;
using qf::test::write_file;

// Writes a stub that is never run here: locate_helper wants an executable file, not a working
// helper. write_file also creates the parent folder, so callers can pass "real/quillon-filter" in
// an empty scratch folder. A failed ASSERT leaves this function only, and the calling test goes
// on.
void make_executable(const fs::path& path) {
  ASSERT_TRUE(write_file(path, "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Sets the mode with chmod rather than at creation because the umask would trim creation modes:
// with umask 022 a file asked for as 0666 would end up 0644, and the cases below depend on exact
// bits.
void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

// Keeps the order of the findings, so comparing the result with an expected list also checks the
// sequence in which the check reports them.
std::vector<std::string> rendered(const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  for (const Finding& finding : findings) lines.push_back(render_finding(finding));
  return lines;
}

// `lines` with "{d}" standing for `dir` and "{user}" for `user`.
std::vector<std::string> expand(std::vector<std::string> lines, const fs::path& dir,
                                std::string_view user = "") {
  // A placeholder other than these two, such as "{g}" or "{pid}", stays in the line, and the test
  // that uses it replaces it in a second step. Without a `user` argument "{user}" would become
  // empty, so lines that contain it need the name passed.
  for (std::string& line : lines) {
    line = replace_all(replace_all(line, "{d}", dir.string()), "{user}", user);
  }
  return lines;
}

// Identifies a file by device and inode number, which stay the same whatever path leads to it.
// stat follows symbolic links, so a link yields the identity of its target, and a path that cannot
// be examined yields nullopt.
std::optional<std::pair<dev_t, ino_t>> id_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair(info.st_dev, info.st_ino);
}

TEST(LocateHelper, TheProgramFolderIsTheRealExecutablesFolder) {
  test::TempDir scratch("qf-locate");
  // The scratch path is resolved first because the expected executable and program folder are real
  // paths: if the temporary folder itself lay behind a symbolic link, the comparisons with `dir`
  // would fail.
  const fs::path dir = fs::canonical(scratch.path());
  make_executable(dir / "real/quillon-filter");
  fs::create_directories(dir / "link");
  // A relative link target is resolved from the folder that holds the link, so this one leads from
  // link/ to real/. Together with the absolute link, the link to a link and the linked folder
  // below, it covers four ways to the same binary.
  fs::create_symlink("../real/quillon-filter", dir / "link/quillon-filter");
  fs::create_symlink(dir / "link/quillon-filter", dir / "chain");
  fs::create_directory_symlink(dir / "real", dir / "linked-folder");
  write_file(dir / "real/not-executable", "x");

  struct Case {
    // The helper as the user names it. With nullopt the search falls back to a quillon-filter in
    // `preview_dir`; the named cases point `preview_dir` at a folder that does not exist, so that
    // fallback cannot supply the answer.
    std::optional<fs::path> named;
    fs::path preview_dir;
    fs::path path;  // as found
  };
  const Case kCases[] = {
      {dir / "real/quillon-filter", "/nonexistent", dir / "real/quillon-filter"},
      {dir / "link/quillon-filter", "/nonexistent", dir / "link/quillon-filter"},
      {dir / "chain", "/nonexistent", dir / "chain"},
      {dir / "linked-folder/quillon-filter", "/nonexistent", dir / "linked-folder/quillon-filter"},
      // Without --helper: the one beside the preview.
      {std::nullopt, dir / "link", dir / "link/quillon-filter"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto located = locate_helper(c.named, c.preview_dir);
    ASSERT_TRUE(located.has_value()) << located.error().describe();
    // The path is reported as it was found, links included, while the executable and its folder
    // are resolved. For "chain" that means path {d}/chain but program folder {d}/real, reached
    // through two links.
    EXPECT_EQ(located->path, c.path);
    EXPECT_EQ(located->executable, dir / "real/quillon-filter");
    EXPECT_EQ(located->program_folder, dir / "real");
  }
  // The file exists and is named explicitly, but has no execute permission, and that alone must
  // make the lookup fail.
  EXPECT_FALSE(locate_helper(dir / "real/not-executable", "/nonexistent").has_value());
}

// The candidates for a helper whose real folder is `program_folder`, with
// the two fixed places moved into `dir`: the real ones lie outside the
// test's folders.
std::vector<fs::path> candidates_for(const fs::path& program_folder, const fs::path& dir) {
  // Entry 0, the configuration beside the real binary, stays as config_candidates computed it.
  // Only entries 1 and 2 are replaced, and at() throws if the list is ever shorter than three, so
  // a change there shows up here instead of writing out of range.
  std::vector<fs::path> candidates = config_candidates(program_folder);
  candidates.at(1) = dir / "working-dir/quillon-filter.cfg";
  candidates.at(2) = dir / "var/quillon-filter.cfg";
  return candidates;
}

// The request leaves the log fields unset, so the expected lists hold nothing about a log: the
// lines are the search order, one line for each of the three places, and a verdict on the checked
// file. Places after the one used are listed as not looked at, which shows that the search stops
// at the first usable file.
TEST(CheckAsUser, NamesTheFileTheHelperReads) {
  struct Case {
    const char* layout;
    // Adds to the base layout, which already holds real/ with the binary and link/ with a symbolic
    // link to it, so a case creates only the configuration files that make it different.
    std::function<void(const fs::path&)> make;
    const char* helper;  // the installed helper, as named
    const char* config;  // the configuration checked
    std::vector<std::string> expected;
  };
  const std::vector<Case> kCases = {
      {"configuration beside the real binary",
       [](const fs::path& d) { write_file(d / "real/quillon-filter.cfg", "log_level=4\n"); },
       "real/quillon-filter", "real/quillon-filter.cfg",
       {"note: the helper looks for its configuration in these places, in order:",
        "note:   1. {d}/real/quillon-filter.cfg: used",
        "note:   2. {d}/working-dir/quillon-filter.cfg: not looked at",
        "note:   3. {d}/var/quillon-filter.cfg: not looked at",
        "note: {d}/real/quillon-filter.cfg: the helper reads this file"}},
      // Through the link the helper still finds itself in real/: the file
      // beside the link is not read, the fixed third place is.
      {"reached through a symbolic link to the binary",
       [](const fs::path& d) {
         write_file(d / "link/quillon-filter.cfg", "log_level=4\n");
         write_file(d / "var/quillon-filter.cfg", "log_level=2\n");
       },
       "link/quillon-filter", "link/quillon-filter.cfg",
       {"note: the helper looks for its configuration in these places, in order:",
        "note:   1. {d}/real/quillon-filter.cfg: missing",
        "note:   2. {d}/working-dir/quillon-filter.cfg: missing",
        "note:   3. {d}/var/quillon-filter.cfg: used",
        "{d}/link/quillon-filter.cfg: the helper reads {d}/var/quillon-filter.cfg, not this "
        "file: changes here do not reach it"}},
      // The same file by another path is still the file the helper reads.
      {"the real binary's configuration by a linked folder",
       [](const fs::path& d) {
         write_file(d / "real/quillon-filter.cfg", "log_level=4\n");
         // The checked path goes through linked-real/ while the search finds real/. The two
         // strings differ, so only the device and inode numbers in config_id can show that they
         // are one file.
         fs::create_directory_symlink(d / "real", d / "linked-real");
       },
       "link/quillon-filter", "linked-real/quillon-filter.cfg",
       {"note: the helper looks for its configuration in these places, in order:",
        "note:   1. {d}/real/quillon-filter.cfg: used",
        "note:   2. {d}/working-dir/quillon-filter.cfg: not looked at",
        "note:   3. {d}/var/quillon-filter.cfg: not looked at",
        "note: {d}/linked-real/quillon-filter.cfg: the helper reads this file"}},
      {"none",
       [](const fs::path& d) { write_file(d / "draft.cfg", "log_level=4\n"); },
       "link/quillon-filter", "draft.cfg",
       {"note: the helper looks for its configuration in these places, in order:",
        "note:   1. {d}/real/quillon-filter.cfg: missing",
        "note:   2. {d}/working-dir/quillon-filter.cfg: missing",
        "note:   3. {d}/var/quillon-filter.cfg: missing",
        "{d}/draft.cfg: the helper reads no configuration file at all (none of the places it "
        "looks holds one {user} can read), so it runs with its defaults, not with this file"}},
      // A folder and a file that is not UTF-8 are passed over; an empty
      // file ends the search.
      {"passed over, then an empty file",
       [](const fs::path& d) {
         // Creates a folder that bears the configuration file's name. Opening by name would find
         // something there, so the search has to look at the kind of entry and not just at its
         // existence.
         fs::create_directories(d / "real/quillon-filter.cfg");
         // Byte 0xe9 would open a three-byte sequence in UTF-8, but a line end follows instead of
         // a continuation byte, so the text is invalid.
         write_file(d / "working-dir/quillon-filter.cfg", "brand_name=caf\xe9\n");
         write_file(d / "var/quillon-filter.cfg", "");
       },
       "real/quillon-filter", "var/quillon-filter.cfg",
       {"note: the helper looks for its configuration in these places, in order:",
        "note:   1. {d}/real/quillon-filter.cfg: a folder, passed over",
        "note:   2. {d}/working-dir/quillon-filter.cfg: not UTF-8 text, passed over",
        "note:   3. {d}/var/quillon-filter.cfg: used",
        "note: {d}/var/quillon-filter.cfg: the helper reads this file"}},
      // What the helper's read refuses is passed over, and the note says why.
      {"a FIFO and a file over the size limit passed over",
       [](const fs::path& d) {
         fs::create_directories(d / "working-dir");
         // A plain blocking open of a FIFO for reading waits until a writer appears, and none does
         // here. The case therefore also shows that the check refuses the file by its type and
         // does not hang.
         ASSERT_EQ(::mkfifo((d / "real/quillon-filter.cfg").c_str(), 0644), 0);
         // The first line is 12 bytes long and the padding is exactly as long as the limit, so the
         // size is 12 + 16777216 = 16777228, the number in the expected note. The '#' padding
         // makes one long comment-like line and keeps the content plain text, so size is the
         // reason reported.
         write_file(d / "working-dir/quillon-filter.cfg",
                    "log_level=4\n" + std::string(kConfigFileSizeLimit, '#'));
         write_file(d / "var/quillon-filter.cfg", "log_level=2\n");
       },
       "real/quillon-filter", "var/quillon-filter.cfg",
       {"note: the helper looks for its configuration in these places, in order:",
        "note:   1. {d}/real/quillon-filter.cfg: {user} cannot read it (not a regular file (a "
        "FIFO)), passed over",
        "note:   2. {d}/working-dir/quillon-filter.cfg: {user} cannot read it (file of 16777228 "
        "bytes is over the limit of 16777216 bytes), passed over",
        "note:   3. {d}/var/quillon-filter.cfg: used",
        "note: {d}/var/quillon-filter.cfg: the helper reads this file"}},
  };
  // The real file system calls act with the rights of the test process, so the request has to name
  // that same user for the answers and the name in the messages to agree.
  const HelperUser self = find_user_by_id(::geteuid(), ::getegid());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layout);
    test::TempDir scratch("qf-candidates");
    const fs::path dir = fs::canonical(scratch.path());
    make_executable(dir / "real/quillon-filter");
    fs::create_directories(dir / "link");
    fs::create_symlink(dir / "real/quillon-filter", dir / "link/quillon-filter");
    // Runs after the base layout, since the cases link to real/ and put files into existing
    // folders, and before id_of, which needs the finished file to read its identity.
    c.make(dir);

    auto helper = locate_helper(dir / c.helper, "/nonexistent");
    ASSERT_TRUE(helper.has_value()) << helper.error().describe();
    UserCheckRequest request;
    request.config = dir / c.config;
    request.config_id = id_of(request.config);
    // Built from the resolved program folder and not from the path the case names. This is why,
    // with the helper named as link/quillon-filter, the first place is still
    // real/quillon-filter.cfg.
    request.candidates = candidates_for(helper->program_folder, dir);
    request.user = self;
    // This folder does not exist, so no link protection settings are found. Without it the
    // machine's own settings could add warnings when the tests run as root.
    request.sysctl_folder = dir / "no-sysctl";
    EXPECT_EQ(rendered(check_as_user(request, kRealFileSystemCalls)),
              expand(c.expected, dir, self.name));
  }
}

// A user who is not the test's own, so that the permission bits for
// others (or for the group, when `in_group`) decide.
HelperUser other_user(bool in_group) {
  // Picks uid 65534, or 65533 if the test itself runs as 65534, so the user never owns the test's
  // files. With `in_group` the test's effective group joins the list, and the group bits of files
  // created here apply; without it the bits for others do.
  HelperUser user;
  user.name = "mailhelper";
  user.uid = ::geteuid() == 65534 ? 65533 : 65534;
  user.gid = user.uid;
  user.group_name = "mailgroup";
  user.groups = {user.gid};
  if (in_group) user.groups.push_back(::getegid());
  return user;
}

// The bits are evaluated by ComputedUserCalls for a user who need not exist, so these cases run
// without root. The suggested fix follows from the user's groups: for a configuration of mode 0600
// it is chown when the user is outside the file's group and chmod g+r when inside it.
TEST(CheckAsUser, PermissionsComputedFromTheBits) {
  struct Case {
    const char* what;
    // Alters a base layout in which real/ is 0755, logs/ is 0777 and the log in it is 0666. A case
    // that changes nothing therefore has a writable log in logs/ and a helper folder that others
    // may not write.
    std::function<void(const fs::path&)> make;
    bool in_group;
    const char* config;
    const char* log_dir;  // empty: none, the log goes to {d}/real
    std::vector<std::string> expected;
    // When the test runs as root, its files belong to root: what is said
    // instead (empty: the same).
    std::vector<std::string> expected_as_root = {};
  };
  const std::vector<Case> kCases = {
      {"everything in reach",
       [](const fs::path& d) {
         set_mode(d / "real", 0777);
         set_mode(d / "real/quillon-filter.cfg", 0644);
       },
       false, "real/quillon-filter.cfg", "",
       {"note: {d}/real/quillon-filter.log: the log does not exist yet; mailhelper may create "
        "it"}},
      {"configuration for the owner only",
       [](const fs::path& d) { set_mode(d / "real/quillon-filter.cfg", 0600); }, false,
       "real/quillon-filter.cfg", "logs",
       {"{d}/real/quillon-filter.cfg: mailhelper cannot read this file: the helper would pass it "
        "over: Permission denied (os error 13); fix: chown mailhelper "
        "{d}/real/quillon-filter.cfg",
        "note: {d}/logs/quillon-filter.log: mailhelper may append to the log"}},
      {"configuration for the owner only, user in its group",
       [](const fs::path& d) { set_mode(d / "real/quillon-filter.cfg", 0600); }, true,
       "real/quillon-filter.cfg", "logs",
       {"{d}/real/quillon-filter.cfg: mailhelper cannot read this file: the helper would pass it "
        "over: Permission denied (os error 13); fix: chmod g+r {d}/real/quillon-filter.cfg",
        "note: {d}/logs/quillon-filter.log: mailhelper may append to the log"}},
      {"configuration in a folder others may not enter",
       [](const fs::path& d) {
         write_file(d / "private/quillon-filter.cfg", "");
         // Only the folder is closed, so the denial arises on the way to the file. The fix must
         // then name the folder, since changing the file's own mode would not help.
         set_mode(d / "private", 0700);
       },
       false, "private/quillon-filter.cfg", "logs",
       {"{d}/private/quillon-filter.cfg: mailhelper cannot read this file: the helper would pass "
        "it over: mailhelper may not enter {d}/private on the way; fix: chown mailhelper "
        "{d}/private",
        "note: {d}/logs/quillon-filter.log: mailhelper may append to the log"}},
      {"the helper's folder is not writable",
       [](const fs::path&) {}, false, "real/quillon-filter.cfg", "",
       {"{d}/real: mailhelper may not create quillon-filter.log in the log folder (the helper's "
        "own folder): the helper cannot open its log, and nothing is logged: Permission denied "
        "(os error 13); fix: chown mailhelper {d}/real"}},
      {"a log that may not be appended to",
       [](const fs::path& d) { set_mode(d / "logs/quillon-filter.log", 0644); }, true,
       "real/quillon-filter.cfg", "logs",
       {"{d}/logs/quillon-filter.log: mailhelper may not append to the log: the helper cannot "
        "open its log, and nothing is logged: Permission denied (os error 13); fix: chmod g+w "
        "{d}/logs/quillon-filter.log"},
       {"{d}/logs/quillon-filter.log: the log belongs to root, so mailhelper may not append to "
        "it: the helper cannot open its log, and nothing is logged; root made it by running the "
        "helper by hand (it takes no arguments: even --version starts it); fix: chown "
        "mailhelper:mailgroup {d}/logs/quillon-filter.log"}},
      {"log_dir names a file",
       [](const fs::path& d) { write_file(d / "log-file", "x"); }, false,
       "real/quillon-filter.cfg", "log-file",
       {"{d}/log-file: log_dir names a file, not a folder: the helper cannot open its log, and "
        "nothing is logged"}},
      {"the log is a folder",
       [](const fs::path& d) {
         // The base layout has already put a file under this name, and a folder cannot be created
         // until it is gone.
         fs::remove(d / "logs/quillon-filter.log");
         fs::create_directories(d / "logs/quillon-filter.log");
       },
       false,
       "real/quillon-filter.cfg", "logs",
       {"{d}/logs/quillon-filter.log: is a folder, not a log file: the helper cannot open its "
        "log, and nothing is logged"}},
      {"a missing log folder that may not be created",
       [](const fs::path&) {}, false, "real/quillon-filter.cfg", "new/logs",
       {"{d}/new/logs: the log folder (log_dir) does not exist, and mailhelper may not create it "
        "in {d} (Permission denied (os error 13)): the helper cannot open its log, and nothing "
        "is logged; fix: install -d -o mailhelper -g mailgroup {d}/new/logs"}},
      {"a missing log folder that the helper creates",
       [](const fs::path& d) {
         fs::create_directories(d / "open");
         // Two levels, new/ and logs/, are missing below this folder, so the nearest folder that
         // exists decides whether they can be created. In the case before, that is {d} itself,
         // where others may not write.
         set_mode(d / "open", 0777);
       },
       false, "real/quillon-filter.cfg", "open/new/logs",
       {"note: {d}/open/new/logs: the log folder (log_dir) does not exist yet; the helper creates "
        "it and quillon-filter.log in it"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Other users must be able to enter the scratch folder itself. Otherwise every path would be
    // refused on the way in and no case would get as far as the bits it is about.
    test::TempDir scratch("qf-rights", test::TempDir::Reach::Everyone);
    const fs::path dir = fs::canonical(scratch.path());
    write_file(dir / "real/quillon-filter.cfg", "");
    write_file(dir / "logs/quillon-filter.log", "");
    set_mode(dir / "real", 0755);
    set_mode(dir / "logs", 0777);
    set_mode(dir / "logs/quillon-filter.log", 0666);
    c.make(dir);

    UserCheckRequest request;
    request.config = dir / c.config;
    request.user = other_user(c.in_group);
    ConfigMap map;
    // With an empty log_dir the key stays out of the map, so log_file_path falls back to the
    // helper's folder. log_dir_set tells the check the same thing, and it decides whether a
    // message says "log_dir" or "the helper's own folder".
    if (*c.log_dir != '\0') map["log_dir"] = (dir / c.log_dir).string();
    request.log_dir_set = *c.log_dir != '\0';
    request.log_file = log_file_path(map, dir / "real");
    // Taken after the case's changes and compared after the check. A check that tried out its
    // rights by creating the log or its folder would leave a trace and fail here.
    const auto before = qf::test::folder_snapshot(dir);
    const ComputedUserCalls computed(request.user);
    // Who else may write the log is the next test's business: the folders
    // here are open to everyone so that the bits decide.
    std::vector<std::string> said;
    for (const std::string& line : rendered(check_as_user(request, computed.calls()))) {
      if (line.find(": others than mailhelper may write") == std::string::npos) {
        said.push_back(line);
      }
    }
    // The alternative list applies only if the case has one. The other cases expect the same lines
    // whoever runs the test.
    const bool as_root = ::geteuid() == 0 && !c.expected_as_root.empty();
    EXPECT_EQ(said, expand(as_root ? c.expected_as_root : c.expected, dir));
    EXPECT_EQ(qf::test::folder_snapshot(dir), before) << "the check changed something";
  }
}

// Others who may write the log or its folder can lead the helper to write
// where they choose. The user is the test's own, with a primary group that
// is not the folders' group, so the group's bits count as others'.
TEST(CheckAsUser, WarnsWhenOthersMayWriteTheLog) {
  struct Case {
    const char* what;
    mode_t folder_mode;
    mode_t file_mode;  // 0: no log yet
    std::vector<std::string> expected;
  };
  // "{who}" is filled in while the table is built and "{g}" only after expand, because the group's
  // name depends on who runs the test.
  const std::string kFolder =
      "{d}/logs: others than helper may write the log folder (log_dir) ({who}): any of them can "
      "put a file or a link of their own at quillon-filter.log (after a rotation, say), and the "
      "helper writes its lines there; fix: chmod ";
  const std::string kFile =
      "{d}/logs/quillon-filter.log: others than helper may write the log ({who}): any of them "
      "can add lines the helper never wrote, or empty it; fix: chmod ";
  const std::string kAppend = "note: {d}/logs/quillon-filter.log: helper may append to the log";
  const std::vector<Case> kCases = {
      {"the user's alone", 0755, 0644, {kAppend}},
      {"a folder its group may write", 0775, 0644,
       {qf::test::replace_all(kFolder, "{who}", "group {g}") + "g-w {d}/logs", kAppend}},
      {"a sticky folder every user may write", 01777, 0,
       {qf::test::replace_all(kFolder, "{who}", "group {g}, every user") + "go-w {d}/logs",
        "note: {d}/logs/quillon-filter.log: the log does not exist yet; helper may create it"}},
      {"a log every user may write", 0755, 0602,
       {qf::test::replace_all(kFile, "{who}", "every user") + "o-w {d}/logs/quillon-filter.log",
        kAppend}},
      {"a log its group and every user may write", 0755, 0666,
       {qf::test::replace_all(kFile, "{who}", "group {g}, every user") +
            "go-w {d}/logs/quillon-filter.log",
        kAppend}},
  };
  HelperUser user;
  user.name = "helper";
  user.uid = ::geteuid();
  // The primary group must differ from the group of the files, which is normally the test's
  // effective group, hence the second value for when that is 65533 itself. The effective group is
  // still listed among the user's groups, so membership alone does not stop its other members from
  // counting as others.
  user.gid = ::getegid() == 65533 ? 65532 : 65533;
  user.group_name = "helpers";
  user.groups = {user.gid, ::getegid()};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::TempDir scratch("qf-writers");
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directories(dir / "logs");
    set_mode(dir / "logs", c.folder_mode);
    if (c.file_mode != 0) {
      ASSERT_TRUE(write_file(dir / "logs/quillon-filter.log", ""));
      set_mode(dir / "logs/quillon-filter.log", c.file_mode);
    }
    ASSERT_TRUE(write_file(dir / "quillon-filter.cfg", ""));
    UserCheckRequest request;
    request.config = dir / "quillon-filter.cfg";
    request.user = user;
    request.log_dir_set = true;
    request.log_file = dir / "logs/quillon-filter.log";
    request.sysctl_folder = dir / "no-sysctl";
    std::vector<std::string> expected = expand(c.expected, dir);
    for (std::string& line : expected) line = replace_all(line, "{g}", group_name_of(::getegid()));
    EXPECT_EQ(rendered(check_as_user(request, kRealFileSystemCalls)), expected);
  }
}

// Names made by others reach the terminal escaped, in the findings' files
// and inside their messages and fixes alike.
TEST(CheckAsUser, PathsFromOutsideAreEscaped) {
  test::TempDir scratch("qf-escaped");
  const fs::path dir = fs::canonical(scratch.path());
  // The name holds an escape sequence that sets a terminal's title, ended by a bell, and U+009B, a
  // control character that takes the two bytes c2 9b in UTF-8. Mode 0777 then provokes a warning,
  // so that this name appears in a message and in its fix.
  const fs::path logs = dir / "logs\x1b]0;x\x07\xc2\x9b";
  fs::create_directories(logs);
  set_mode(logs, 0777);
  ASSERT_TRUE(write_file(dir / "real/quillon-filter.cfg", ""));
  fs::create_directories(dir / "real/quillon-filter.cfg\r");  // a candidate passed over
  HelperUser user = find_user_by_id(::geteuid(), ::getegid());
  UserCheckRequest request;
  request.config = dir / "real/quillon-filter.cfg";
  request.config_id = id_of(request.config);
  request.candidates = {dir / "real/quillon-filter.cfg\r", dir / "real/quillon-filter.cfg"};
  request.user = user;
  request.log_dir_set = true;
  request.log_file = logs / "quillon-filter.log";
  request.sysctl_folder = dir / "no-sysctl";
  const std::string report = render_findings(check_as_user(request, kRealFileSystemCalls));
  for (const char c : report) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
    // 0x20 even in legitimate UTF-8 text, so the byte is compared as unsigned.
    const auto byte = static_cast<unsigned char>(c);
    // Besides the ASCII control characters and 0x7f, this rejects 0xc2, the lead byte of U+0080 to
    // U+00BF, the range that includes the control characters U+0080 to U+009F. Line ends are
    // allowed because they separate the findings.
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f && byte != 0xc2)) << report;
  }
  EXPECT_NE(report.find("quillon-filter.cfg\\x0d: a folder, passed over"), std::string::npos)
      << report;
  // U+009B comes out as the single escape \x9b, by code point and not as two bytes. The fix says
  // o-w and not go-w because the folder's group is this user's primary group, and the path is
  // quoted since it is meant to be pasted into a shell.
  EXPECT_NE(report.find("; fix: chmod o-w '" + dir.string() + "/logs\\x1b]0;x\\x07\\x9b'"),
            std::string::npos)
      << report;
}

// A helper that runs as root is told when the kernel's link protections
// are off. The settings are read from a folder of the test's own.
TEST(CheckAsUser, WarnsARootHelperOfLinkProtectionsTurnedOff) {
  struct Case {
    const char* what;
    // The content is written as it stands, so the table also covers a value without a line end, a
    // missing file and text that is not a number. The last two give no warning: the setting has to
    // be read as 0 for that.
    const char* hardlinks;  // the file's content; nullptr: no such file
    const char* symlinks;
    bool root;
    std::vector<std::string> warned;  // the settings named, in order
  };
  const std::vector<Case> kCases = {
      {"both on", "1\n", "1\n", true, {}},
      {"hard links unprotected", "0\n", "1\n", true, {"fs.protected_hardlinks"}},
      {"symbolic links unprotected", "1\n", "0\n", true, {"fs.protected_symlinks"}},
      {"both off, no line end", "0", "0", true,
       {"fs.protected_hardlinks", "fs.protected_symlinks"}},
      {"both off, but the helper is no root", "0\n", "0\n", false, {}},
      {"a kernel without them", nullptr, nullptr, true, {}},
      {"no number", "zero\n", "\n", true, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::TempDir scratch("qf-sysctl");
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directories(dir / "fs");
    if (c.hardlinks) {
      ASSERT_TRUE(write_file(dir / "fs/protected_hardlinks", c.hardlinks));
    }
    if (c.symlinks) {
      ASSERT_TRUE(write_file(dir / "fs/protected_symlinks", c.symlinks));
    }
    ASSERT_TRUE(write_file(dir / "quillon-filter.cfg", ""));
    UserCheckRequest request;
    request.config = dir / "quillon-filter.cfg";
    // The check judges the user in the request and not the one running the test, so the root cases
    // work without root. The files are still opened with the test's own rights.
    request.user = c.root ? HelperUser{"root", 0, 0, "root", {0}} : other_user(false);
    request.sysctl_folder = dir / "fs";
    std::vector<std::string> warned;
    for (const Finding& finding : check_as_user(request, kRealFileSystemCalls)) {
      // Notes about the configuration appear here too and are skipped, so that the list compared
      // holds only the settings warned about.
      if (finding.kind != FindingKind::Warning) continue;
      const std::string_view message = finding.message;
      // The message starts with the setting's name, and the text up to the first space is copied
      // into a string of its own. It is then reused to check that the suggested sysctl command
      // names the same setting.
      warned.emplace_back(message.substr(0, message.find(' ')));
      EXPECT_NE(message.find(" is 0 and the helper runs as root: "), std::string_view::npos)
          << message;
      EXPECT_NE(message.find("; fix: sysctl -w " + warned.back() + "=1"), std::string_view::npos)
          << message;
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(BitsAllow, OwnerGroupOthersAndRoot) {
  // The structure is filled in by hand, so no file, user or special right is needed. Mode 0640
  // gives the owner read and write, group 20 read, and others nothing; the member belongs to group
  // 20 only through the extra groups, as the primary group is 11.
  struct stat info {};
  info.st_uid = 10;
  info.st_gid = 20;
  info.st_mode = S_IFREG | 0640;
  const HelperUser owner{"o", 10, 10, "o", {10}};
  const HelperUser member{"m", 11, 11, "m", {11, 20}};
  const HelperUser other{"x", 12, 12, "x", {12}};
  const HelperUser root{"root", 0, 0, "root", {0}};
  EXPECT_TRUE(bits_allow(info, owner, R_OK | W_OK));
  EXPECT_FALSE(bits_allow(info, owner, X_OK));
  EXPECT_TRUE(bits_allow(info, member, R_OK));
  EXPECT_FALSE(bits_allow(info, member, W_OK));
  EXPECT_FALSE(bits_allow(info, other, R_OK));
  EXPECT_TRUE(bits_allow(info, root, R_OK | W_OK));
  EXPECT_FALSE(bits_allow(info, root, X_OK));  // no x bit for anyone
  // The owner's bits count for the owner even where others' would allow.
  info.st_mode = S_IFREG | 0044;
  EXPECT_FALSE(bits_allow(info, owner, R_OK));
}

// The checks as the helper's user made for real: a child drops to uid
// 65534, so the kernel itself refuses. Only root can drop to another user.
TEST(RunCheck, AsAnUnprivilegedUserInAChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can run a check as another user";
  auto nobody = find_user("65534");
  ASSERT_TRUE(nobody.has_value()) << nobody.error().describe();

  // The helper's own configuration can be read, so the search stops there
  // and never reaches the fixed places outside the test's folder.
  test::TempDir scratch("qf-child", test::TempDir::Reach::Everyone);
  const fs::path dir = fs::canonical(scratch.path());
  make_executable(dir / "real/quillon-filter");
  const std::string log_dir_line = "log_dir=" + (dir / "logs").string() + "\n";
  const fs::path installed = dir / "real/quillon-filter.cfg";
  const fs::path draft = dir / "draft.cfg";
  write_file(installed, log_dir_line);
  // Both files name the same log folder. The draft is the file being checked, and although uid
  // 65534 cannot read it, the report still covers the log folder it sets.
  write_file(draft, log_dir_line);
  fs::create_directories(dir / "logs");
  set_mode(dir / "real", 0755);
  set_mode(installed, 0644);
  set_mode(draft, 0600);
  set_mode(dir / "logs", 0755);
  // Taken after the last change of mode, so that a difference later can come only from the check
  // or its child process.
  const auto before = qf::test::folder_snapshot(dir);

  const CheckOutcome refused =
      run_check({draft, dir / "real/quillon-filter", "/nonexistent", "65534"});
  ASSERT_FALSE(refused.usage_error.has_value()) << *refused.usage_error;
  EXPECT_EQ(heaviest_kind(refused.findings), FindingKind::Warning);
  // These lines are looked for one by one in the report, so other lines may stand between them.
  // The three warnings counted at the end are that the helper reads another file, that the draft
  // is unreadable and that the log cannot be created.
  const std::vector<std::string> expected_lines = expand(
      {"note: checked as user {user} (--user), by a child process running as that user",
       "note:   1. {d}/real/quillon-filter.cfg: used",
       "{d}/draft.cfg: the helper reads {d}/real/quillon-filter.cfg, not this file: changes here "
       "do not reach it",
       "{d}/draft.cfg: {user} cannot read this file: the helper would pass it over: Permission "
       "denied (os error 13); fix: chown {user} {d}/draft.cfg",
       "{d}/logs: {user} may not create quillon-filter.log in the log folder (log_dir): the "
       "helper cannot open its log, and nothing is logged: Permission denied (os error 13); fix: "
       "chown {user} {d}/logs",
       "{d}/draft.cfg: 3 warnings"},
      dir, nobody->name);
  for (const std::string& line : expected_lines) {
    EXPECT_NE(refused.report.find(line + "\n"), std::string::npos)
        << "missing: " << line << "\nin:\n" << refused.report;
  }
  EXPECT_EQ(qf::test::folder_snapshot(dir), before) << "the check changed something";

  // Given to that user, with no --user: the owner of the helper's folder
  // is taken, and nothing is left to warn about.
  for (const fs::path& path : {installed, dir / "logs", dir / "real"}) {
    ASSERT_EQ(::chown(path.c_str(), nobody->uid, nobody->gid), 0) << path;
  }
  const CheckOutcome allowed =
      run_check({installed, dir / "real/quillon-filter", "/nonexistent", std::nullopt});
  EXPECT_EQ(heaviest_kind(allowed.findings), FindingKind::Note) << allowed.report;
  for (const std::string& line : expand(
           {"note: checked as user {user}, the owner of the log folder {d}/logs, since no helper "
            "process runs (name another with --user), by a child process running as that user",
            "note:   1. {d}/real/quillon-filter.cfg: used",
            "note: {d}/logs/quillon-filter.log: the log does not exist yet; {user} may create it",
            "{d}/real/quillon-filter.cfg: no problems found"},
           dir, nobody->name)) {
    EXPECT_NE(allowed.report.find(line + "\n"), std::string::npos)
        << "missing: " << line << "\nin:\n" << allowed.report;
  }
}

// Without --user the check finds the helper's user itself: the user of a
// running helper, else the owner of the log folder, else the owner of the
// helper's folder; as root with none of them it warns. Only root can give
// folders to another user and start a helper as one.
TEST(RunCheck, FindsTheHelpersUserItself) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: only root can give folders to another user and start the "
                    "helper as one";
  }
  auto nobody = find_user("65534");
  ASSERT_TRUE(nobody.has_value()) << nobody.error().describe();
  test::TempDir scratch("qf-infer", test::TempDir::Reach::Everyone);
  const fs::path dir = fs::canonical(scratch.path());
  const fs::path helper = dir / "real/quillon-filter";
  // A copy of the built helper is used instead of the shell stub, because a running helper is
  // recognised by its executable, and a script's process would show the shell there.
  ASSERT_TRUE(write_file(helper, qf::test::read_file(QF_BINARY_PATH)));
  set_mode(helper, 0755);
  const fs::path config = dir / "real/quillon-filter.cfg";
  ASSERT_TRUE(write_file(config, "log_dir=" + (dir / "logs").string() + "\n"));
  set_mode(config, 0644);
  fs::create_directories(dir / "logs");
  set_mode(dir / "logs", 0755);
  set_mode(dir / "real", 0755);

  struct Case {
    const char* what;
    // Folders handed to uid 65534 for this case; the others go back to root. In the case for the
    // helper's folder the log folder is root's, which shows that root as an owner is passed over
    // and the next candidate is tried.
    std::vector<fs::path> given_to_nobody;
    bool helper_running;
    std::string said;  // the start of the line that says who
  };
  const Case kCases[] = {
      {"nothing but root's", {}, false,
       "warning: checked as user root, this program's own, since no helper process runs and "
       "{d}/real and {d}/logs belong to root (name the mail server's helper user with --user)"},
      {"the log folder", {dir / "logs"}, false,
       "note: checked as user {user}, the owner of the log folder {d}/logs, since no helper "
       "process runs (name another with --user)"},
      {"the helper's folder", {dir / "real"}, false,
       "note: checked as user {user}, the owner of {d}/real (name another with --user)"},
      {"a running helper", {}, true,
       "note: checked as user {user}, who runs the helper now (process {pid}) (name another "
       "with --user)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The cases share one scratch folder, so both owners are set anew in every round. Otherwise
    // the log folder given away in one case would decide the next.
    for (const fs::path& path : {dir / "logs", dir / "real"}) {
      const bool given =
          std::find(c.given_to_nobody.begin(), c.given_to_nobody.end(), path) !=
          c.given_to_nobody.end();
      ASSERT_EQ(::chown(path.c_str(), given ? nobody->uid : 0, given ? nobody->gid : 0), 0);
    }
    // Declared outside the condition because its pid is asked for below in all cases; where no
    // helper was started the value goes unused, as those lines hold no "{pid}".
    qf::test::ChildProcess running;
    if (c.helper_running) {
      ASSERT_EQ(running.start({helper.string()}, dir, {.run_as = nobody->uid}), "");
      // Until the child has become the helper, its executable is another.
      const auto give_up = qf::test::Clock::now() + 10s;
      // Polls for up to 10 seconds. If the helper never shows up, the loop just ends and the
      // comparison below fails with the report printed.
      while (find_running_helpers(helper).empty() && qf::test::Clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
      }
    }
    const CheckOutcome outcome = run_check({config, helper, "/nonexistent", std::nullopt});
    const std::string said = qf::test::replace_all(
        expand({c.said}, dir, nobody->name).front(), "{pid}", std::to_string(running.pid()));
    // The leading line end ties the text to the start of a line, and since none is added after it,
    // the report's line may go on past the expected part.
    EXPECT_NE(outcome.report.find("\n" + said), std::string::npos)
        << "missing: " << said << "\nin:\n" << outcome.report;
    if (c.given_to_nobody.empty() && !c.helper_running) {
      // Root standing in for the helper's user is never "no problems found".
      EXPECT_EQ(heaviest_kind(outcome.findings), FindingKind::Warning) << outcome.report;
    }
    if (c.helper_running) {
      // The end of its input is what makes the helper finish, and a clean exit within 30 seconds
      // is expected before the next case changes the owners again.
      running.close_stdin();
      EXPECT_EQ(running.wait_exit(30s), "exited 0");
    }
  }
}

// A log that root made (the helper run by hand as root) is named with the
// fix, whether the user is named or found, and whether a helper runs or
// not. Only root can make a file of root's in a folder of another user's.
TEST(RunCheck, NamesTheLogRootMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can make a log of root's";
  auto nobody = find_user("65534");
  ASSERT_TRUE(nobody.has_value()) << nobody.error().describe();
  test::TempDir scratch("qf-root-log", test::TempDir::Reach::Everyone);
  const fs::path dir = fs::canonical(scratch.path());
  make_executable(dir / "real/quillon-filter");
  const fs::path config = dir / "real/quillon-filter.cfg";
  ASSERT_TRUE(write_file(config, "log_dir=" + (dir / "logs").string() + "\n"));
  set_mode(dir / "real", 0755);
  set_mode(config, 0644);
  fs::create_directories(dir / "logs");
  set_mode(dir / "logs", 0755);
  // The folder is handed over but the log written after it stays root's, as a new file belongs to
  // the user who creates it. With mode 0644 uid 65534 can then read the log but not append to it,
  // even in its own folder.
  ASSERT_EQ(::chown((dir / "logs").c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_TRUE(write_file(dir / "logs/quillon-filter.log", "2026-01-01 00:00:00 INFO x\n"));
  set_mode(dir / "logs/quillon-filter.log", 0644);

  const std::string said = expand(
      {"{d}/logs/quillon-filter.log: the log belongs to root, so {user} may not append to it: "
       "the helper cannot open its log, and nothing is logged; root made it by running the "
       "helper by hand (it takes no arguments: even --version starts it); fix: chown "
       "{user}:" + nobody->group_name + " {d}/logs/quillon-filter.log"},
      dir, nobody->name).front();
  // The first round names the user, the second leaves it open so that the owner of the log folder
  // is found. Both must give exactly the same line, matched here from line end to line end.
  for (const std::optional<std::string>& named : {std::optional<std::string>("65534"),
                                                  std::optional<std::string>()}) {
    SCOPED_TRACE(named.value_or("found"));
    CheckRequest request{config, dir / "real/quillon-filter", "/nonexistent", named};
    request.sysctl_folder = dir / "no-sysctl";
    const CheckOutcome outcome = run_check(request);
    EXPECT_NE(outcome.report.find("\n" + said + "\n"), std::string::npos)
        << "missing: " << said << "\nin:\n" << outcome.report;
  }
}

TEST(RunCheck, UnreadableConfigurationIsStatusTwo) {
  test::TempDir scratch("qf-unreadable");
  // The path is deliberately used as the scratch folder gives it, since the report is compared in
  // full and has to repeat the configuration's path as it was passed in.
  const std::string dir = scratch.path();
  fs::create_directories(dir + "/folder.cfg");
  const CheckOutcome folder = run_check({dir + "/folder.cfg", std::nullopt, "/nonexistent", {}});
  EXPECT_EQ(heaviest_kind(folder.findings), FindingKind::CannotRun);
  // The whole report is compared, not searched: when the configuration is a folder, this one line
  // is all that is said, with no notes on search order, user or log.
  EXPECT_EQ(folder.report, dir + "/folder.cfg: is a folder: " + std::string(kPassedOver) + "\n");
  const CheckOutcome unknown_user = run_check({QF_SAMPLES_DIR "/quillon-filter.cfg",
                                               std::nullopt, "/nonexistent", "no such user"});
  // An unknown user is a mistake in the request and not a finding about the installation, so it
  // comes back in usage_error.
  EXPECT_EQ(unknown_user.usage_error, "no user no such user");
}

}  // namespace
}  // namespace qf::check
