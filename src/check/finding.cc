/*
 * Builds, orders and renders the findings of the configuration check. Line checks add warnings to
 * a FindingList, directly or through RepeatedFindings, which caps how many similar ones appear;
 * take() then hands them over sorted for rendering. Quoted texts pass through shown(), which makes
 * invisible characters readable before the text reaches a terminal.
 */
#include "src/check/finding.h"

#include <algorithm>
#include <utility>

#include "shared/src/text/text.h"

namespace qf::check {

FindingKind heaviest_kind(std::span<const Finding> findings) {
  FindingKind heaviest = FindingKind::Note;
  // Relies on the enumerators standing in order of weight; a new kind must be placed accordingly.
  for (const Finding& finding : findings) heaviest = std::max(heaviest, finding.kind);
  return heaviest;
}

Finding note(std::string message, std::string file) {
  return {std::move(file), 0, std::move(message), FindingKind::Note};
}

Finding warning(std::string file, std::string message) {
  return {std::move(file), 0, std::move(message), FindingKind::Warning};
}

void FindingList::add(std::size_t line, std::string message) {
  // The file name is copied into each finding, so findings may outlive the text the list refers
  // to.
  findings_.push_back({std::string(file_), line, std::move(message), FindingKind::Warning});
}

std::vector<Finding> FindingList::take() {
  // The sort must be stable to keep the findings of one line in the order they were added.
  std::stable_sort(findings_.begin(), findings_.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return std::exchange(findings_, {});
}

void RepeatedFindings::finish(std::string_view what) {
  // With 8 findings, 5 were shown and the closing one says "3 more like the ones above (8 in
  // all)". The count is not reset, so a second call would add that line again.
  if (count_ <= kShown) return;
  out_.add(first_counted_line_, std::string(what) + ": " + std::to_string(count_ - kShown) +
                      " more like the ones above (" + std::to_string(count_) + " in all)");
}

std::string shown(std::string_view text) {
  struct Invisible {
    std::string_view bytes;
    std::string_view name;
  };
  static constexpr Invisible kInvisible[] = {
      {"\xEF\xBB\xBF", "<U+FEFF>"}, {"\xE2\x80\x8B", "<U+200B>"}, {"\xE2\x80\x8C", "<U+200C>"},
      {"\xE2\x80\x8D", "<U+200D>"}, {"\xE2\x80\x8E", "<U+200E>"}, {"\xE2\x80\x8F", "<U+200F>"},
      {"\xE2\x81\xA0", "<U+2060>"}, {"\xC2\xAD", "<U+00AD>"},
  };
  // The lead bytes of the characters above.
  constexpr std::string_view kLeads = "\xEF\xE2\xC2";
  std::string out;
  while (!text.empty()) {
    // With no lead byte left, the minimum turns npos into the full length and the whole rest is
    // copied.
    const std::size_t lead = std::min(text.find_first_of(kLeads), text.size());
    out.append(text.substr(0, lead));
    text.remove_prefix(lead);
    if (text.empty()) break;
    bool named = false;
    for (const Invisible& invisible : kInvisible) {
      if (text.starts_with(invisible.bytes)) {
        out += invisible.name;
        text.remove_prefix(invisible.bytes.size());
        named = true;
        break;
      }
    }
    if (named) continue;
    // The lead byte belongs to some other character, such as the pound sign, C2 A3. Copying just
    // this byte is enough, as the next round copies the rest.
    out += text.front();
    text.remove_prefix(1);
  }
  // Escaping comes last because the table above has to match raw bytes.
  return escaped_text(out, EscapeFor::Terminal);
}

std::string quote_text(std::string_view text) {
  // A text with both kinds of quote falls back to double quotes.
  const bool single = text.find('"') != std::string_view::npos &&
                      text.find('\'') == std::string_view::npos;
  const char mark = single ? '\'' : '"';
  return mark + shown(text) + mark;
}

std::string shell_word(const std::filesystem::path& path) {
  const std::string text = path.string();
  // An empty path is not plain: left bare it would vanish from the command line, so it becomes a
  // pair of single quotes.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./-+:,@%=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string render_finding(const Finding& finding) {
  std::string out;
  if (finding.kind == FindingKind::Note) out += "note: ";
  if (!finding.file.empty()) {
    out += shown(finding.file);
    if (finding.line != 0) out += ":" + std::to_string(finding.line);
    out += ": ";
  } else if (finding.kind != FindingKind::Note) {
    out += "warning: ";
  }
  // The message is added as it stands, unlike the file name, so whoever builds it must already
  // have passed configuration text through shown().
  out += finding.message;
  return out;
}

std::string render_findings(std::span<const Finding> findings) {
  std::string out;
  for (const Finding& finding : findings) out += render_finding(finding) + "\n";
  return out;
}

}  // namespace qf::check
