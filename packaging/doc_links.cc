/*
 * Extracts links and heading anchors from Markdown text and tests the links of a folder tree
 * against the files on disk. Both text functions start from paragraphs_of, which drops fenced
 * blocks and splits the rest at blank lines, while each line keeps its number in the whole text.
 * The tree check lists and sorts the files first, then tests each link for its path, its existence
 * and its anchor in that order. It stops at the first failure, so one link adds at most one line
 * to the report. File texts go through a cache that lives for a single call.
 */
#include "packaging/doc_links.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>

namespace qf::package {
namespace {

namespace fs = std::filesystem;

// In bytes, 4194304; a file of exactly this size is still read. The report text in
// check_markdown_links spells the limit out, so change both together.
constexpr std::uintmax_t kLargestMarkdownFile = 4u << 20;

// The text is a view into the string given to lines_of, so a Line must not outlive that string.
struct Line {
  std::string_view text;
  std::size_t number = 0;
};

// The lines of `text`, without their line ends.
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t number = 1;
  // A final line end adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({line, number++});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t leading_spaces(std::string_view line) {
  // On an empty or all-space line the search returns npos, which the minimum turns into the line's
  // length.
  return std::min(line.find_first_not_of(' '), line.size());
}

bool is_fence(std::string_view line) {
  const std::size_t indent = leading_spaces(line);
  if (indent > 3) return false;
  line.remove_prefix(indent);
  return line.starts_with("```") || line.starts_with("~~~");
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines outside fenced code blocks, cut into paragraphs at blank lines:
// a code span may run over several lines of a paragraph, never beyond it.
std::vector<std::vector<Line>> paragraphs_of(std::string_view text) {
  // Starts with one empty paragraph so that back() is valid from the first line on. Consecutive
  // blank lines leave empty paragraphs behind, which callers must accept.
  std::vector<std::vector<Line>> paragraphs(1);
  bool in_fence = false;
  for (const Line& line : lines_of(text)) {
    if (is_fence(line.text)) {
      in_fence = !in_fence;
      // The cut at a fence keeps a code span from joining the text before a block to the text
      // after it. A fence left open hides everything to the end of the text.
      paragraphs.emplace_back();
    } else if (in_fence) {
      continue;
    } else if (is_blank(line.text)) {
      paragraphs.emplace_back();
    } else {
      paragraphs.back().push_back(line);
    }
  }
  return paragraphs;
}

std::size_t backtick_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == '`') ++end;
  return end - at;
}

// The link target that starts at `at` (just past "("): "<...>" or the text
// up to white space or the ")" that closes the link.
std::string link_destination(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
  if (at < text.size() && text[at] == '<') {
    const std::size_t close = text.find('>', at);
    // An empty result tells both callers that there is no link here.
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(at + 1, close - at - 1));
  }
  // Counts open parentheses so that a target may hold balanced pairs: "a(b).md)" gives "a(b).md".
  // Stopping at a blank is what leaves out a title such as in "pic.png "title"".
  int depth = 0;
  std::size_t end = at;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == ' ' || c == '\n' || (c == ')' && depth == 0)) break;
    if (c == '(') ++depth;
    if (c == ')') --depth;
  }
  return std::string(text.substr(at, end - at));
}

// A reference definition "[label]: target" at the start of `line`.
std::optional<std::string> reference_target(std::string_view line) {
  const std::size_t indent = leading_spaces(line);
  // The length test must come before the index, since a line of spaces alone has no character at
  // the indent.
  if (indent > 3 || indent >= line.size() || line[indent] != '[') return std::nullopt;
  const std::size_t close = line.find("]:", indent);
  if (close == std::string_view::npos) return std::nullopt;
  std::string target = link_destination(line, close + 2);
  if (target.empty()) return std::nullopt;
  return target;
}

void add_paragraph_links(const std::vector<Line>& paragraph, std::vector<MarkdownLink>& links) {
  if (paragraph.empty()) return;
  // The lines are joined again so that code spans and links can run across line ends. Each line
  // gets a '\n', the last one too, so the search for a line's end below finds one.
  std::string text;
  std::vector<std::size_t> line_starts;
  for (const Line& line : paragraph) {
    line_starts.push_back(text.size());
    text.append(line.text);
    text.push_back('\n');
  }
  const auto line_at = [&](std::size_t offset) {
    // Finds the first line start beyond the offset and takes the line before it. With starts 0, 10
    // and 25, offset 12 finds 25 and so gives the second line. The first start is 0, so there is a
    // line before it for any offset.
    const auto next = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    return paragraph[static_cast<std::size_t>(next - line_starts.begin()) - 1].number;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') {
      // A code span ends at the next run of as many backticks; without one
      // the backticks are plain text.
      const std::size_t run = backtick_run(text, i);
      // Runs of another length are skipped whole, so a single backtick inside a span opened by two
      // does not close it.
      std::size_t close = i + run;
      while ((close = text.find('`', close)) != std::string::npos &&
             backtick_run(text, close) != run) {
        close += backtick_run(text, close);
      }
      // Leaves i on the last backtick of the closing run, or of the opening run if nothing closes
      // it; the loop's own step then moves past it. In the second case the text behind the
      // backticks is still searched for links.
      i = close == std::string::npos ? i + run - 1 : close + run - 1;
    } else if (text[i] == ']' && i + 1 < text.size() && text[i + 1] == '(') {
      std::string target = link_destination(text, i + 2);
      // The line reported is that of the "]", which matters when the link text spans lines. The
      // scan goes on right after the bracket, so an image inside a link gives both targets.
      if (!target.empty()) links.push_back({line_at(i), std::move(target)});
    } else if (i == 0 || text[i - 1] == '\n') {
      const std::size_t end = text.find('\n', i);
      if (auto target = reference_target(std::string_view(text).substr(i, end - i))) {
        links.push_back({line_at(i), std::move(*target)});
      }
    }
  }
}

