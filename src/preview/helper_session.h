// Running the real helper as the mail server runs it, on copies of the
// messages: a scratch folder holding a copy of the helper binary with the
// preview's configuration file beside it, and the helper as a child
// process spoken to over pipes with the line protocol.
//
// Not thread-safe: one session per thread. The owners here remove their
// folder and end their child process when they go away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"

namespace qf::preview {

// A folder made for one preview and removed, with everything in it, when
// the holder goes away.
class ScratchFolder {
 public:
  // Makes a new folder "quillon-filter-preview.XXXXXX" in $TMPDIR, or in
  // /tmp when TMPDIR is unset or empty. Fails with the system's error.
  [[nodiscard]] static std::expected<ScratchFolder, std::string> create();

  ~ScratchFolder();
  // Owns a folder on disk: a copy would remove it twice.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The helper as a child process: standard input and output on pipes,
// standard error on the null device.
class HelperProcess {
 public:
  // Starts `binary` in `working_dir` with the environment of this process
  // and the default action for SIGPIPE. Fails when the pipes cannot be
  // made or the program cannot be run.
  [[nodiscard]] static std::expected<HelperProcess, std::string> start(
      const std::filesystem::path& binary, const std::filesystem::path& working_dir);

  // Kills and reaps a child that is still running.
  ~HelperProcess();
  // Owns a child process and its pipes.
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&&) = delete;

  // Writes `line` and a LF to the helper's standard input.
  [[nodiscard]] std::expected<void, std::string> send_line(std::string_view line);

  // Returns the next line of the helper's output without its CR LF,
  // passing over keepalive lines. Fails when no line comes within
  // `timeout` or the output ends.
  [[nodiscard]] std::expected<std::string, std::string> read_line(
      std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the helper to end and returns how it ended:
  // "exit status N" or "killed by signal N". A helper still running then is
  // killed, and that is the failure.
  [[nodiscard]] std::expected<std::string, std::string> wait_exit(
      std::chrono::milliseconds timeout);

 private:
  HelperProcess(pid_t pid, UniqueFd input, UniqueFd output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd input_;
  UniqueFd output_;
  std::string pending_;  // output read but not yet handed out as a line
};

// Returns the configuration the helper gets for a preview: `config_text`
// followed by modify_files=true, log_level=4 and log_dir=`log_dir`, which
// win over the file's own lines for those keys (the last line for a key
// wins). Every other setting stays as configured.
std::string preview_config_text(std::string_view config_text, std::string_view log_dir);

inline constexpr std::chrono::milliseconds kAnswerTimeout = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kExitTimeout = std::chrono::seconds(30);

struct HelperRunResult {
  std::size_t files_answered = 0;      // FILE commands answered, from the first on
  std::optional<std::string> failure;  // why the helper stopped short, if it did
};

// Talks to a started helper as the mail server would: "INTF", one "FILE
// path" per entry of `paths`, each answered before the next is sent, then
// "QUIT", and waits for it to end with status 0. Stops at the first missing
// or wrong answer, or a wrong exit, and says why.
HelperRunResult drive_helper(HelperProcess& helper, std::span<const std::string> paths,
                             std::chrono::milliseconds answer_timeout = kAnswerTimeout);

}  // namespace qf::preview
