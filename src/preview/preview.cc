#include "src/preview/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "src/preview/dkim.h"
#include "src/preview/helper_log.h"
#include "src/preview/helper_session.h"
#include "src/preview/host_names.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/queue_file.h"
#include "src/settings/rewrite_settings.h"
#include "shared/src/text/text.h"

namespace qf::preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelperName = "quillon-filter";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// A message copied into the scratch folder for the helper to work on.
struct CopiedMessage {
  std::size_t index;         // into the list of messages
  std::string copy_path;     // absolute, as sent with FILE
  std::string before_block;  // the header block as it was copied
};

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry stands for the working directory.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// Why `path` cannot go into a protocol line or a configuration value
// unchanged, if it cannot.
std::optional<std::string> unsendable(std::string_view path) {
  if (!validate_utf8(path)) return "is not UTF-8 text";
  if (path.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  if (trim_white_space(path) != path) return "ends in white space";
  return std::nullopt;
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes,
                                                mode_t mode) {
  UniqueFd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(FileError::from_errno(errno).describe());
  if (auto written = write_all(fd.get(), bytes); !written) {
    return std::unexpected(written.error().describe());
  }
  if (auto closed = fd.close(); !closed) return std::unexpected(closed.error().describe());
  return {};
}

// Copies the helper into the scratch folder with the preview's
// configuration beside it, and returns the copy's path.
std::expected<fs::path, std::string> install_helper(const fs::path& helper, const fs::path& folder,
                                                    std::string_view config_text) {
  auto binary = read_whole_file(helper.string());
  if (!binary) {
    return std::unexpected("cannot read " + helper.string() + ": " + binary.error().describe());
  }
  const fs::path copy = folder / kHelperName;
  if (auto written = write_new_file(copy, *binary, 0755); !written) {
    return std::unexpected("cannot copy the helper to " + copy.string() + ": " + written.error());
  }
  const std::string config = preview_config_text(config_text, folder.string());
  if (auto written = write_new_file(folder / kConfigFileName, config, 0644); !written) {
    return std::unexpected("cannot write the configuration file: " + written.error());
  }
  return copy;
}

// The header block of `content` as a reader of lines sees it. A block cut
// at LF LF that ends in CR holds the first half of its last line's CR LF:
// the helper writes CR LF after each header and then the LF of such a
// file, so every rewritten LF file would otherwise seem to have changed
// its last header.
std::string header_block_of(std::string_view content) {
  const QueueFileParts parts = split_queue_file(content);
  std::string_view block = parts.header_block;
  if (parts.block_line_ending == "\n" && block.ends_with('\r')) block.remove_suffix(1);
  return std::string(block);
}

// "message-0001" for the first message: the copies' names say nothing of
// the originals', which need not be fit for a protocol line.
std::string copy_name(std::size_t index) {
  std::string number = std::to_string(index + 1);
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return "message-" + number;
}

// Copies every message that has no error yet into `queue`; one that
// cannot be read or copied gets its error.
std::vector<CopiedMessage> copy_messages(std::vector<MessageInput>& messages,
                                         const fs::path& queue) {
  std::vector<CopiedMessage> copies;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    MessageInput& message = messages[i];
    if (message.error) continue;
    auto content = read_whole_file(message.path.string());
    if (!content) {
      message.error = "cannot read it: " + content.error().describe();
      continue;
    }
    const fs::path copy = queue / copy_name(i);
    if (auto written = write_new_file(copy, *content, 0600); !written) {
      message.error = "cannot copy it: " + written.error();
      continue;
    }
    copies.push_back({i, copy.string(), header_block_of(*content)});
  }
  return copies;
}

std::vector<std::string> raw_texts(const std::vector<HeaderRecord>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const HeaderRecord& record : records) texts.push_back(record.raw);
  return texts;
}

// The header records of a block, or why it has none that can be read.
std::expected<std::vector<HeaderRecord>, std::string> records_of(std::string_view block) {
  if (auto valid = validate_utf8(block); !valid) {
    return std::unexpected("header block is not valid UTF-8: " +
                           describe_utf8_error(valid.error()));
  }
  return parse_header_block(block);
}

MessageReport failed(std::string name, std::string failure) {
  MessageReport report;
  report.name = std::move(name);
  report.failure = std::move(failure);
  return report;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string_view outcome_failure(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::DryRun:
      return "the helper did a dry run although modify_files=true was set for it";
    case FileOutcome::NotLogged:
      return "the helper's log says nothing about how it ended";
    default:
      return "";
  }
}

