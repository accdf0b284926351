/*
 * Checks two output formats, JSON and the Prometheus text exposition format, and returns empty
 * text or a description of the first problem found. The JSON side is a recursive descent parser
 * that moves one position through the text and builds no values. The exposition side goes line by
 * line, carrying what earlier lines declared so that it can judge order and repetition across
 * lines.
 */
#include "testing/output_formats.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "shared/src/text/text.h"

namespace qf::test {
namespace {

// Recursive descent over the grammar of RFC 8259.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}

  std::string check() {
    value();
    blanks();
    // A value may end before the text does: "01" is read as the number 0, then refused here with
    // "text after the value at 1".
    if (error_.empty() && at_ != text_.size()) fail("text after the value");
    return error_;
  }

 private:
  void fail(std::string_view rule) {
    // Keeps only the first error, so callers may go on unwinding after a failure without hiding
    // its cause or position.
    if (error_.empty()) error_ = std::string(rule) + " at " + std::to_string(at_);
  }
  bool more() const { return error_.empty() && at_ < text_.size(); }
  // The NUL returned at the end matches no character of the grammar, so callers can look ahead
  // without a bounds check.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void blanks() {
    while (more() && std::string_view(" \t\r\n").find(peek()) != std::string_view::npos) ++at_;
  }
  bool take(char c) {
    blanks();
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return fail("bad word");
    at_ += w.size();
  }
  void digits() {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("digit missing");
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
  }
  void number() {
    if (peek() == '-') ++at_;
    // A leading zero stands alone; further digits are left unread and trip the caller.
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
  }
  void string() {
    ++at_;  // the opening quote
    const std::size_t start = at_;
    for (;;) {
      // Tests the position itself rather than peek(), so that the end of the text is told apart
      // from a NUL byte in it.
      if (at_ >= text_.size()) return fail("string not closed");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') break;
      if (c < 0x20) return fail("raw control character in a string");
      if (c == '\\') {
        ++at_;
        if (std::string_view("\"\\/bfnrt").find(peek()) != std::string_view::npos) {
          ++at_;
          continue;
        }
        if (peek() != 'u') return fail("bad escape");
        for (std::size_t i = 1; i <= 4; ++i) {
          // `at_` is on the "u" here, so the digits lie at offsets 1 to 4 and the step of 5 below
          // passes the whole escape.
          const char digit = at_ + i < text_.size() ? text_[at_ + i] : '\0';
          if (!std::isxdigit(static_cast<unsigned char>(digit))) return fail("bad \\u escape");
        }
        at_ += 5;
        continue;
      }
      ++at_;
    }
    // Checks the raw bytes between the quotes; escapes are plain ASCII and need no decoding for
    // this.
    if (!validate_utf8(text_.substr(start, at_ - start))) return fail("string not UTF-8");
    ++at_;
  }
  void value() {
    blanks();
    // Bounds the recursion, so deeply nested input gives an error instead of exhausting the stack.
    // The outermost value has depth 1, so 64 nested arrays pass if the innermost is empty. The
    // early returns leave the count raised, which no longer matters once an error is set.
    if (++depth_ > 64) return fail("nested too deep");
    switch (peek()) {
      case '{':
        ++at_;
        if (!take('}')) {
          do {
            blanks();
            if (peek() != '"') return fail("key is not a string");
            string();
            if (!take(':')) return fail("colon missing");
            value();
          } while (more() && take(','));
          if (!take('}')) return fail("object not closed");
        }
        break;
      case '[':
        ++at_;
        if (!take(']')) {
          do {
            // After a comma a value is required: "[1,]" fails with "no value at 3". When the value
            // fails, more() ends the loop.
            value();
          } while (more() && take(','));
          if (!take(']')) return fail("array not closed");
        }
        break;
      case '"': string(); break;
      case 't': word("true"); break;
      case 'f': word("false"); break;
      case 'n': word("null"); break;
      default:
        if (peek() == '-' || std::isdigit(static_cast<unsigned char>(peek()))) {
          number();
        } else {
          fail("no value");
        }
    }
    --depth_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
  std::string error_;
};


bool is_metric_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  // The cast matters because isalnum is undefined for negative values, which bytes above 0x7F have
  // where char is signed.
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  }
  return true;
}

bool is_label_name(std::string_view name) {
  return is_metric_name(name) && name.find(':') == std::string_view::npos &&
         !name.starts_with("__");
}

