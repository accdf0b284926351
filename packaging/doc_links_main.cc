// qf_doc_links ROOT: checks the relative links of the Markdown files under
// ROOT (the documentation folder of an unpacked package) and prints each
// one that does not resolve. Exit status 0 when all resolve, 1 when one
// does not, 2 on a usage error.
#include <cstdio>
#include <string>

#include "packaging/doc_links.h"
#include "shared/src/text/text.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qf_doc_links ROOT\n", stderr);
    return 2;
  }
  const qf::package::LinkReport report = qf::package::check_markdown_links(argv[1]);
  for (const std::string& line : report.broken) {
    std::fprintf(stderr, "%s\n", qf::escaped_text(line, qf::EscapeFor::Terminal).c_str());
  }
  if (report.files == 0) {
    std::fputs("doc links: no Markdown file found\n", stderr);
    return 1;
  }
  std::printf("doc links: %zu relative links in %zu Markdown files, %zu broken\n", report.followed,
              report.files, report.broken.size());
  return report.broken.empty() ? 0 : 1;
}
