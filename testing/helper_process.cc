/*
 * Prepares a sandbox folder, then starts the helper binary in it, directly or behind the wrapper
 * command from the environment. The environment is read anew at each call, so time limits and
 * command line follow the same variable. Sandbox methods work on files under one temporary folder;
 * show_fixed_folder only records mounts in the ChildSetup, which take effect once that set-up is
 * passed to Helper::start.
 */
#include "testing/helper_process.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qf::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Clock::duration scaled_for_wrapper(Clock::duration limit) {
  const char* wrapper = std::getenv("QF_HELPER_WRAPPER");
  // A variable set to empty text counts as unset: 20s stays 20s, while with a wrapper it becomes
  // 200s.
  return wrapper != nullptr && *wrapper != '\0' ? limit * 10 : limit;
}

Clock::duration answer_timeout() { return scaled_for_wrapper(20s); }

Clock::duration exit_timeout() { return scaled_for_wrapper(30s); }

std::vector<std::string> helper_wrapper() {
  std::vector<std::string> words;
  const char* text = std::getenv("QF_HELPER_WRAPPER");
  if (text == nullptr) return words;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    // A run of spaces gives `end` 0 and adds no word, so "a  b" splits into "a" and "b".
    if (end > 0) words.emplace_back(rest.substr(0, end));
    // Skips the word and its space; the min keeps the last word, which has no space after it, from
    // running past the end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (!words.empty()) words[0] = find_program(words[0]);
  return words;
}

std::string Helper::start(const fs::path& binary, const fs::path& dir, const ChildSetup& setup) {
  std::vector<std::string> command = helper_wrapper();
  command.push_back(binary.string());
  return ChildProcess::start(command, dir, setup);
}

Sandbox::Sandbox(const fs::path& binary, const fs::path& samples_dir, TempDir::Reach reach)
    : dir_("qf-blackbox", reach), samples_dir_(samples_dir) {
  std::error_code error;
  fs::copy_file(binary, this->binary(), error);
  if (error) {
    std::fprintf(stderr, "cannot copy %s into %s: %s\n", binary.c_str(), dir_.path().c_str(),
                 error.message().c_str());
    // Without the binary no test using the sandbox could mean anything, and a constructor has no
    // result to report through.
    std::abort();
  }
  fs::permissions(this->binary(), fs::perms(0755));
  write_config("");
}

std::string Sandbox::expand(std::string_view text) const {
  return replace_all(std::string(text), "%T", dir_.path());
}

void Sandbox::write_config(std::string_view text) const { write_file(config_path(), expand(text)); }

void Sandbox::remove_config() const {
  std::error_code ignored;
  fs::remove(config_path(), ignored);
}

fs::path Sandbox::add_sample(std::string_view name, std::string_view relative) const {
  const fs::path target = dir() / relative;
  write_file(target, read_file(samples_dir_ / "queue" / name));
  return target;
}

// The stand-in mirrors /var: "fixed-root/Tessmark/Helpers/quillon-filter".
fs::path Sandbox::fixed_folder() const {
  // Dropping the "/var" prefix lets the same tree serve both mounts in show_fixed_folder: its
  // "Tessmark" folder alone, or the whole root.
  const fs::path folder =
      dir() / "fixed-root" / fs::path(kFixedHelperFolder).lexically_relative("/var");
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

std::string Sandbox::show_fixed_folder(ChildSetup& setup) const {
  if (const std::string& reason = private_mounts_unavailable(); !reason.empty()) {
    return "no private mount namespace here (" + reason + ")";
  }
  const fs::path root = dir() / "fixed-root";
  fixed_folder();
  std::error_code error;
  // A bind mount needs an existing target, so the narrow mount is possible only where the machine
  // already has this folder.
  if (fs::is_directory("/var/Tessmark", error)) {
    setup.bind_mounts.push_back({(root / "Tessmark").string(), "/var/Tessmark"});
    return {};
  }
  // Links through /var would lead back into the covered /var.
  if (!fs::relative(fs::canonical(dir(), error), "/var").string().starts_with("..")) {
    return "the sandbox lies under /var";
  }
  // No /var/Tessmark to cover: the stand-in covers /var itself, and links
  // from it lead to every other entry of the real /var, which stays in
  // sight at "real-var" (the sandbox, a wrapper's files or the checkout may
  // lie under /var).
  const fs::path real = dir() / "real-var";
  fs::create_directory(real, error);
  for (const std::string& name : folder_entries("/var")) {
    if (name != "Tessmark") fs::create_symlink(real / name, root / name, error);
  }
  // The order matters: the real /var must be bound to "real-var" before the second mount hides it,
  // or the links would have nothing to lead to.
  setup.bind_mounts.push_back({"/var", real.string()});
  setup.bind_mounts.push_back({root.string(), "/var"});
  return {};
}

}  // namespace qf::test
