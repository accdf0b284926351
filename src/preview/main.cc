// quillon-filter-preview: shows what quillon-filter would do to an
// administrator's own messages under a configuration file, by running the
// real helper on copies of them. Reads the command line, runs the preview
// and prints its report.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "src/preview/preview.h"

namespace {

constexpr std::string_view kProgram = "quillon-filter-preview";
constexpr int kUsageStatus = 2;

constexpr std::string_view kUsage =
    "Usage: quillon-filter-preview [--helper PATH] CONFIG MESSAGE_OR_FOLDER...\n";

constexpr std::string_view kHelp =
    "\n"
    "Shows what quillon-filter does to your messages with the configuration\n"
    "file CONFIG, before you set modify_files=true. Each message is copied\n"
    "into a scratch folder, and the real helper rewrites the copies while it\n"
    "is driven as the mail server drives it; the originals are only read. A\n"
    "folder stands for every regular file directly inside it, in name order.\n"
    "\n"
    "For each message it prints the changed header lines as a unified diff\n"
    "of the header block, the helper's own log line for each rule that\n"
    "fired, warnings where a change breaks a DKIM signature or a\n"
    "hostname_map pair hits only part of a longer host name, and a summary\n"
    "line; at the end, the totals.\n"
    "\n"
    "Options:\n"
    "  --helper PATH  the quillon-filter binary to run (default: the one\n"
    "                 beside this program, else the first on PATH)\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 when every message was processed, 1 when one could not\n"
    "be read or processed or the helper failed, 2 for wrong usage.\n";

struct CommandLine {
  bool help = false;
  bool version = false;
  std::optional<std::filesystem::path> helper;
  std::vector<std::string> operands;
};

std::expected<CommandLine, std::string> parse_command_line(int argc, char** argv) {
  CommandLine line;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (options_done || word == "-" || !word.starts_with('-')) {
      line.operands.emplace_back(word);
    } else if (word == "--") {
      options_done = true;
    } else if (word == "--help") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else if (word == "--helper") {
      if (i + 1 == argc) return std::unexpected("--helper needs a PATH");
      line.helper = argv[++i];
    } else if (word.starts_with("--helper=")) {
      line.helper = std::string(word.substr(9));
    } else {
      return std::unexpected("unknown option " + std::string(word));
    }
  }
  if (line.help || line.version) return line;
  if (line.operands.empty()) return std::unexpected("no CONFIG and no message given");
  if (line.operands.size() == 1) return std::unexpected("no message or folder given");
  return line;
}

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

int usage_error(std::string_view message) {
  write_out(stderr, std::string(kProgram) + ": " + std::string(message) + "\n");
  write_out(stderr, kUsage);
  write_out(stderr, "Try 'quillon-filter-preview --help' for more.\n");
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // The helper's descriptors are made from pipes; none of them may land on
  // 0, 1 or 2 because this program was started with one of those closed.
  qf::open_missing_standard_descriptors();
  // A helper that ends early must make our writes fail, not end us.
  ::signal(SIGPIPE, SIG_IGN);

  auto command_line = parse_command_line(argc, argv);
  if (!command_line) return usage_error(command_line.error());
  if (command_line->help) {
    write_out(stdout, kUsage);
    write_out(stdout, kHelp);
    return 0;
  }
  if (command_line->version) {
    write_out(stdout, std::string(kProgram) + " " + QF_VERSION + "\n");
    return 0;
  }

  qf::preview::PreviewRequest request;
  request.config = command_line->operands.front();
  request.inputs.assign(command_line->operands.begin() + 1, command_line->operands.end());
  request.helper = command_line->helper;
  request.program_dir = qf::find_program_dir();

  auto report = qf::preview::run_preview(request);
  if (!report) return usage_error(report.error().message);

  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  for (const std::string& note : report->notes) write_out(stdout, note + "\n\n");
  for (const qf::preview::MessageReport& message : report->messages) {
    write_out(stdout, qf::preview::render_message_report(message, colour) + "\n");
  }
  write_out(stdout, qf::preview::render_totals(*report));
  if (report->helper_failure) {
    write_out(stderr, std::string(kProgram) + ": " + *report->helper_failure + "\n");
  }
  std::fflush(stdout);
  return qf::preview::preview_exit_status(*report);
}
