// quillon-filter-preview: shows what quillon-filter would do to an
// administrator's own messages, checks its configuration and reads its log
// back. Wires the standard streams to the tool's front door (src/tool).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "shared/src/fileio/file_io.h"
#include "src/tool/tool.h"

namespace {

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
  // A message opened while 1 or 2 is closed would take that descriptor,
  // and the report written there would be lost.
  qf::open_missing_standard_descriptors();
  // The preview reads one message after another into buffers of a message's
  // size and frees them. Left to itself, the C library raises its threshold
  // for giving such blocks back with every one freed and then keeps them in
  // its heap, so a long run's peak would creep up with the number of
  // messages; a fixed threshold hands every block of 1 MiB or more back to
  // the system when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  qf::tool::ToolContext context{
      .program_dir = qf::find_program_dir(),
      .now = std::time(nullptr),
      .stdout_terminal = ::isatty(STDOUT_FILENO) == 1,
      .stderr_terminal = ::isatty(STDERR_FILENO) == 1,
      .out = [](std::string_view text) { write_out(stdout, text); },
      .err =
          [](std::string_view text) {
            write_out(stderr, text);
            std::fflush(stderr);
          },
  };
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  const qf::tool::ExitStatus status = qf::tool::run_tool(words, context);
  std::fflush(stdout);
  return static_cast<int>(status);
}
