#include "testing/log_records.h"

#include "shared/src/log/log_codec.h"

namespace qf::test {
namespace {

LogRecord parse_line(std::string_view line, bool terminated) {
  LogRecord record;
  record.line = std::string(line);
  record.terminated = terminated;
  // Beyond the reader's cut, a line the helper writes has a time that is in
  // range and no CR.
  const auto entry = parse_log_line(line);
  if (!entry || !is_timestamp(entry->timestamp) || line.find('\r') != std::string_view::npos) {
    return record;
  }
  record.well_formed = true;
  record.timestamp = std::string(entry->timestamp);
  record.level = std::string(log_level_name(entry->level));
  record.message = std::string(entry->message);
  return record;
}

}  // namespace

std::string LogRecord::text() const {
  if (!terminated) return "unterminated: " + line;
  if (!well_formed) return "malformed: " + line;
  return level + " " + message;
}

bool is_timestamp(std::string_view text) {
  // The reader lets a leap second through; the helper's clock never writes one.
  return timestamp_seconds(text).has_value() && !text.ends_with(":60");
}

std::vector<LogRecord> read_log(std::string_view text) {
  std::vector<LogRecord> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const bool terminated = end != std::string_view::npos;
    records.push_back(parse_line(text.substr(0, end), terminated));
    text.remove_prefix(terminated ? end + 1 : text.size());
  }
  return records;
}

std::vector<std::string> log_records(std::string_view text) {
  std::vector<std::string> texts;
  for (const LogRecord& record : read_log(text)) texts.push_back(record.text());
  return texts;
}

}  // namespace qf::test
