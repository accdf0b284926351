// Memory benchmark: the peak memory (VmHWM) of the real helper rewriting one
// large message, for header shapes that cost the most per byte of file.
// Each run starts a fresh helper, sends one FILE for the message and reads
// the peak before QUIT, so the figure is that of the one message and of
// the start-up. Every message starts with an x-tessmark- header that the
// configuration strips, so each is rewritten in full.
//
// Usage: qf_memory_bench [--helper PATH] [--dir DIR] [--mb N,N,...]
//                        [--shape NAME] [--log-level N]
// Prints one line per shape and size: the file's size before and after,
// the helper's VmHWM, the bound, the peak over the larger of the two sizes
// (over max_message_size for a rewrite that passes it) and whether the
// peak is within the bound. The
// bound is 3 x the file + 16 MB when the rewritten file is no larger than
// the file, else the file + 2 x the rewritten file + 16 MB; for a rewrite
// that ends over max_message_size (the file stays as it was) the file + 2 x
// max_message_size + 16 MB, the most a rewrite within the limit may take.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/files.h"
#include "testing/helper_process.h"
#include "testing/process_status.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qf::test;

constexpr std::size_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "qf_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

// A header block of about `size` bytes made of `piece` repeated after the
// stripped header, then `separator` and a short body.
std::string repeated(std::string_view first, std::string_view piece, std::string_view separator,
                     std::size_t size) {
  std::string message(first);
  message.reserve(size + 64);
  while (message.size() < size) message += piece;
  message += separator;
  message += "body\r\n";
  return message;
}

struct Shape {
  const char* name;
  const char* what;
  std::function<std::string(std::size_t)> make;  // a message of about the given size
  // Configuration lines besides modify_files and strip_headers, for the
  // given size.
  std::function<std::string(std::size_t)> config = [](std::size_t) { return std::string(); };
};

// hostname_map with `pairs` pairs a:aa: each doubles every "a" the ones
// before it left.
std::string doubling_map(std::size_t pairs) {
  std::string map = "hostname_map=";
  for (std::size_t i = 0; i < pairs; ++i) map += i == 0 ? "a:aa" : ",a:aa";
  return map + "\n";
}

// The number of doublings that make one byte about `size` bytes.
std::size_t doublings_to(std::size_t size) {
  std::size_t pairs = 0;
  while ((std::size_t{1} << pairs) < size) ++pairs;
  return pairs;
}

const char* const kExampleMap =
    "hostname_map=mx1.corp.internal:mail.example.com, corp.internal:example.com\n";

const std::string kLongName(1000, 'N');

const Shape kShapes[] = {
    {"tiny", "A:b CR LF headers",
     [](std::size_t size) { return repeated("X-Tessmark-Id: 1\r\n", "A:b\r\n", "\r\n", size); }},
    {"tiny-lf", "A:b LF headers",
     [](std::size_t size) { return repeated("X-Tessmark-Id: 1\n", "A:b\n", "\n", size); }},
    {"folded", "one header folded over CR LF lines of 2 bytes",
     [](std::size_t size) {
       return repeated("X-Tessmark-Id: 1\r\nSubject: s", "\r\n x", "\r\n\r\n", size);
     }},
    {"folded-lf", "one header folded over LF lines of 2 bytes",
     [](std::size_t size) { return repeated("X-Tessmark-Id: 1\nSubject: s", "\n x", "\n\n", size); }},
    {"long-names", "headers of 1,000-byte names",
     [](std::size_t size) {
       return repeated("X-Tessmark-Id: 1\r\n", kLongName + ":b\r\n", "\r\n", size);
     }},
    {"stripped", "x-tessmark- headers, each stripped",
     [](std::size_t size) {
       return repeated("X-Tessmark-Id: 1\r\n", "X-Tessmark-A:b\r\n", "\r\n", size);
     }},
    {"branded", "Received headers whose product token is rewritten",
     [](std::size_t size) {
       return repeated("X-Tessmark-Id: 1\r\n", "Received:(Tessmark PRO)\r\n", "\r\n", size);
     }},
    {"x-mailer", "X-Mailer headers naming the server, each removed or replaced",
     [](std::size_t size) {
       return repeated("X-Tessmark-Id: 1\r\n", "X-Mailer:Tessmark\r\n", "\r\n", size);
     }},
    {"blank-lines", "LF-only empty lines before a CR LF separator",
     [](std::size_t size) { return repeated("X-Tessmark-Id: 1\n", "\n", "\r\n\r\n", size); }},
    {"hostnames", "h:mx1.corp.internal headers, the example map",
     [](std::size_t size) {
       return repeated("X-Tessmark-Id: 1\r\n", "h:mx1.corp.internal\r\n", "\r\n", size);
     },
     [](std::size_t) { return std::string(kExampleMap); }},
    {"longer-public", "h:mx1 headers, a public name of 27 bytes: the file grows 4.3 x",
     [](std::size_t size) { return repeated("X-Tessmark-Id: 1\r\n", "h:mx1\r\n", "\r\n", size); },
     [](std::size_t) { return std::string("hostname_map=mx1:mail.public.example.com\n"); }},
    {"doubling", "one header \"S: a\" and pairs a:aa enough to make it the size",
     [](std::size_t) { return std::string("X-Tessmark-Id: 1\r\nS: a\r\n\r\nbody\r\n"); },
     [](std::size_t size) { return doubling_map(doublings_to(size)); }},
    {"doubling-over", "the same with max_message_size = the size and a map that makes 16 times that",
     [](std::size_t) { return std::string("X-Tessmark-Id: 1\r\nS: a\r\n\r\nbody\r\n"); },
     [](std::size_t size) {
       return doubling_map(doublings_to(size) + 4) +
              "max_message_size=" + std::to_string(size) + "\n";
     }},
};

