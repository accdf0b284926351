#include "testing/header_records.h"

#include <memory>
#include <utility>

namespace qf::test {

HeaderRecord owned_header_record(std::string name, std::string raw) {
  HeaderRecord record;
  record.name = std::move(name);
  auto joined = std::make_shared<const std::string>(std::move(raw));
  record.raw = *joined;
  record.joined = std::move(joined);
  return record;
}

}  // namespace qf::test
