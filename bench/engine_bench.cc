// The pattern-engine bake-off: PCRE2 (what the rules use, through
// src/rewrite/pattern_engine.h) against RE2 (what they used before, kept in
// testing/re2_rules.h), measured for what a message pays and on hostile
// headers.
//
// BM_Message: reveal and compile the three built-in patterns, make every
// pattern search the rules make on one message (the replace loops of the
// Received and Message-ID headers, the X-Mailer test), and free the
// patterns again; nothing else.
// Each iteration is one message and is timed by hand (UseManualTime). The
// "idle" variant sleeps 2 ms before each timed iteration, outside the timed
// part, as the helper waits for the mail server's next command; "warm" runs
// the messages back to back.
//
// BM_Hostile: one header searched by the replace loop with one built-in
// pattern, from 64 KB to 16 MB, for the shapes that break engines: a run
// of the pattern's first character, alone or ended by the character that
// the pattern's match must end with (PCRE2 looks ahead for that one before
// it tries a start, up to 5 MB from the start: without it a run costs
// nothing below 5 MB), a match started and never finished, a match every
// few bytes, and a header folded over many lines with a match in each;
// the letters in lower, upper and mixed case. The patterns
// are compiled once. Each family fits O(N): a flat ns_per_byte and a small
// RMS say the time is linear. The X-Mailer rule only asks whether its
// pattern matches at all; its pattern goes through the replace loop here
// all the same, which is the harder case.
//
// BM_Pcre2StartSearch: why pattern_engine.cc turns off PCRE2's start-up
// search for patterns like the X-Mailer one, with PCRE2 called directly:
// with the search kept, the replace loop over a text with a match every few
// bytes in one letter case is quadratic.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/sample_messages.h"
#include "shared/src/obfuscate/obfuscate.h"
#include "src/rewrite/header_block.h"
#include "src/rewrite/match_patterns.h"
#include "src/rewrite/match_patterns_internal.h"
#include "src/rewrite/message.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/rewrite/rewrite_rules_internal.h"
#include "testing/re2_rules.h"

