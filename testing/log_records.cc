#include "testing/log_records.h"

#include <array>

namespace qf::test {
namespace {

constexpr std::size_t kTimestampSize = 19;  // "YYYY-MM-DD HH:MM:SS"
constexpr std::array<std::string_view, 4> kLevels = {"ERROR", "WARN", "INFO", "DEBUG"};

LogRecord parse_line(std::string_view line, bool terminated) {
  LogRecord record;
  record.line = std::string(line);
  record.terminated = terminated;
  if (line.size() <= kTimestampSize + 1 || !is_timestamp(line.substr(0, kTimestampSize)) ||
      line[kTimestampSize] != ' ' || line.find('\r') != std::string_view::npos) {
    return record;
  }
  const std::string_view rest = line.substr(kTimestampSize + 1);
  for (const std::string_view level : kLevels) {
    if (rest.size() > level.size() && rest.starts_with(level) && rest[level.size()] == ' ') {
      record.well_formed = true;
      record.timestamp = std::string(line.substr(0, kTimestampSize));
      record.level = std::string(level);
      record.message = std::string(rest.substr(level.size() + 1));
      break;
    }
  }
  return record;
}

}  // namespace

std::string LogRecord::text() const {
  if (!terminated) return "unterminated: " + line;
  if (!well_formed) return "malformed: " + line;
  return level + " " + message;
}

bool is_timestamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto field = [text](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 &&
         field(11) <= 23 && field(14) <= 59 && field(17) <= 59;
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