// Fills in the diff, the rules and the warnings of a message the helper
// rewrote.
void describe_rewrite(const CopiedMessage& copy, const FileLog& log,
                      const RewriteSettings& settings, MessageReport& report) {
  auto after_content = read_whole_file(copy.copy_path);
  if (!after_content) {
    report.status = MessageStatus::Failed;
    report.failure = "cannot read the rewritten copy: " + after_content.error().describe();
    return;
  }
  auto before = records_of(copy.before_block);
  auto after = records_of(header_block_of(*after_content));
  if (!before || !after) {
    report.status = MessageStatus::Failed;
    report.failure = !before ? before.error() : "rewritten copy: " + after.error();
    return;
  }
  const std::vector<std::string> before_texts = raw_texts(*before);
  const std::vector<std::string> after_texts = raw_texts(*after);
  report.diff = make_hunks(diff_headers(before_texts, after_texts));

  for (const RuleLine& rule : log.rules) report.rules.push_back(rule.text);
  report.warnings = signature_warnings(*before, changes_by_name(log.rules));
  for (std::string& warning : host_name_warnings(*before, log.rules, settings)) {
    report.warnings.push_back(std::move(warning));
  }
  report.changed = log.modification_count;
  report.removed = static_cast<std::size_t>(std::count_if(
      log.rules.begin(), log.rules.end(), [](const RuleLine& r) { return r.removes; }));
  report.rewritten = report.changed > report.removed ? report.changed - report.removed : 0;
}

MessageReport report_for(const MessageInput& message, const CopiedMessage& copy, const FileLog& log,
                         const RewriteSettings& settings) {
  MessageReport report;
  report.name = message.name;
  switch (log.outcome) {
    case FileOutcome::NoChange:
      report.status = MessageStatus::Unchanged;
      break;
    case FileOutcome::Rewritten:
      report.status = MessageStatus::Changed;
      describe_rewrite(copy, log, settings, report);
      break;
    case FileOutcome::Failed:
      // The helper names the copy, which is gone once the preview ends.
      report.failure = replace_all(log.failure, copy.copy_path, message.name);
      break;
    case FileOutcome::DryRun:
    case FileOutcome::NotLogged:
      report.failure = std::string(outcome_failure(log.outcome));
      break;
  }
  return report;
}

std::string plural(std::size_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string coloured(std::string_view colour, std::string_view text, bool use_colour) {
  if (!use_colour) return std::string(text);
  return std::string(colour) + std::string(text) + std::string(kReset);
}

std::string summary_of(const MessageReport& message) {
  switch (message.status) {
    case MessageStatus::Unchanged:
      return "no change";
    case MessageStatus::Failed:
      return "not processed: " + message.failure;
    case MessageStatus::Changed:
      break;
  }
  return plural(message.changed, "header") + " changed (" + std::to_string(message.removed) +
         " removed, " + std::to_string(message.rewritten) + " rewritten)";
}

// Sets up the scratch folder, runs the helper on copies of `messages` and
// adds the reports of the copied ones to `report` by their position.
void preview_copies(std::vector<MessageInput>& messages, const fs::path& helper,
                    std::string_view config_text, const RewriteSettings& settings,
                    std::vector<std::optional<MessageReport>>& reports, PreviewReport& report) {
  auto scratch = ScratchFolder::create();
  if (!scratch) {
    report.helper_failure = scratch.error();
    return;
  }
  const fs::path folder = scratch->path();
  if (auto problem = unsendable(folder.string())) {
    report.helper_failure =
        "the scratch folder " + folder.string() + " " + *problem + "; set TMPDIR to a plain folder";
    return;
  }
  auto binary = install_helper(helper, folder, config_text);
  if (!binary) {
    report.helper_failure = binary.error();
    return;
  }
  std::error_code error;
  fs::create_directory(folder / "queue", error);
  if (error) {
    report.helper_failure = "cannot make " + (folder / "queue").string() + ": " + error.message();
    return;
  }

  const std::vector<CopiedMessage> copies = copy_messages(messages, folder / "queue");
  std::vector<std::string> paths;
  for (const CopiedMessage& copy : copies) paths.push_back(copy.copy_path);

  auto process = HelperProcess::start(*binary, folder);
  if (!process) {
    report.helper_failure = process.error();
    return;
  }
  const HelperRunResult run = drive_helper(*process, paths);
  if (run.failure) {
    report.helper_failure = "the helper " + helper.string() + " failed: " + *run.failure;
  }

  auto log_text = read_whole_file((folder / "quillon-filter.log").string());
  const std::vector<LogEntry> log = parse_helper_log(log_text ? *log_text : std::string());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const CopiedMessage& copy = copies[i];
    const MessageInput& message = messages[copy.index];
    if (i >= run.files_answered) {
      reports[copy.index] = failed(message.name, "the helper did not answer for it");
      continue;
    }
    reports[copy.index] = report_for(
        message, copy, find_file_log(log, copy.copy_path, settings.hostname_map), settings);
  }
}

}  // namespace

