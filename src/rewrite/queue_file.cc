#include "src/rewrite/queue_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>

#include "shared/src/fileio/file_io.h"
#include "shared/src/fileio/replace_file.h"
#include "shared/src/log/logger.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/rewrite_rules.h"
#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

void log_info(const std::string& message) { log_line(LogLevel::Info, message); }

// The text a record is written back with.
const std::string& text_of(const HeaderRecord& record) {
  return record.replacement ? *record.replacement : record.raw;
}

}  // namespace

std::string resolve_queue_path(std::string_view path_text, std::string_view base_dir) {
  if (path_text.starts_with('/')) return std::string(path_text);
  std::string path(base_dir);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += path_text;
  return path;
}

QueueFileParts split_queue_file(std::string_view content) {
  if (const std::size_t separator_offset = content.find("\r\n\r\n");
      separator_offset != std::string_view::npos) {
    return {content.substr(0, separator_offset), content.substr(separator_offset + 4), kCrLf};
  }
  if (const std::size_t separator_offset = content.find("\n\n");
      separator_offset != std::string_view::npos) {
    return {content.substr(0, separator_offset), content.substr(separator_offset + 2), kLf};
  }
  return {content, content.substr(content.size()), kCrLf};
}

std::string assemble_queue_file(const std::vector<HeaderRecord>& records,
                                const QueueFileParts& parts) {
  std::size_t size = parts.block_line_ending.size() + parts.body.size();
  for (const HeaderRecord& record : records) {
    if (!record.removed) size += text_of(record).size() + kCrLf.size();
  }
  std::string content;
  content.reserve(size);
  for (const HeaderRecord& record : records) {
    if (record.removed) continue;
    content += text_of(record);
    content += kCrLf;
  }
  content += parts.block_line_ending;
  content += parts.body;
  return content;
}

std::optional<std::string_view> assemble_queue_file_in_place(
    const std::vector<HeaderRecord>& records, const QueueFileParts& parts, std::string& content) {
  std::size_t head_size = parts.block_line_ending.size();
  for (const HeaderRecord& record : records) {
    if (!record.removed) head_size += text_of(record).size() + kCrLf.size();
  }
  const auto body_offset = static_cast<std::size_t>(parts.body.data() - content.data());
  if (head_size > body_offset) return std::nullopt;

  // Left to right from here only overwrites bytes of the old header block
  // and separator, which nothing reads any more: the records own their texts.
  const std::size_t start = body_offset - head_size;
  char* out = content.data() + start;
  auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  for (const HeaderRecord& record : records) {
    if (record.removed) continue;
    put(text_of(record));
    put(kCrLf);
  }
  put(parts.block_line_ending);
  return std::string_view(content).substr(start);
}

void process_queue_file(std::string_view path_text, const RewriteSettings& settings) {
  const std::string path = resolve_queue_path(path_text, settings.tsm_base_dir);
  log_info("Processing: " + path);

  auto content = read_whole_file(path);
  if (!content) {
    log_line(LogLevel::Error,
             "Failed to read queue file " + path + ": " + content.error().describe());
    return;
  }

  const QueueFileParts parts = split_queue_file(*content);
  if (auto valid = validate_utf8(parts.header_block); !valid) {
    log_line(LogLevel::Warn,
             "Header block is not valid UTF-8, skipping: " + describe_utf8_error(valid.error()));
    return;
  }

  std::vector<HeaderRecord> records = parse_header_block(parts.header_block);
  if (records.empty()) {
    log_line(LogLevel::Warn, "No headers found in " + path);
    return;
  }

  const CompiledPatterns patterns = compile_match_patterns();
  const std::size_t modification_count =
      apply_rewrite_rules(records, settings, patterns.view());
  if (modification_count == 0) {
    log_info("No changes needed");
    return;
  }
  log_info(std::to_string(modification_count) + " header modification(s) applied");

  if (!settings.modify_files) {
    log_info("modify_files=false \u2014 dry run, file not modified");
    return;
  }

  // The new header block nearly always fits where the old one was, so the
  // file is rebuilt inside the buffer it was read into and the body is never
  // copied; a header block that grew gets a buffer of its own.
  std::string grown_content;
  std::optional<std::string_view> new_content =
      assemble_queue_file_in_place(records, parts, *content);
  if (!new_content) {
    grown_content = assemble_queue_file(records, parts);
    new_content = grown_content;
  }
  if (auto replaced = replace_file_content(path, *new_content); !replaced) {
    log_line(LogLevel::Error,
             "Failed to write queue file " + path + ": " + replaced.error().describe());
    return;
  }
  log_info("File rewritten successfully: " + path);
}

}  // namespace qf
