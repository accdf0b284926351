#define PCRE2_CODE_UNIT_WIDTH 8
#include "src/rewrite/pattern_engine.h"

#include <pcre2.h>

#include <array>
#include <functional>
#include <utility>

#include "shared/src/text/text.h"

namespace qf {
namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// True for a code unit that PCRE2's start-up search may look for in two
// letter cases: an ASCII letter, or a byte of a multi-byte character.
bool may_have_two_cases(std::uint32_t unit) {
  return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') || unit >= 0x80;
}

// True when the start-up search of `code` looks for a fixed first or last
// code unit that may have two cases.
bool start_search_may_scan_for_a_case(const pcre2_code* code) {
  // pcre2_pattern_info names what it reports with a uint32_t.
  using InfoPair = std::pair<std::uint32_t, std::uint32_t>;
  for (const auto& [type_info, unit_info] :
       {InfoPair{PCRE2_INFO_FIRSTCODETYPE, PCRE2_INFO_FIRSTCODEUNIT},
        InfoPair{PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_LASTCODEUNIT}}) {
    std::uint32_t type = 0;
    std::uint32_t unit = 0;
    pcre2_pattern_info(code, type_info, &type);
    if (type != 1) continue;  // 1: there is a fixed code unit
    pcre2_pattern_info(code, unit_info, &unit);
    if (may_have_two_cases(unit)) return true;
  }
  return false;
}

// The last patterns compiled on this thread whose start-up search had to
// be turned off, so that such a text, which the helper compiles anew for
// every message, is compiled once, with PCRE2_NO_START_OPTIMIZE, in place
// of being compiled, asked about, freed and compiled again. The decision
// depends on the text alone (the options are always the same). A text is
// known by its size and a 64-bit digest, not kept: the built-in patterns'
// texts are released once compiled. Two texts that shared both would at
// worst have the search turned off for nothing, which changes no match of
// a pattern without backtracking verbs. The last kTexts are kept in place:
// remembering one allocates nothing and cannot fail; one pushed out is
// compiled twice again.
struct NoStartSearchTexts {
  static constexpr std::size_t kTexts = 8;
  struct Text {
    std::size_t size = 0;
    std::size_t digest = 0;
    bool used = false;
  };
  std::array<Text, kTexts> texts;
  std::size_t next = 0;  // the slot the next text takes, the oldest one's

  static std::size_t digest_of(std::string_view text) {
    return std::hash<std::string_view>{}(text);
  }

  bool contain(std::string_view text) const {
    const std::size_t digest = digest_of(text);
    for (const Text& kept : texts) {
      if (kept.used && kept.size == text.size() && kept.digest == digest) return true;
    }
    return false;
  }

  void add(std::string_view text) {
    texts[next] = {.size = text.size(), .digest = digest_of(text), .used = true};
    next = (next + 1) % kTexts;
  }
};

constinit thread_local NoStartSearchTexts no_start_search_texts;

pcre2_code* compile_with(std::string_view text, std::uint32_t options, PatternError& error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // The engine takes no null pattern, not even an empty one.
  const char* pattern = text.data() != nullptr ? text.data() : "";
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), text.size(),
                                       options, &code, &offset, nullptr);
  if (compiled == nullptr) {
    error = {.out_of_memory = code == PCRE2_ERROR_HEAP_FAILED || code == PCRE2_ERROR_NOMEMORY,
             .message = error_text(code) + " at offset " + std::to_string(offset)};
  }
  return compiled;
}

// Match data for one search at a time on each thread, kept from one search
// to the next: a fresh one costs two allocations (the data, and on its
// first search the engine's backtracking frames, 20 KB), which is as much
// as the search of a short header itself. A search that finds it lent out
// makes its own. The frames keep the size the deepest search so far gave
// them until the thread ends; the built-in patterns never backtrack, so
// theirs stay at the first 20 KB.
struct SpareMatchData {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;  // how many groups it has room for
  bool lent = false;

  ~SpareMatchData() { pcre2_match_data_free(data); }

  pcre2_match_data* borrow(std::uint32_t wanted) {
    if (lent) return nullptr;
    if (pairs < wanted) {
      pcre2_match_data_free(data);
      data = pcre2_match_data_create(wanted, nullptr);
      pairs = data != nullptr ? wanted : 0;
    }
    if (data != nullptr) lent = true;
    return data;
  }
};

thread_local SpareMatchData spare_match_data;

// The outcome of one pcre2_match call: a match (0 means the match data
// had room for fewer groups than the pattern has, which is asked for), no
// match, or an error.
std::expected<bool, MatchError> search_outcome(int code) {
  if (code >= 0) return true;
  if (code == PCRE2_ERROR_NOMATCH) return false;
  return std::unexpected(MatchError{error_text(code)});
}

}  // namespace

