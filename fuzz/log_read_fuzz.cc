// Feeds arbitrary bytes to --log as one log file (read as gzip when they
// start like gzip) and renders its report in every form: the text, the
// JSON object, the status line and the Prometheus textfile.
//
// The outputs must stay what their readers can take whatever the log
// holds: the text and the status line show no byte that drives a terminal
// (no C0 control but LF and TAB, no DEL, no C1 control, only UTF-8); the
// JSON is one valid value; the status line is one line with one bar; the
// textfile keeps the exposition format.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "shared/src/text/text.h"
#include "src/logread/log_command.h"
#include "src/logread/log_report.h"
#include "testing/files.h"
#include "testing/output_formats.h"
#include "testing/temp_dir.h"

namespace {

bool safe_for_a_terminal(std::string_view text) {
  if (!qf::validate_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qf::test::TempDir dir("qf-log-read-fuzz");
  const std::string log = dir / "quillon-filter.log";
  QF_FUZZ_CHECK(qf::test::write_file(
      log, std::string_view(reinterpret_cast<const char*>(data), size)));

  const qf::logread::LogReport report = qf::logread::read_log_report(
      {.files = {log}, .gap_seconds = 60, .max_age_seconds = 3600, .now = 1797840000});
  QF_FUZZ_CHECK(safe_for_a_terminal(qf::logread::render_log_text(report)));
  QF_FUZZ_CHECK(qf::test::json_error(qf::logread::render_log_json(report)).empty());
  QF_FUZZ_CHECK(qf::test::exposition_error(qf::logread::render_log_prometheus(report)).empty());
  const std::string status = qf::logread::render_log_nagios(report);
  QF_FUZZ_CHECK(safe_for_a_terminal(status));
  QF_FUZZ_CHECK(status.find('\n') == status.size() - 1);
  QF_FUZZ_CHECK(status.find('|') != std::string::npos && status.find('|') == status.rfind('|'));
  return 0;
}
