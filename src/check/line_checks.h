// The line checks of a configuration file: what the helper reads
// differently from what a quillon-filter.cfg seems to say. The helper takes
// any file without a word (unknown keys are stored and never read, a line
// without "=" is skipped, a malformed list piece is dropped, an unknown
// value means the default), so each finding names the line, what is wrong
// and what the helper does instead.
//
// Pure functions over text; safe to call from any thread. The known keys,
// the suggestions and the defaults named come from the settings table
// (src/settings/setting_table.h); lines are cut by the helper's own reader
// (shared/src/config).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/src/config/config_file.h"
#include "src/check/finding.h"

namespace qf::check {

// Returns the findings for the configuration `text` read from `file_name`,
// ordered by line; an empty list when the helper reads it as it seems.
// REQUIRES: `text` is valid UTF-8.
std::vector<Finding> check_config_text(std::string_view file_name, std::string_view text);

// Returns why the helper would pass the configuration file `file` over, to
// follow its name: "is a folder", "cannot be read: ...", or "is not UTF-8
// text (...)" with the line and column and how to convert a Latin-1 file;
// it says nothing of what follows.
std::string describe_read_error(const ConfigReadError& error, const std::filesystem::path& file);

// What the helper does with a candidate it passes over, for the end of a
// read error's line.
inline constexpr std::string_view kPassedOver =
    "the helper would pass it over and use the next candidate, or its defaults";

}  // namespace qf::check