namespace qf::bench {
namespace {

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "engine_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

template <typename T, typename E>
T value_or_fail(std::expected<T, E> result, std::string_view what) {
  if (!result) fail(what);
  return std::move(*result);
}

// --- The two engines behind one face ---

struct Pcre2Engine {
  static constexpr const char* kName = "PCRE2";
  using Patterns = CompiledPatterns;
  static Patterns compile() { return value_or_fail(compile_match_patterns(), "PCRE2 compile"); }
  static const MatchPattern& received(const Patterns& p) { return *p.received; }
  static const MatchPattern& message_id(const Patterns& p) { return *p.message_id; }
  static const MatchPattern& x_mailer(const Patterns& p) { return *p.x_mailer; }
  static std::size_t replace(std::string_view text, const MatchPattern& pattern,
                             std::string_view replacement) {
    return value_or_fail(replace_all_matches(text, pattern, replacement), "PCRE2 search").size();
  }
  static bool matches(std::string_view text, const MatchPattern& pattern) {
    return value_or_fail(pattern.matches_in(text), "PCRE2 search");
  }
};

struct Re2Engine {
  static constexpr const char* kName = "RE2";
  using Patterns = test::re2_rules::Re2Patterns;
  static Patterns compile() {
    return value_or_fail(test::re2_rules::compile_builtin_patterns(), "RE2 compile");
  }
  static const RE2& received(const Patterns& p) { return *p.received; }
  static const RE2& message_id(const Patterns& p) { return *p.message_id; }
  static const RE2& x_mailer(const Patterns& p) { return *p.x_mailer; }
  static std::size_t replace(std::string_view text, const RE2& pattern,
                             std::string_view replacement) {
    return test::re2_rules::replace_all_matches(text, pattern, replacement).size();
  }
  static bool matches(std::string_view text, const RE2& pattern) {
    return test::re2_rules::partial_match(text, pattern);
  }
};

// --- What one message pays ---

enum Shape : int { kTypical4K, kManyHeaders5000, kFolded1M };

const char* shape_label(int shape) {
  switch (shape) {
    case kTypical4K: return "4KB";
    case kManyHeaders5000: return "5000-headers";
    case kFolded1M: return "1MB-folded-header";
  }
  return "";
}

std::string message_of(int shape) {
  switch (shape) {
    case kTypical4K: return typical_message(4 * 1024);
    case kManyHeaders5000: return many_headers_message(5000);
    case kFolded1M: return folded_header_message(1024 * 1024);
  }
  return {};
}

enum class Search { Received, MessageId, XMailer };

// The pattern searches the rules make on a message: every header the
// strip rule keeps and whose name has a pattern rule, with its raw text
// (the pattern rules run before the host-name rule, so they see raw).
struct MessageSearches {
  std::vector<HeaderRecord> records;
  std::vector<std::pair<Search, std::size_t>> searches;  // kind, record index
};

MessageSearches searches_of(const std::string& message, const RewriteSettings& settings) {
  MessageSearches out;
  out.records = parse_header_block(split_queue_file(message).header_block);
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const std::string& name = out.records[i].name;
    bool stripped = false;
    for (const std::string& prefix : settings.strip_headers) stripped |= name.starts_with(prefix);
    if (stripped) continue;
    if (name == kReceivedName) out.searches.emplace_back(Search::Received, i);
    if (name == kMessageIdName) out.searches.emplace_back(Search::MessageId, i);
    if (name == kXMailerName) out.searches.emplace_back(Search::XMailer, i);
  }
  return out;
}

void sleep_idle() {
  const timespec pause{.tv_sec = 0, .tv_nsec = 2'000'000};
  nanosleep(&pause, nullptr);
}

template <typename Engine>
void BM_Message(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const bool idle = state.range(1) != 0;
  const std::string message = message_of(shape);
  const RewriteSettings settings = benchmark_settings();
  const MessageSearches work = searches_of(message, settings);
  const std::string brand = "(" + settings.brand_name + ")";
  const std::string prefix = "<" + settings.messageid_prefix;

  std::size_t produced = 0;
  for (auto _ : state) {
    if (idle) sleep_idle();
    const auto start = std::chrono::steady_clock::now();
    {
      // Freeing the patterns at the end is part of what a message pays.
      const typename Engine::Patterns patterns = Engine::compile();
      for (const auto& [search, index] : work.searches) {
        const std::string_view raw = work.records[index].raw;
        switch (search) {
          case Search::Received:
            produced += Engine::replace(raw, Engine::received(patterns), brand);
            break;
          case Search::MessageId:
            produced += Engine::replace(raw, Engine::message_id(patterns), prefix);
            break;
          case Search::XMailer:
            produced += Engine::matches(raw, Engine::x_mailer(patterns)) ? 1 : 0;
            break;
        }
      }
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  benchmark::DoNotOptimize(produced);
  state.counters["searches"] = static_cast<double>(work.searches.size());
  state.SetLabel(std::string(Engine::kName) + " " + shape_label(shape) +
                 (idle ? " idle-2ms" : " warm"));
}

// --- Hostile headers ---

enum Pattern : int { kReceived, kMessageId, kXMailer };
enum HostileShape : int { kRunOfFirst, kRunThenLast, kUnfinished, kDense, kFolded };
enum LetterCase : int { kLower, kUpper, kMixed };

const char* const kPatternNames[] = {"received", "message-id", "x-mailer"};
const char* const kShapeNames[] = {"run-of-first-char", "run-then-last-char", "unfinished-match",
                                   "match-every-few-bytes", "folded-match-per-line"};
const char* const kCaseNames[] = {"lower", "upper", "mixed"};

std::string spelled(std::string_view lower, int letter_case) {
  std::string out(lower);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool upper = letter_case == kUpper || (letter_case == kMixed && i % 2 == 0);
    if (upper && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

// `head`, then `unit` repeated, then `tail`: `size` bytes in all.
std::string repeated(std::string head, std::string_view unit, std::size_t size,
                     std::string_view tail = {}) {
  head.reserve(size + unit.size());
  while (head.size() + tail.size() < size) head.append(unit);
  head.resize(size - tail.size());
  head.append(tail);
  return head;
}

// Filler that none of the patterns can use: no parenthesis, "<", "-" or "k".
constexpr std::string_view kFiller = " via mx1.corp.internal id 4F2A1B;";

std::string hostile_header(int pattern, int shape, int letter_case, std::size_t size) {
  const std::string tessmark = spelled("tessmark", letter_case);
  const std::string vexio = spelled("vexio", letter_case);
  switch (pattern) {
    case kReceived:
      switch (shape) {
        case kRunOfFirst: return repeated("Received: ", "(", size);
        case kRunThenLast: return repeated("Received: ", "(", size, ")");
        case kUnfinished: return repeated("Received: (" + tessmark, kFiller, size);
        case kDense: return repeated("Received: ", "(" + tessmark + ")x", size);
        case kFolded:
          return repeated("Received: from a.example.org",
                          "\r\n\tby mx1.corp.internal (" + tessmark + " PRO v24.5.2) id 4F2A1B;",
                          size);
      }
      break;
    case kMessageId:
      switch (shape) {
        case kRunOfFirst: return repeated("Message-ID: ", "<", size);
        case kRunThenLast: return repeated("Message-ID: ", "<", size, "-");
        case kUnfinished: return repeated("Message-ID: <" + vexio, kFiller, size);
        case kDense: return repeated("Message-ID: ", "<" + vexio + "-x", size);
        case kFolded:
          return repeated("Message-ID: <" + vexio + "-000000.4F2A1B@mx1.corp.internal>",
                          "\r\n <" + vexio + "-000001.4F2A1B@mx1.corp.internal>", size);
      }
      break;
    case kXMailer:
      switch (shape) {
        case kRunOfFirst: return repeated("X-Mailer: ", spelled("tt", letter_case), size);
        case kRunThenLast:
          return repeated("X-Mailer: ", spelled("tt", letter_case), size, spelled("r", letter_case));
        case kUnfinished:
          return repeated("X-Mailer: " + tessmark.substr(0, tessmark.size() - 1), kFiller, size);
        case kDense: return repeated("X-Mailer: ", tessmark + " ", size);
        case kFolded:
          return repeated("X-Mailer: a", "\r\n\t" + tessmark + " Mail Server v24.5.2", size);
      }
      break;
  }
  return {};
}

template <typename Engine>
void BM_Hostile(benchmark::State& state, int pattern, int shape, int letter_case) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = hostile_header(pattern, shape, letter_case, size);
  const typename Engine::Patterns patterns = Engine::compile();
  std::size_t produced = 0;
  for (auto _ : state) {
    switch (pattern) {
      case kReceived: produced += Engine::replace(text, Engine::received(patterns), "(SMTP)"); break;
      case kMessageId: produced += Engine::replace(text, Engine::message_id(patterns), "<msg-"); break;
      case kXMailer: produced += Engine::replace(text, Engine::x_mailer(patterns), "SMTP"); break;
    }
  }
  benchmark::DoNotOptimize(produced);
  state.SetComplexityN(static_cast<benchmark::IterationCount>(size));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(size) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- PCRE2's start-up search, kept and turned off ---

void BM_Pcre2StartSearch(benchmark::State& state, bool start_search, int letter_case) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = hostile_header(kXMailer, kDense, letter_case, size);
  const std::string pattern_text =
      value_or_fail(reveal_pattern(stored_builtin_patterns()[2]), "reveal the X-Mailer pattern");
  int error = 0;
  PCRE2_SIZE offset = 0;
  const std::uint32_t options = PCRE2_UTF | (start_search ? 0 : PCRE2_NO_START_OPTIMIZE);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_text.data()),
                                   pattern_text.size(), options, &error, &offset, nullptr);
  if (code == nullptr) fail("pcre2_compile");
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    std::uint32_t match_options = 0;  // the first search checks the UTF-8
    for (PCRE2_SIZE from = 0;;) {
      const int found = pcre2_match(code, subject, text.size(), from, match_options, data, nullptr);
      if (found < 0) break;
      match_options = PCRE2_NO_UTF_CHECK;
      from = pcre2_get_ovector_pointer(data)[1];
      ++matches;
    }
  }
  benchmark::DoNotOptimize(matches);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  state.SetComplexityN(static_cast<benchmark::IterationCount>(size));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(size) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename Engine>
void register_engine() {
  const std::string engine = Engine::kName;
  benchmark::RegisterBenchmark(("BM_Message/" + engine).c_str(), BM_Message<Engine>)
      ->ArgsProduct({{kTypical4K, kManyHeaders5000, kFolded1M}, {0, 1}})
      ->ArgNames({"shape", "idle"})
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  for (int pattern : {kReceived, kMessageId, kXMailer}) {
    for (int shape : {kRunOfFirst, kRunThenLast, kUnfinished, kDense, kFolded}) {
      for (int letter_case : {kLower, kUpper, kMixed}) {
        // A run of "(" or "<" has no letters to spell.
        const bool run = shape == kRunOfFirst || shape == kRunThenLast;
        if (run && pattern != kXMailer && letter_case != kLower) continue;
        const std::string name = "BM_Hostile/" + engine + "/" + kPatternNames[pattern] + "/" +
                                 kShapeNames[shape] + "/" + kCaseNames[letter_case];
        benchmark::RegisterBenchmark(name.c_str(), BM_Hostile<Engine>, pattern, shape, letter_case)
            ->RangeMultiplier(4)
            ->Range(64 << 10, 16 << 20)
            ->Complexity(benchmark::oN)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void register_all() {
  register_engine<Re2Engine>();
  register_engine<Pcre2Engine>();
  for (bool start_search : {true, false}) {
    for (int letter_case : {kLower, kUpper, kMixed}) {
      const std::string name = std::string("BM_Pcre2StartSearch/x-mailer/") +
                               (start_search ? "kept" : "off") + "/" + kCaseNames[letter_case];
      // Kept, the loop is quadratic: 1 MB is already seconds.
      benchmark::RegisterBenchmark(name.c_str(), BM_Pcre2StartSearch, start_search, letter_case)
          ->RangeMultiplier(4)
          ->Range(64 << 10, 1 << 20)
          ->Complexity(benchmark::oN)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace
}  // namespace qf::bench

int main(int argc, char** argv) {
  qf::bench::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
