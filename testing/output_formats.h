// Test support: checkers of the formats the tools write for other programs
// to read, so that a test (or a fuzz target) can hold output to the rules
// of its format rather than to a copy of the expected text. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qf::test {

// Returns "" when `text` is one JSON value (RFC 8259), blanks around it
// allowed and nothing else after it, its strings UTF-8; else the first
// rule broken and the byte offset where it was found ("colon missing at 5").
std::string json_error(std::string_view text);

// Returns "" when `text` keeps the rules of the Prometheus text exposition
// format as node_exporter's textfile collector reads it, else the first
// rule broken: every line ends with LF; "# HELP" and "# TYPE" at most once
// per metric and before its samples, the type one of the format's; a
// counter is named "..._total" and is not below zero; metric and label
// names of the format's characters, label values quoted with only \\,
// \" and \n escaped, no label twice; the value a number, NaN or +-Inf; no
// timestamp; a metric's samples together; no series twice.
std::string exposition_error(std::string_view text);

}  // namespace qf::test
