// Checks the relative links of a tree of Markdown files as the package
// installs it: each link must name a file inside the tree, and each anchor
// a heading of the Markdown file it points into. Pure functions over text,
// and one walk of a folder; safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qf::package {

struct MarkdownLink {
  std::size_t line = 0;  // 1 for the first line of the text
  std::string target;    // as written, without angle brackets or a title
};

// Returns the link targets of `text` in order: inline links and images
// ("[text](target)", "![alt](target)") and reference definitions
// ("[label]: target"), leaving out those inside code spans and fenced
// code blocks.
std::vector<MarkdownLink> markdown_links(std::string_view text);

// Returns the anchors that the headings of `text` ("#" to "######") get where Markdown is
// shown on the web: ASCII letters lower-cased, spaces as hyphens, every
// other ASCII character but '-' and '_' dropped (bytes beyond ASCII are
// kept), and a repeated anchor numbered ("x", "x-1", "x-2").
std::set<std::string> heading_anchors(std::string_view text);

struct LinkReport {
  // One line per link that does not resolve, "FILE:LINE: TARGET: why",
  // FILE relative to the root; a Markdown file that cannot be read is one
  // line too.
  std::vector<std::string> broken;
  std::size_t files = 0;     // Markdown files read
  std::size_t followed = 0;  // relative links followed
};

// Follows every relative link of every Markdown file (".md") under `root`.
// Links with a scheme ("https:", "mailto:") are not followed; a link that
// leaves `root`, names nothing there, or names an anchor its Markdown file
// lacks is broken. Markdown files over 4 MiB are reported, not read.
LinkReport check_markdown_links(const std::filesystem::path& root);

}  // namespace qf::package