bool is_sample_value(std::string_view text) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "1x" fails; from_chars also takes no leading "+" or blank,
  // and reports a number out of range as an error.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string json_error(std::string_view text) { return JsonChecker(text).check(); }

std::string exposition_error(std::string_view text) {
  // With a final LF assured, each find below succeeds and removing the line plus one character
  // stays within the text.
  if (text.empty() || text.back() != '\n') return "the last line ends without LF";
  std::map<std::string, std::string, std::less<>> types;
  std::set<std::string, std::less<>> helps, finished, series;
  std::string current;  // the family of the last sample
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(line.size() + 1);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are 7 characters long and differ at index 2, which the test for 'H' below
      // uses.
      const std::string_view rest = line.substr(7);
      const std::string_view name = rest.substr(0, rest.find(' '));
      if (!is_metric_name(name)) return "bad metric name in a comment";
      if (name.size() == rest.size()) return "HELP or TYPE without text";
      const std::string_view what = rest.substr(name.size() + 1);
      if (line[2] == 'H') {
        if (!helps.emplace(name).second) return "second HELP for a metric";
        continue;
      }
      if (what != "counter" && what != "gauge" && what != "histogram" && what != "summary" &&
          what != "untyped") {
        return "unknown TYPE";
      }
      if (types.contains(name)) return "second TYPE for a metric";
      // `finished` lacks the metric whose samples are still being read, so `current` has to be
      // compared as well.
      if (finished.contains(name) || current == name) return "TYPE after the metric's samples";
      if (what == "counter" && !name.ends_with("_total")) return "counter not named _total";
      types.emplace(std::string(name), std::string(what));
      continue;
    }
    // Other comments and empty lines are allowed and leave the state alone, so they do not break
    // up a metric's samples.
    if (line.starts_with('#') || line.empty()) continue;
    const std::size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string_view::npos) return "sample without a value";
    const std::string_view name = line.substr(0, name_end);
    if (!is_metric_name(name)) return "bad metric name";
    std::string_view rest = line.substr(name_end);
    std::string labels;
    if (rest.starts_with('{')) {
      rest.remove_prefix(1);
      std::set<std::string, std::less<>> names;
      // The test comes before each label, so both "{}" and a comma before the closing brace are
      // accepted.
      while (!rest.starts_with('}')) {
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos) return "label without a value";
        const std::string_view label = rest.substr(0, equals);
        if (!is_label_name(label)) return "bad label name";
        if (!names.emplace(label).second) return "label given twice";
        rest.remove_prefix(equals + 1);
        if (!rest.starts_with('"')) return "label value not quoted";
        std::size_t at = 1;
        for (; at < rest.size() && rest[at] != '"'; ++at) {
          if (rest[at] == '\\') {
            if (at + 1 == rest.size() || std::string_view("\\\"n").find(rest[at + 1]) ==
                                             std::string_view::npos) {
              return "bad escape in a label value";
            }
            // Steps over the escaped character, so that the quote in \" does not end the value.
            ++at;
          }
        }
        if (at == rest.size()) return "label value not closed";
        labels += std::string(rest.substr(0, at + 1)) + ",";
        rest.remove_prefix(at + 1);
        if (rest.starts_with(',')) {
          rest.remove_prefix(1);
        } else if (!rest.starts_with('}')) {
          return "labels not separated by a comma";
        }
      }
      rest.remove_prefix(1);
    }
    if (!rest.starts_with(' ')) return "no blank before the value";
    rest.remove_prefix(1);
    const std::string_view value = rest.substr(0, rest.find(' '));
    if (!is_sample_value(value)) return "value is not a number";
    // For "up 1 1700" the value is "1", shorter than what remains, and the line is refused even
    // though the format itself permits timestamps.
    if (value.size() < rest.size()) return "sample with a timestamp";
    if (name != current) {
      if (finished.contains(name)) return "a metric's samples are not together";
      // A metric is finished once another name follows. With samples a, b, a, the b puts a into
      // `finished`, and the third line is refused.
      if (!current.empty()) finished.insert(current);
      current = name;
    }
    if (!series.insert(std::string(name) + "{" + labels + "}").second) return "series given twice";
    const auto type = types.find(name);
    // The type is looked up by the sample's exact name, so a metric without its own TYPE line may
    // be negative.
    if (type != types.end() && type->second == "counter" && value.starts_with('-')) {
      return "counter below zero";
    }
  }
  return "";
}

}  // namespace qf::test
