// Micro-benchmarks of the steps one FILE command goes through, each on the
// message shapes that matter: a typical message, a block of thousands of
// headers and one header folded over a megabyte.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/src/log/logger.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/hostname_search.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/message.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/rewrite/rewrite_rules_internal.h"
#include "bench/sample_messages.h"
#include "shared/src/text/text.h"
#include "testing/process_status.h"
#include "testing/temp_dir.h"

namespace qf::bench {
namespace {

constexpr std::size_t kTypicalSize = 4 * 1024;
constexpr std::size_t kManyHeaders = 5000;
constexpr std::size_t kFoldedSize = 1024 * 1024;

enum Shape : int { kTypical, kManyHeaders5000, kFolded1M, kBody16M };

std::string message_of(int shape) {
  switch (shape) {
    case kTypical: return typical_message(kTypicalSize);
    case kManyHeaders5000: return many_headers_message(kManyHeaders);
    case kFolded1M: return folded_header_message(kFoldedSize);
    case kBody16M: return typical_message(16 * 1024 * 1024);
  }
  return {};
}

const char* label_of(int shape) {
  switch (shape) {
    case kTypical: return "4KB-15-headers";
    case kManyHeaders5000: return "5000-headers";
    case kFolded1M: return "1MB-folded-header";
    case kBody16M: return "16MB-body";
  }
  return "";
}

void set_byte_rate(benchmark::State& state, std::size_t bytes_per_iteration, int shape) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
  state.SetLabel(label_of(shape));
}

// The built-in patterns, compiled once for the benchmarks that measure
// other steps.
CompiledPatterns compiled_patterns() {
  auto patterns = compile_match_patterns();
  if (!patterns) {
    std::fprintf(stderr, "cannot compile the built-in patterns: %s\n",
                 patterns.error().message.c_str());
    std::exit(1);
  }
  return std::move(*patterns);
}

// The records of a message after the rules ran, reset for the next run.
void reset_records(std::vector<HeaderRecord>& records) {
  for (HeaderRecord& record : records) {
    record.removed = false;
    record.replacement.reset();
  }
}

void BM_SplitAndValidate(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string message = message_of(shape);
  std::size_t block_size = 0;
  for (auto _ : state) {
    const QueueFileParts parts = split_queue_file(message);
    auto valid = validate_utf8(parts.header_block);
    benchmark::DoNotOptimize(valid);
    block_size = parts.header_block.size();
  }
  set_byte_rate(state, block_size, shape);
}
BENCHMARK(BM_SplitAndValidate)->Arg(kTypical)->Arg(kManyHeaders5000)->Arg(kFolded1M);

void BM_ParseHeaderBlock(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string message = message_of(shape);
  const std::string_view block = split_queue_file(message).header_block;
  for (auto _ : state) {
    std::vector<HeaderRecord> records = parse_header_block(block);
    benchmark::DoNotOptimize(records.data());
  }
  set_byte_rate(state, block.size(), shape);
}
BENCHMARK(BM_ParseHeaderBlock)->Arg(kTypical)->Arg(kManyHeaders5000)->Arg(kFolded1M);

// The DEBUG lines of the rules are dropped here (no log file, threshold 3),
// as with the default log level. Resetting the records between runs is
// part of the measured time; it frees the replacement texts the rules made.
void BM_ApplyRewriteRules(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string message = message_of(shape);
  const std::string_view block = split_queue_file(message).header_block;
  std::vector<HeaderRecord> records = parse_header_block(block);
  const RewriteSettings settings = benchmark_settings();
  const CompiledPatterns patterns = compiled_patterns();
  std::size_t changed = 0;
  for (auto _ : state) {
    reset_records(records);
    changed = apply_rewrite_rules(records, settings, patterns.view())->modification_count;
    benchmark::DoNotOptimize(changed);
  }
  state.counters["headers"] = static_cast<double>(records.size());
  state.counters["changed"] = static_cast<double>(changed);
  set_byte_rate(state, block.size(), shape);
}
BENCHMARK(BM_ApplyRewriteRules)->Arg(kTypical)->Arg(kManyHeaders5000)->Arg(kFolded1M);

// What one message really pays between reading and writing its file: the
// patterns are compiled anew, as for every message; then the cut, the
// check, the walk over the headers with the rules, and the new content.
// The copy of the message that rewrite_message takes over is part of the
// time.
void BM_RewriteMessage(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string message = message_of(shape);
  RewriteSettings settings = benchmark_settings();
  settings.modify_files = true;
  for (auto _ : state) {
    auto patterns = compile_match_patterns();
    MessageRewrite rewrite = rewrite_message(message, settings, patterns->view());
    benchmark::DoNotOptimize(rewrite.buffer.data());
  }
  set_byte_rate(state, message.size(), shape);
}
BENCHMARK(BM_RewriteMessage)->Arg(kTypical)->Arg(kManyHeaders5000)->Arg(kFolded1M);

// The cost of one header on the helper's path, by the kind of header: a
// block of 2,000 headers of one shape through rewrite_message as the helper
// runs it at the default log level (no rule events, the patterns and the
// host-name search made once, the file rebuilt). The copy of the message
// that rewrite_message takes over is part of the time.
void BM_HeaderPath(benchmark::State& state) {
  constexpr std::size_t kHeaders = 2000;
  const auto shape = static_cast<HeaderShape>(state.range(0));
  const std::string message = uniform_headers_message(shape, kHeaders);
  const RewriteSettings settings = benchmark_settings();
  const CompiledPatterns patterns = compiled_patterns();
  const HostnameSearch hostnames(settings.hostname_map);
  for (auto _ : state) {
    MessageRewrite rewrite =
        rewrite_message(message, settings, patterns.view(&hostnames), RuleDetail::None);
    benchmark::DoNotOptimize(rewrite.buffer.data());
  }
  state.counters["per_header"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kHeaders),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(header_shape_name(shape));
}
BENCHMARK(BM_HeaderPath)
    ->Arg(static_cast<int>(HeaderShape::Plain))
    ->Arg(static_cast<int>(HeaderShape::Stripped))
    ->Arg(static_cast<int>(HeaderShape::Hostname))
    ->Arg(static_cast<int>(HeaderShape::UnicodeName));

void BM_CompileMatchPatterns(benchmark::State& state) {
  for (auto _ : state) {
    auto patterns = compile_match_patterns();
    benchmark::DoNotOptimize(patterns->received.get());
  }
}
BENCHMARK(BM_CompileMatchPatterns);

void BM_ToLowerHeaderName(benchmark::State& state) {
  const std::string_view name = state.range(0) == 0 ? "Content-Transfer-Encoding"
                                                    : "X-\xC3\x9C" "bertragungs-Kennung";
  for (auto _ : state) {
    std::string lower = to_lower(name);
    benchmark::DoNotOptimize(lower.data());
  }
  state.SetLabel(state.range(0) == 0 ? "ascii" : "non-ascii (ICU)");
}
BENCHMARK(BM_ToLowerHeaderName)->Arg(0)->Arg(1);

constexpr std::string_view kReceivedHeader =
    "Received: from client.example.org ([192.0.2.10])\r\n"
    "\tby mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 9C31D0;\r\n"
    "\tTue, 09 Jan 2024 08:05:02 +0100";

// A brand without "$" is inserted as it is; one with "$" goes through the
// group expansion.
void BM_ReplaceAllMatches(benchmark::State& state) {
  const CompiledPatterns patterns = compiled_patterns();
  const std::string replacement = state.range(0) == 0 ? "(SMTP)" : "($$SMTP $0)";
  for (auto _ : state) {
    auto replaced = replace_all_matches(kReceivedHeader, *patterns.received, replacement);
    benchmark::DoNotOptimize(replaced->data());
  }
  state.SetLabel(state.range(0) == 0 ? "plain brand" : "brand with $ references");
}
BENCHMARK(BM_ReplaceAllMatches)->Arg(0)->Arg(1);

void BM_ExpandReplacement(benchmark::State& state) {
  const CompiledPatterns patterns = compiled_patterns();
  const std::string_view match = "(Tessmark PRO v24.5.2)";
  const std::string_view groups[] = {match};
  std::string out;
  for (auto _ : state) {
    out.clear();
    expand_replacement("($$SMTP ${0} $missing)", *patterns.received, groups, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ExpandReplacement);

// One line at INFO, written, and one at DEBUG, dropped by threshold 3.
void BM_LogLine(benchmark::State& state) {
  const test::TempDir folder("qf-bench");
  init_logger(folder / "quillon-filter.log", 3);
  const LogLevel level = state.range(0) == 0 ? LogLevel::Info : LogLevel::Debug;
  for (auto _ : state) {
    log_line(level, "Processing: /var/spool/tsm/q/msg0001.qf");
  }
  init_logger("", 0);  // closes the file again (an empty path cannot be opened)
  state.SetLabel(state.range(0) == 0 ? "INFO, written" : "DEBUG, dropped");
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

// --- Growth: time per item must stay flat as the counts grow -----------
// Google Benchmark fits each family to O(N); a quadratic step would show as
// a per-item time that grows with N and a poor fit.

void BM_ParseGrowsWithHeaders(benchmark::State& state) {
  const std::string message = many_headers_message(static_cast<std::size_t>(state.range(0)));
  const std::string_view block = split_queue_file(message).header_block;
  for (auto _ : state) benchmark::DoNotOptimize(parse_header_block(block).data());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseGrowsWithHeaders)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(
    benchmark::oN);

void BM_ParseGrowsWithContinuationLines(benchmark::State& state) {
  // Each continuation line of the folded header is about 40 bytes long.
  const std::size_t lines = static_cast<std::size_t>(state.range(0));
  const std::string message = folded_header_message(lines * 40);
  const std::string_view block = split_queue_file(message).header_block;
  for (auto _ : state) benchmark::DoNotOptimize(parse_header_block(block).data());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseGrowsWithContinuationLines)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(
    benchmark::oN);

void BM_RulesGrowWithHeaders(benchmark::State& state) {
  const std::string message = many_headers_message(static_cast<std::size_t>(state.range(0)));
  std::vector<HeaderRecord> records = parse_header_block(split_queue_file(message).header_block);
  const RewriteSettings settings = benchmark_settings();
  const CompiledPatterns patterns = compiled_patterns();
  for (auto _ : state) {
    reset_records(records);
    benchmark::DoNotOptimize(apply_rewrite_rules(records, settings, patterns.view()));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RulesGrowWithHeaders)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(
    benchmark::oN);

// N strip entries or N host-name pairs that never apply, so that every
// header is tried against all of them: the work is headers times N.
void BM_RulesGrowWithStripEntries(benchmark::State& state) {
  const std::string message = many_headers_message(1000);
  std::vector<HeaderRecord> records = parse_header_block(split_queue_file(message).header_block);
  RewriteSettings settings = benchmark_settings();
  std::vector<std::string> entries;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::string entry = "x-unused-";
    entry += std::to_string(i);
    entries.push_back(std::move(entry));
  }
  // The unused entries come first, so every header is tried against all.
  entries.insert(entries.end(), settings.strip_headers.begin(), settings.strip_headers.end());
  settings.strip_headers = std::move(entries);
  const CompiledPatterns patterns = compiled_patterns();
  for (auto _ : state) {
    reset_records(records);
    benchmark::DoNotOptimize(apply_rewrite_rules(records, settings, patterns.view()));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RulesGrowWithStripEntries)->RangeMultiplier(4)->Range(4, 256)->Complexity(
    benchmark::oN);

void BM_RulesGrowWithHostnamePairs(benchmark::State& state) {
  const std::string message = many_headers_message(1000);
  std::vector<HeaderRecord> records = parse_header_block(split_queue_file(message).header_block);
  RewriteSettings settings = benchmark_settings();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::string from = "h";
    from += std::to_string(i);
    from += ".unused.internal";
    settings.hostname_map.push_back({std::move(from), "h.example.com"});
  }
  const CompiledPatterns patterns = compiled_patterns();
  for (auto _ : state) {
    reset_records(records);
    benchmark::DoNotOptimize(apply_rewrite_rules(records, settings, patterns.view()));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RulesGrowWithHostnamePairs)->RangeMultiplier(4)->Range(4, 256)->Complexity(
    benchmark::oN);

constexpr std::size_t kManyPairs = 100'000;

RewriteSettings settings_with_many_pairs() {
  RewriteSettings settings;
  for (std::size_t i = 0; i < kManyPairs; ++i) {
    const std::string number = std::to_string(i);
    settings.hostname_map.push_back({"h" + number + ".corp.internal", "h" + number + ".example.com"});
  }
  return settings;
}

// A very long hostname_map over a block of ten thousand tiny headers
// (50 KB): the rules look for every pair in every header, with the search
// over all names built once beforehand, as the helper does. Arg(1) puts a
// name of the map in every tenth header, so pairs fire too.
void BM_RulesWithHundredThousandPairs(benchmark::State& state) {
  constexpr std::size_t kHeaders = 10'000;
  const RewriteSettings settings = settings_with_many_pairs();
  const HostnameSearch hostnames(settings.hostname_map);
  std::string block;
  for (std::size_t i = 0; i < kHeaders; ++i) {
    if (state.range(0) == 1 && i % 10 == 0) {
      block += "R: by h" + std::to_string(i * 7) + ".corp.internal\r\n";
    } else {
      block += "A:b\r\n";
    }
  }
  block.resize(block.size() - 2);
  std::vector<HeaderRecord> records = parse_header_block(block);
  const CompiledPatterns patterns = compiled_patterns();
  std::size_t changed = 0;
  for (auto _ : state) {
    reset_records(records);
    changed = apply_rewrite_rules(records, settings, patterns.view(&hostnames))->modification_count;
    benchmark::DoNotOptimize(changed);
  }
  state.counters["headers"] = static_cast<double>(records.size());
  state.counters["changed"] = static_cast<double>(changed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_RulesWithHundredThousandPairs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the helper pays once at start-up for that map.
void BM_BuildHostnameSearch(benchmark::State& state) {
  const RewriteSettings settings = settings_with_many_pairs();
  for (auto _ : state) {
    HostnameSearch hostnames(settings.hostname_map);
    benchmark::DoNotOptimize(hostnames);
  }
}
BENCHMARK(BM_BuildHostnameSearch)->Unit(benchmark::kMillisecond);

// Memory, not time: the peak resident memory that rewrite_message adds for
// a file of `Arg` MB made of tiny headers ("A:b"), the shape that costs the
// most per byte, the content passed in included (it stands for the read
// buffer). The first header is stripped, so the file is assembled anew as
// well. Reported as peak_bytes and peak_per_file_byte; the bound the
// helper is held to is 3 times the file and 16 MB.
void BM_TinyHeaderPeakMemory(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  std::string message = "X-Tessmark-Id: 1\r\n";
  while (message.size() + 7 < size) message += "A:b\r\n";
  message += "\r\nbody";
  RewriteSettings settings = benchmark_settings();
  const CompiledPatterns patterns = compiled_patterns();
  std::size_t peak = 0;
  for (auto _ : state) {
    std::string content = message;  // what the read would have filled
    // Writing 5 to clear_refs starts the peak anew from the memory in use.
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    const std::optional<std::size_t> in_use = test::status_bytes("VmRSS");
    const std::size_t content_size = content.size();
    MessageRewrite rewrite = rewrite_message(std::move(content), settings, patterns.view());
    benchmark::DoNotOptimize(rewrite.buffer.data());
    const std::optional<std::size_t> high = test::status_bytes("VmHWM");
    if (!in_use || !high) {
      state.SkipWithError("no VmRSS or VmHWM in /proc/self/status");
      break;
    }
    peak = *high - (*in_use - content_size);
    if (rewrite.outcome != MessageOutcome::Changed) state.SkipWithError("not rewritten");
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_file_byte"] =
      static_cast<double>(peak) / static_cast<double>(message.size());
}
BENCHMARK(BM_TinyHeaderPeakMemory)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace qf::bench

BENCHMARK_MAIN();