std::expected<MatchPattern, PatternError> MatchPattern::compile(std::string_view text,
                                                                const MatchLimits& limits) {
  if (auto valid = validate_utf8(text); !valid) {
    return std::unexpected(
        PatternError{.message = "pattern is not UTF-8: " + describe_utf8_error(valid.error())});
  }
  // Checked above, and faster than the engine would.
  constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_NO_UTF_CHECK;
  PatternError error;
  const bool known = no_start_search_texts.contain(text);
  pcre2_code* code =
      compile_with(text, known ? kOptions | PCRE2_NO_START_OPTIMIZE : kOptions, error);
  if (code == nullptr) return std::unexpected(std::move(error));
  if (!known && start_search_may_scan_for_a_case(code)) {
    pcre2_code_free(code);
    code = compile_with(text, kOptions | PCRE2_NO_START_OPTIMIZE, error);
    if (code == nullptr) return std::unexpected(std::move(error));
    no_start_search_texts.add(text);
  }

  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) {
    pcre2_code_free(code);
    return std::unexpected(
        PatternError{.out_of_memory = true, .message = error_text(PCRE2_ERROR_NOMEMORY)});
  }
  pcre2_set_match_limit(context, limits.match);
  pcre2_set_depth_limit(context, limits.depth);
  return MatchPattern(code, context);
}

MatchPattern::MatchPattern(pcre2_code* code, pcre2_match_context* context)
    : code_(code), context_(context) {
  std::uint32_t captures = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &captures);
  group_count_ = 1 + static_cast<std::size_t>(captures);
  // Type 1: every match starts with this code unit. Only an ASCII byte that
  // is no letter is taken, since a caseless pattern matches a letter in
  // either case (and, with UTF, in other characters that fold to it).
  std::uint32_t first_type = 0;
  std::uint32_t first_unit = 0;
  if (pcre2_pattern_info(code_, PCRE2_INFO_FIRSTCODETYPE, &first_type) == 0 && first_type == 1 &&
      pcre2_pattern_info(code_, PCRE2_INFO_FIRSTCODEUNIT, &first_unit) == 0 && first_unit < 0x80 &&
      !((first_unit | 0x20) >= 'a' && (first_unit | 0x20) <= 'z')) {
    first_byte_ = static_cast<char>(first_unit);
  }
}

MatchPattern::MatchPattern(MatchPattern&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      group_count_(std::exchange(other.group_count_, 0)),
      first_byte_(std::exchange(other.first_byte_, std::nullopt)) {}

MatchPattern& MatchPattern::operator=(MatchPattern&& other) noexcept {
  if (this != &other) {
    reset();
    code_ = std::exchange(other.code_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    group_count_ = std::exchange(other.group_count_, 0);
    first_byte_ = std::exchange(other.first_byte_, std::nullopt);
  }
  return *this;
}

MatchPattern::~MatchPattern() { reset(); }

void MatchPattern::reset() noexcept {
  pcre2_match_context_free(context_);
  pcre2_code_free(code_);
  context_ = nullptr;
  code_ = nullptr;
}

std::optional<std::size_t> MatchPattern::group_number(std::string_view name) const {
  const std::string terminated(name);
  if (terminated.find('\0') != std::string::npos) return std::nullopt;
  const int number =
      pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (number < 0) return std::nullopt;
  return static_cast<std::size_t>(number);
}

std::expected<bool, MatchError> MatchPattern::matches_in(std::string_view text) const {
  MatchSearch search(*this, text, 1);
  return search.find(0);
}

MatchSearch::MatchSearch(const MatchPattern& pattern, std::string_view text, std::size_t groups)
    : pattern_(pattern), text_(text) {
  const auto pairs = static_cast<std::uint32_t>(groups);
  data_ = spare_match_data.borrow(pairs);
  if (data_ != nullptr) {
    borrowed_ = true;
  } else {
    data_ = pcre2_match_data_create(pairs, nullptr);
  }
}

MatchSearch::~MatchSearch() {
  if (borrowed_) {
    spare_match_data.lent = false;
  } else {
    pcre2_match_data_free(data_);
  }
}

std::expected<bool, MatchError> MatchSearch::find(std::size_t from) {
  if (data_ == nullptr) return std::unexpected(MatchError{error_text(PCRE2_ERROR_NOMEMORY)});
  // The text is checked here, once, rather than by the engine on every
  // search, which would make a replace loop quadratic; this check is also
  // several times faster than the engine's own.
  if (!checked_) {
    if (auto valid = validate_utf8(text_); !valid) {
      return std::unexpected(MatchError{"text is not UTF-8: " + describe_utf8_error(valid.error())});
    }
    checked_ = true;
  }
  if (pattern_.first_byte_ && text_.find(*pattern_.first_byte_, from) == std::string_view::npos) {
    return false;
  }
  // The engine takes no null subject, not even an empty one.
  const char* subject = text_.data() != nullptr ? text_.data() : "";
  const int code = pcre2_match(pattern_.code_, reinterpret_cast<PCRE2_SPTR>(subject),
                               text_.size(), from, PCRE2_NO_UTF_CHECK, data_, pattern_.context_);
  return search_outcome(code);
}

std::string_view MatchSearch::group(std::size_t index) const {
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data_);
  const PCRE2_SIZE start = offsets[2 * index];
  const PCRE2_SIZE end = offsets[2 * index + 1];
  if (start == PCRE2_UNSET) return {};
  return text_.substr(start, end - start);
}

}  // namespace qf
