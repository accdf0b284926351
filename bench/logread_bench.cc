// What `--log` costs: a day of a busy helper's log read back, as it lies
// and compressed, and a gzip bomb (8 MiB that would expand to 8 GiB) read
// up to the bound of a compressed file, where it is passed over.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/src/log/log_codec.h"
#include "src/log_lines/log_lines.h"
#include "src/logread/log_command.h"
#include "src/logread/log_file.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::bench {
namespace {

// One line of `kind` at its own level, stamped `stamp`.
std::string log_text(const std::string& stamp, LogKind kind,
                     std::initializer_list<std::string_view> values) {
  return format_log_line(stamp, log_line_format(kind).level,
                         make_log_message(kind, values).text) +
         "\n";
}

// One message's lines, as the helper logs them at log_level=4.
std::string message_lines(std::uint64_t number) {
  const std::string stamp = "2026-12-21 08:" + std::to_string(10 + number / 6000 % 50) + ":" +
                            std::to_string(10 + number / 100 % 50);
  const std::string path = "/var/spool/tsm/q/msg" + std::to_string(number) + ".qf";
  return log_text(stamp, LogKind::Command, {"7 FILE " + path}) +
         log_text(stamp, LogKind::Processing, {path}) +
         log_text(stamp, LogKind::Hostname, {"mx1.corp.internal", "mail.example.com", "received"}) +
         log_text(stamp, LogKind::StripHeader, {"x-tessmark-queue-id"}) +
         log_text(stamp, LogKind::Modifications, {"2"}) +
         log_text(stamp, LogKind::Rewritten, {path});
}

bool write_gzip(const std::filesystem::path& path, const std::string& bytes) {
  gzFile file = gzopen(path.c_str(), "wb6");
  if (file == nullptr) return false;
  const int written = gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  return gzclose(file) == Z_OK && written == static_cast<int>(bytes.size());
}

// The files once for all runs: 100,000 messages (about 40 MB) plain and
// compressed, and the bomb.
struct LogFiles {
  test::TempDir dir{"qf-logread-bench"};
  std::string plain = dir / "quillon-filter.log";
  std::string compressed = dir / "quillon-filter.log.2.gz";
  std::string bomb = dir / "bomb.log.3.gz";
  std::size_t plain_size = 0;

  LogFiles() {
    std::string log;
    for (std::uint64_t i = 0; i < 100000; ++i) log += message_lines(i);
    plain_size = log.size();
    test::write_file(plain, log);
    write_gzip(compressed, log);
    // 8 MiB of gzip members of 1 MiB of zeros each: 8 GiB expanded.
    const std::string zeros(std::size_t{1} << 20, '\0');
    const std::filesystem::path member = dir / "member.gz";
    write_gzip(member, zeros);
    const std::string one = test::read_file(member);
    std::string bytes;
    while (bytes.size() < (std::size_t{8} << 20)) bytes += one;
    test::write_file(bomb, bytes);
  }
};

const LogFiles& log_files() {
  static const LogFiles files;
  return files;
}

void run_log(benchmark::State& state, const std::string& file, std::size_t bytes) {
  for (auto _ : state) {
    const logread::LogCommandOutput output = logread::run_log_command({.files = {file}});
    benchmark::DoNotOptimize(output.out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_LogPlain(benchmark::State& state) {
  run_log(state, log_files().plain, log_files().plain_size);
}
BENCHMARK(BM_LogPlain)->Unit(benchmark::kMillisecond);

void BM_LogCompressed(benchmark::State& state) {
  run_log(state, log_files().compressed, log_files().plain_size);
}
BENCHMARK(BM_LogCompressed)->Unit(benchmark::kMillisecond);

// Bytes processed: what the bound lets the bomb give.
void BM_LogGzipBomb(benchmark::State& state) {
  const std::uint64_t size = std::filesystem::file_size(log_files().bomb);
  run_log(state, log_files().bomb,
          static_cast<std::size_t>(size * logread::kMaxExpansion + logread::kExpansionAllowance));
}
BENCHMARK(BM_LogGzipBomb)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qf::bench

BENCHMARK_MAIN();
