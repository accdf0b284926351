// Queue messages for the benchmarks, built in memory: a typical message of
// 15 headers as the mail server writes them, padded to a given size with a
// body, and the two header-heavy shapes (thousands of headers, one header
// folded over a megabyte). Deterministic, so every run measures the same
// bytes. Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "src/settings/rewrite_settings.h"

namespace qf::bench {

// The 15 header lines of a typical message, each ending in CR LF, without
// the blank line after them. Two Received headers carry the server's
// product token and internal host names, the Message-ID has the server's
// prefix, the X-Mailer names the server and one header is stripped.
std::string typical_header_lines();

// A whole message of exactly `total_size` bytes (at least the typical
// headers and the blank line): the typical headers, CR LF, and a body of
// 76-character text lines ending in CR LF.
std::string typical_message(std::size_t total_size);

// A message whose header block holds `header_count` headers: the typical
// 15, then trace headers (every tenth a Received with the product token and
// an internal host name), then a short body.
std::string many_headers_message(std::size_t header_count);

// A message with the typical headers and one References header folded over
// continuation lines until it is about `header_size` bytes long, naming an
// internal host in every line; then a short body.
std::string folded_header_message(std::size_t header_size);

// The kinds of header the header-path benchmark measures one at a time.
enum class HeaderShape {
  Plain,        // a trace header that no rule touches
  Stripped,     // an "X-Tessmark-" header, which strip_headers removes
  Hostname,     // a header naming an internal host, which hostname_map replaces
  UnicodeName,  // a header whose name is not ASCII, which no rule touches
};

// The name of `shape` for a benchmark's label: "plain", "stripped",
// "host-name", "unicode-name".
const char* header_shape_name(HeaderShape shape);

// A message whose header block is `header_count` headers of one `shape`,
// each about 60 bytes on one line ending in CR LF, then a short body.
std::string uniform_headers_message(HeaderShape shape, std::size_t header_count);

// The settings the messages above are made for: strip "x-tessmark-", map
// the two internal host names, write changed files back.
RewriteSettings benchmark_settings();

// The same settings as configuration-file text for the real helper, with
// `log_level` as given.
std::string benchmark_config_text(int log_level);

}  // namespace qf::bench
