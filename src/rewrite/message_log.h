// The helper's log lines for one queue file, worded from what the helper
// has at hand (a path, an error, a rule event) with the formats of the log
// table (src/log_lines/log_lines.h): the helper logs them, and the preview
// shows the same words. Nothing here decides what happens to a message; it
// only words it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"
#include "src/log_lines/log_lines.h"
#include "src/rewrite/message.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf::log_text {

// Each function words one line of the table (src/log_lines/log_lines.h)
// from the values the helper has at hand.

// "Processing: {path}"
LogMessage processing(std::string_view path);
// "Failed to read queue file {path}: {error}"
LogMessage read_failed(std::string_view path, const FileError& error);
// "Header block is not valid UTF-8, skipping: {error}"
LogMessage not_utf8(const Utf8Error& error);
// "Header block line ends are CR only, skipping: {path}"
LogMessage cr_only(std::string_view path);
// "No headers found in {path}"
LogMessage no_headers(std::string_view path);
// "No changes needed"
LogMessage no_changes();
// "{count} header modification(s) applied"
LogMessage modifications_applied(std::size_t count);
// "modify_files=false — dry run, file not modified"
LogMessage dry_run();
// "Pattern search failed in {path}, file not modified: {error}"
LogMessage match_failed(std::string_view path, const MatchError& error);
// "Failed to write queue file {path}: the rewritten file would be over the
// limit of {limit} bytes": the write-back's failure, for a new content that
// max_message_size does not allow.
LogMessage too_large(std::string_view path, std::size_t limit);
// "Failed to write queue file {path}: {error}"
LogMessage write_failed(std::string_view path, const FileError& error);
// "File rewritten successfully: {path}"
LogMessage rewritten(std::string_view path);
// "Out of memory while processing queue file {path}, file not modified"
LogMessage out_of_memory(std::string_view path);

// The DEBUG line of one rule event, two leading spaces included, e.g.
// "  STRIP: x-tessmark-id" or "  HOSTNAME: a -> b in received".
// REQUIRES: for a Hostname event, `settings.hostname_map` holds its pair.
LogMessage rule_event(const RuleEvent& event, const RewriteSettings& settings);

}  // namespace qf::log_text

namespace qf {

// Logs what rewrite_message made of the file at `path`: the DEBUG line of
// each event it kept (built only when DEBUG lines are written; none when
// they went to a sink), then the summary lines of its outcome. The
// write-back's own line is left to the caller.
void log_message_rewrite(const MessageRewrite& rewrite, std::string_view path,
                         const RewriteSettings& settings);

}  // namespace qf