bool has_scheme(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // Any other character before the colon makes it a path: "mailto:a@b" has a scheme, "docs/a:b.md"
  // has none because of the slash.
  return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::string> read_markdown(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // The size is tested before opening, so an oversized file is never loaded.
  if (error || size > kLargestMarkdownFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<MarkdownLink> markdown_links(std::string_view text) {
  std::vector<MarkdownLink> links;
  for (const std::vector<Line>& paragraph : paragraphs_of(text)) {
    add_paragraph_links(paragraph, links);
  }
  return links;
}

std::set<std::string> heading_anchors(std::string_view text) {
  std::set<std::string> anchors;
  // Counts headings by their anchor before numbering, over the whole text and regardless of level.
  std::map<std::string, int> seen;
  for (const std::vector<Line>& paragraph : paragraphs_of(text)) {
    for (const Line& line : paragraph) {
      const std::size_t indent = leading_spaces(line.text);
      std::string_view heading = line.text.substr(indent);
      const std::size_t level = std::min(heading.find_first_not_of('#'), heading.size());
      // Rules out "#NotAHeading" (no blank after the run), seven or more '#', and lines indented
      // by four or more spaces.
      if (indent > 3 || level == 0 || level > 6 ||
          (level < heading.size() && heading[level] != ' ' && heading[level] != '\t')) {
        continue;
      }
      heading = trimmed(heading.substr(level));
      // A closing run of '#' after a blank is not part of the text ("## Install ##").
      const std::size_t closing = heading.find_last_not_of('#');
      // Nothing but '#' is left, as in "## ##", or nothing at all: the heading has no text.
      if (closing == std::string_view::npos) {
        heading = {};
      } else if (closing + 1 < heading.size() && (heading[closing] == ' ' || heading[closing] == '\t')) {
        // Without this cut, the blank before the closing run would end up as a trailing hyphen,
        // "install-" for "Install ##".
        heading = trimmed(heading.substr(0, closing));
      }
      std::string anchor;
      for (const char c : heading) {
        if (c >= 'A' && c <= 'Z') {
          anchor.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == ' ') {
          anchor.push_back('-');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   static_cast<unsigned char>(c) >= 0x80) {
          anchor.push_back(c);
        }
      }
      const int repeats = seen[anchor]++;
      anchors.insert(repeats == 0 ? anchor : anchor + "-" + std::to_string(repeats));
    }
  }
  return anchors;
}

LinkReport check_markdown_links(const fs::path& root) {
  LinkReport report;
  // Holds failed reads as well, so a path is tried only once. The loop below keeps a reference to
  // one entry while text_of may insert others; std::map leaves it valid, a container that moves
  // its elements would not.
  std::map<fs::path, std::optional<std::string>> texts;
  const auto text_of = [&](const fs::path& path) -> const std::optional<std::string>& {
    auto [entry, added] = texts.try_emplace(path);
    if (added) entry->second = read_markdown(path);
    return entry->second;
  };
  std::error_code error;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == ".md") files.push_back(it->path());
  }
  // A failed listing is reported, but the files found before it are still checked.
  if (error) report.broken.push_back(root.string() + ": cannot be listed: " + error.message());
  // Directory order is unspecified; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end());

  for (const fs::path& file : files) {
    const std::string name = file.lexically_relative(root).string();
    const std::optional<std::string>& text = text_of(file);
    if (!text) {
      report.broken.push_back(name + ": cannot be read, or larger than 4 MiB");
      continue;
    }
    ++report.files;
    for (const MarkdownLink& link : markdown_links(*text)) {
      if (has_scheme(link.target)) continue;
      // Counted before the tests, so broken links are included.
      ++report.followed;
      const auto broken = [&](std::string_view why) {
        report.broken.push_back(name + ":" + std::to_string(link.line) + ": " + link.target + ": " +
                                std::string(why));
      };
      const std::size_t hash = link.target.find('#');
      const std::string path_part = link.target.substr(0, hash);
      const std::string anchor = hash == std::string::npos ? "" : link.target.substr(hash + 1);
      if (path_part.starts_with('/')) {
        broken("an absolute path, which holds only where the tree was made");
        continue;
      }
      // A bare "#anchor" has no path part and points into the file itself.
      fs::path target = file;
      if (!path_part.empty()) {
        // Resolved by name alone, relative to the root, so that a leading ".." shows the link
        // climbing out. From docs/g.md, "../../etc/passwd" becomes "../etc/passwd" and is refused,
        // while "../README.md" becomes "README.md".
        const fs::path inside =
            (file.parent_path().lexically_relative(root) / path_part).lexically_normal();
        if (inside.empty() || *inside.begin() == "..") {
          broken("leads out of the tree");
          continue;
        }
        target = root / inside;
      }
      // Existence is enough, so a link to a folder resolves too.
      if (!fs::exists(target, error)) {
        broken("no such file");
        continue;
      }
      if (anchor.empty()) continue;
      if (target.extension() != ".md") {
        broken("an anchor into a file that is not Markdown");
        continue;
      }
      const std::optional<std::string>& target_text = text_of(target);
      if (!target_text) {
        broken("its file cannot be read");
      } else if (!heading_anchors(*target_text).contains(anchor)) {
        broken("no heading has this anchor");
      }
    }
  }
  return report;
}

}  // namespace qf::package
