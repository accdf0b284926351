/*
 * Builds single header records from text and joins records into a whole file.
 */
#include "testing/header_records.h"

#include <memory>
#include <utility>

namespace qf::test {

HeaderRecord owned_header_record(std::string name, std::string raw) {
  HeaderRecord record;
  record.name = std::move(name);
  // The text sits behind a shared pointer, so its address stays the same when the record is moved
  // and `raw` keeps pointing at live characters.
  auto joined = std::make_shared<const std::string>(std::move(raw));
  record.raw = *joined;
  record.joined = std::move(joined);
  return record;
}

std::string assemble_queue_file(const std::vector<HeaderRecord>& records,
                                const QueueFileParts& parts) {
  std::string content;
  for (const HeaderRecord& record : records) {
    if (record.removed) continue;
    // A replacement that is present but empty still counts, and yields a bare CR LF.
    content += record.replacement ? std::string_view(*record.replacement) : record.raw;
    content += "\r\n";
  }
  content += parts.block_line_ending;
  content += parts.body;
  return content;
}

}  // namespace qf::test