// Runs a fresh helper over the message at `path` with `config` added to
// its configuration and returns its VmHWM.
std::size_t helper_peak(const fs::path& helper_binary, const fs::path& path,
                        const std::string& config) {
  Sandbox sandbox(helper_binary, fs::path());
  sandbox.write_config("modify_files=true\nstrip_headers=x-tessmark-\n" + config);
  Helper helper;
  if (const std::string error = helper.start(sandbox.binary(), sandbox.dir(), {}); !error.empty()) {
    fail("cannot start the helper: " + error);
  }
  helper.send("1 FILE " + path.string() + "\n");
  if (helper.read_line(std::chrono::minutes(5)) != "1 OK\r\n") fail("no answer to FILE");
  const std::size_t peak = status_bytes(helper.pid(), "VmHWM").value_or(0);
  helper.send("2 QUIT\n");
  helper.wait_exit(exit_timeout());
  return peak;
}

std::vector<std::size_t> parse_sizes(std::string_view list) {
  std::vector<std::size_t> sizes;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    sizes.push_back(std::stoul(std::string(list.substr(0, comma))));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path helper_binary = QF_BINARY_PATH;
  fs::path dir = fs::temp_directory_path();
  std::vector<std::size_t> sizes = {1, 8, 64};
  std::string only_shape;
  std::string log_level = "3";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--helper") {
      helper_binary = argv[i + 1];
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else if (option == "--mb") {
      sizes = parse_sizes(argv[i + 1]);
    } else if (option == "--shape") {
      only_shape = argv[i + 1];
    } else if (option == "--log-level") {
      log_level = argv[i + 1];
    } else {
      fail("unknown option " + std::string(option));
    }
  }

  std::printf("log_level=%s\n", log_level.c_str());
  std::printf("%-13s %8s %8s %10s %10s %7s  %s\n", "shape", "file MB", "new MB", "VmHWM MB",
              "bound MB", "x file", "");
  // The messages go into a folder of this run's own, never under a fixed
  // name in a shared folder where another user may have planted a link.
  const TempDir scratch(dir, "qf-memory-bench");
  bool all_within = true;
  for (const Shape& shape : kShapes) {
    if (!only_shape.empty() && only_shape != shape.name) continue;
    for (const std::size_t mb : sizes) {
      const fs::path path = scratch / (std::string(shape.name) + ".qf");
      const std::string message = shape.make(mb * kMiB);
      if (!write_file(path, message)) fail("cannot write " + path.string());
      const std::string config = shape.config(mb * kMiB) + "log_level=" + log_level + "\n";
      const std::size_t peak = helper_peak(helper_binary, path, config);
      std::error_code error;
      const std::size_t new_size = fs::file_size(path, error);
      fs::remove(path);
      if (error) fail("cannot read the size of " + path.string());
      const bool too_large = config.find("max_message_size=") != std::string::npos;
      const double file_mb = static_cast<double>(message.size()) / kMiB;
      const double new_mb = static_cast<double>(new_size) / kMiB;
      const double peak_mb = static_cast<double>(peak) / kMiB;
      const double bound_mb = too_large               ? file_mb + 2.0 * mb + 16
                              : new_size <= message.size() ? 3 * file_mb + 16
                                                      : file_mb + 2 * new_mb + 16;
      const bool within = peak_mb <= bound_mb;
      all_within = all_within && within;
      std::printf("%-13s %8.1f %8.1f %10.1f %10.1f %7.2f  %s  (%s)\n", shape.name, file_mb, new_mb,
                  peak_mb, bound_mb, peak_mb / (too_large ? mb : std::max(file_mb, new_mb)),
                  within ? "within" : "OVER",
                  shape.what);
      std::fflush(stdout);
    }
  }
  return all_within ? 0 : 2;
}