std::vector<MessageInput> expand_inputs(std::span<const fs::path> inputs) {
  std::vector<MessageInput> messages;
  for (const fs::path& input : inputs) {
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0) {
      messages.push_back(
          {input.string(), input, "cannot read it: " + FileError::from_errno(errno).describe()});
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      std::optional<std::string> error;
      if (!S_ISREG(info.st_mode)) error = "is neither a regular file nor a folder";
      messages.push_back({input.string(), input, error});
      continue;
    }
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(input, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      if (it->is_regular_file(type_error)) names.push_back(it->path().filename().string());
    }
    if (error) {
      messages.push_back({input.string(), input, "cannot list the folder: " + error.message()});
      continue;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path path = input / name;
      messages.push_back({input == "." ? name : path.string(), path, std::nullopt});
    }
  }
  return messages;
}

std::expected<fs::path, std::string> find_helper(const std::optional<fs::path>& named,
                                                 const fs::path& program_dir) {
  if (named) {
    if (is_executable_file(*named)) return *named;
    return std::unexpected(named->string() + " is not an executable file");
  }
  if (const fs::path beside = program_dir / kHelperName; is_executable_file(beside)) return beside;
  if (auto on_path = find_on_path(kHelperName)) return *on_path;
  return std::unexpected("no quillon-filter beside " + program_dir.string() +
                         " nor on PATH; name it with --helper PATH");
}

std::expected<PreviewReport, PreviewError> run_preview(const PreviewRequest& request) {
  const std::string config_name = request.config.string();
  auto config_text = read_whole_file(config_name);
  if (!config_text) {
    return std::unexpected(PreviewError{"cannot read the configuration file " + config_name + ": " +
                                        config_text.error().describe()});
  }
  if (auto valid = validate_utf8(*config_text); !valid) {
    return std::unexpected(PreviewError{config_name + " is not UTF-8 text (" +
                                        describe_utf8_error(valid.error()) +
                                        "): the helper would pass it over and use its defaults"});
  }
  ConfigMap config;
  parse_config_text(*config_text, config);
  const RewriteSettings settings = build_rewrite_settings(config);

  PreviewReport report;
  if (!settings.modify_files) {
    report.notes.push_back("note: " + config_name +
                           " does not set modify_files=true, so the helper only logs what it "
                           "would change (a dry run). Shown here is what it does once it is "
                           "set; the originals are not touched.");
  }

  std::vector<MessageInput> messages = expand_inputs(request.inputs);
  std::vector<std::optional<MessageReport>> reports(messages.size());
  if (auto helper = find_helper(request.helper, request.program_dir); !helper) {
    report.helper_failure = helper.error();
  } else {
    preview_copies(messages, *helper, *config_text, settings, reports, report);
  }

  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (reports[i]) {
      report.messages.push_back(std::move(*reports[i]));
    } else {
      report.messages.push_back(failed(
          messages[i].name, messages[i].error ? *messages[i].error : "the helper did not run"));
    }
  }
  return report;
}

std::string render_message_report(const MessageReport& message, bool colour) {
  std::string out;
  if (message.status == MessageStatus::Changed) {
    out += render_unified_diff(message.diff, message.name + " (before)", message.name + " (after)",
                               colour);
    if (message.diff.empty()) {
      out += "(the header block reads as before: a rule put in the same text it found)\n";
    }
    if (!message.rules.empty()) {
      out += "Rules, from the helper's log:\n";
      for (const std::string& rule : message.rules) out += printable_line(rule) + "\n";
    }
    for (const std::string& warning : message.warnings) {
      out += coloured(kYellow, "warning: " + printable_line(warning), colour) + "\n";
    }
  }
  out += coloured(kBold, printable_line(message.name) + ": " + printable_line(summary_of(message)),
                  colour) +
         "\n";
  return out;
}

std::string render_totals(const PreviewReport& report) {
  std::size_t changed = 0, unchanged = 0, failures = 0;
  std::size_t headers = 0, removed = 0, rewritten = 0, warnings = 0;
  for (const MessageReport& message : report.messages) {
    switch (message.status) {
      case MessageStatus::Changed:
        ++changed;
        break;
      case MessageStatus::Unchanged:
        ++unchanged;
        break;
      case MessageStatus::Failed:
        ++failures;
        break;
    }
    headers += message.changed;
    removed += message.removed;
    rewritten += message.rewritten;
    warnings += message.warnings.size();
  }
  return "Total: " + plural(report.messages.size(), "message") + ", " + std::to_string(changed) +
         " changed, " + std::to_string(unchanged) + " unchanged, " + std::to_string(failures) +
         " not processed; " + plural(headers, "header") + " changed (" + std::to_string(removed) +
         " removed, " + std::to_string(rewritten) + " rewritten); " + plural(warnings, "warning") +
         "\n";
}

int preview_exit_status(const PreviewReport& report) {
  if (report.helper_failure) return 1;
  const bool all_processed =
      std::none_of(report.messages.begin(), report.messages.end(),
                   [](const MessageReport& m) { return m.status == MessageStatus::Failed; });
  return all_processed ? 0 : 1;
}

}  // namespace qf::preview
