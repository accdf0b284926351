/*
 * Tests link extraction and anchor making on literal text, then the whole tree check on small
 * folders written to disk for each case. The expected report lines are compared in full and in
 * order, so a change to their wording or sorting shows up here.
 */
#include "packaging/doc_links.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::package {
namespace {

using test::TempDir;
using test::write_file;

TEST(MarkdownLinks, FindsLinksOutsideCode) {
  // Covers a title, angle brackets, a span of two backticks holding single ones, a span across two
  // lines, a fenced block, and a backtick that nothing closes, after which links still count.
  const std::string text =
      "See [a](a.md) and ![img](pic.png \"title\"), [b](<b c.md>).\n"
      "`[not](code.md)` and ``[nor `this`](code2.md)``, but [c](c.md#x)\n"
      "and a span `over\n"
      "two lines [no](span.md)` ends; [d](d.md)\n"
      "\n"
      "```sh\n"
      "[fenced](fenced.md)\n"
      "```\n"
      "[ref]: ref.md\n"
      "A lone ` backtick, then [e](e.md)\n";
  const std::vector<std::pair<std::size_t, std::string>> kExpected = {
      {1, "a.md"}, {1, "pic.png"}, {1, "b c.md"}, {2, "c.md#x"},
      {4, "d.md"}, {9, "ref.md"},  {10, "e.md"},
  };
  // Copied into pairs because MarkdownLink declares no equality operator.
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const MarkdownLink& link : markdown_links(text)) found.emplace_back(link.line, link.target);
  EXPECT_EQ(found, kExpected);
}

TEST(HeadingAnchors, AsTheWebShowsThem) {
  const std::set<std::string> anchors = heading_anchors(
      "# Install, upgrade, uninstall\n"
      "## What `hostname_map` does to inbound mail\n"
      "### Install ##\n"
      "#### Install\n"
      "#NotAHeading\n"
      "    # indented code, no heading\n"
      "```\n"
      "# in a fence\n"
      "```\n"
      "## Größe\n");
  // "### Install ##" loses its closing run and takes "install", so the next heading of that text
  // becomes "install-1" despite its other level. The backticks go, the underscore stays, and the
  // bytes beyond ASCII in the last heading pass through unchanged.
  const std::set<std::string> kExpected = {
      "install-upgrade-uninstall", "what-hostname_map-does-to-inbound-mail", "install",
      "install-1", "größe"};
  EXPECT_EQ(anchors, kExpected);
}

TEST(CheckMarkdownLinks, ReportsWhatDoesNotResolve) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::vector<std::string> broken;
  };
  // Reports for README.md come before those for docs/g.md because upper-case letters sort first.
  // "#g-1" fails since a single "G" heading gives only "g", and x.cfg fails by its extension
  // although it holds "# top".
  const Case kCases[] = {
      {"all resolve",
       {{"README.md", "[g](docs/g.md#part-two) [c](docs/x.cfg) [w](https://example.org/x)\n"},
        {"docs/g.md", "# G\n## Part two\n[back](../README.md) [self](#g) [mail](mailto:a@b)\n"},
        {"docs/x.cfg", "a=b\n"}},
       {}},
      {"missing file, missing anchor, out of the tree, absolute",
       {{"README.md", "[m](docs/missing.md)\n[a](docs/g.md#nope)\n"},
        {"docs/g.md", "# G\n[up](../../etc/passwd) [abs](/usr/share/doc/x.md)\n[self](#g-1)\n"}},
       {"README.md:1: docs/missing.md: no such file",
        "README.md:2: docs/g.md#nope: no heading has this anchor",
        "docs/g.md:2: ../../etc/passwd: leads out of the tree",
        "docs/g.md:2: /usr/share/doc/x.md: an absolute path, which holds only where the tree was made",
        "docs/g.md:3: #g-1: no heading has this anchor"}},
      {"anchor into a file that is not Markdown",
       {{"README.md", "[c](x.cfg#top)\n"}, {"x.cfg", "# top\n"}},
       {"README.md:1: x.cfg#top: an anchor into a file that is not Markdown"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir("qf-doc-links");
    // Stops the test at a failed write, which would otherwise show up as a misleading broken link.
    for (const auto& [path, text] : c.files) ASSERT_TRUE(write_file(dir / path, text));
    const LinkReport report = check_markdown_links(dir.path());
    EXPECT_EQ(report.broken, c.broken);
    // Keeps a walk that found no links from passing the case that expects an empty report.
    EXPECT_GT(report.followed, 0u);
  }
}

}  // namespace
}  // namespace qf::package
