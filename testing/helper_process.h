// Test support: runs the quillon-filter binary as the mail server does, as
// a child process with pipes on its standard input, output and error, in a
// Sandbox: a fresh folder that holds a copy of the binary (its program
// directory) and, unless a test says otherwise, an empty quillon-filter.cfg
// beside it, which ends the configuration search with the defaults so that
// no test helper reads the machine's own configuration at the fixed path.
// Used by the black-box and fault tests, the reliability tools and the
// end-to-end benchmark.
//
//   using namespace qf::test;
//   Sandbox box(QF_BINARY_PATH, QF_SAMPLES_DIR);
//   box.write_config("modify_files=true\n");
//   Helper helper;
//   ASSERT_EQ(helper.start(box.binary(), box.dir(), {}), "");
//   helper.send(box.expand("1 FILE %T/queue/m.qf\n"));
//   EXPECT_EQ(helper.read_line(answer_timeout()), "1 OK\r\n");
//
// With QF_HELPER_WRAPPER set (e.g. "valgrind --error-exitcode=99 ..."), the
// helper is started through that command, the binary's path its last word,
// and the waiting limits grow tenfold. Not thread-safe, like ChildProcess.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"

namespace qf::test {

// The folder the helper takes its configuration from when neither of the
// first two candidates is usable: fixed, whatever folder it runs from.
inline constexpr std::string_view kFixedHelperFolder = "/var/Tessmark/Helpers/quillon-filter";

// Returns `limit`, ten times over when the helper runs under a wrapper
// (QF_HELPER_WRAPPER set), which slows it down by that much.
Clock::duration scaled_for_wrapper(Clock::duration limit);

// Generous limits for one answer and for the end of the process: the
// machine running the tests is shared and may be slow. Both scaled.
Clock::duration answer_timeout();
Clock::duration exit_timeout();

// The words of QF_HELPER_WRAPPER (split at spaces), for starting the
// helper through a checker such as valgrind; empty when the variable is
// unset. The first word is looked up in PATH when it holds no "/".
std::vector<std::string> helper_wrapper();

// One run of the helper binary as the mail server's child process.
class Helper : public ChildProcess {
 public:
  // Starts `binary`, through the wrapper if one is set, with `dir` as its
  // working directory. Returns empty text on success, else which step of
  // starting the child failed and why.
  std::string start(const std::filesystem::path& binary, const std::filesystem::path& dir,
                    const ChildSetup& setup);
};

// A fresh folder holding a copy of the helper binary (its program
// directory) and serving as its working directory. Made under the usual
// temporary folder, of mode 0755 and reachable by every user (else under
// /tmp), so that a helper started as another user can run from it, however
// closed the folder of the checkout or of TMPDIR is. Removed at the end.
class Sandbox {
 public:
  // Writes an empty quillon-filter.cfg beside the binary: the defaults.
  // `reach` Owner keeps the folder where TMPDIR says even when other users
  // cannot reach it (for a benchmark that must run on a given disk).
  Sandbox(const std::filesystem::path& binary, const std::filesystem::path& samples_dir,
          TempDir::Reach reach = TempDir::Reach::Everyone);
  // Owns a folder on disk.
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path binary() const { return dir() / "quillon-filter"; }
  std::filesystem::path config_path() const { return dir() / "quillon-filter.cfg"; }
  std::filesystem::path log_path() const { return dir() / "quillon-filter.log"; }
  std::filesystem::path path(std::string_view relative) const { return dir() / relative; }

  // `text` with every "%T" replaced by this folder's path.
  std::string expand(std::string_view text) const;

  // Writes quillon-filter.cfg beside the binary, "%T" expanded.
  void write_config(std::string_view text) const;
  // Removes quillon-filter.cfg beside the binary.
  void remove_config() const;

  // Copies samples/queue/`name` to `relative` inside this folder and
  // returns its path.
  std::filesystem::path add_sample(std::string_view name, std::string_view relative) const;

  // This sandbox's stand-in for kFixedHelperFolder (made on first use):
  // a helper started with show_fixed_folder's set-up sees this folder
  // there, and nothing of the machine's own.
  std::filesystem::path fixed_folder() const;
  // Adds to `setup` the bind mounts that put fixed_folder() in place of
  // kFixedHelperFolder, made in the child's own mount namespace. Returns
  // empty text on success, else why this machine cannot do it.
  std::string show_fixed_folder(ChildSetup& setup) const;

 private:
  TempDir dir_;
  std::filesystem::path samples_dir_;
};

}  // namespace qf::test
