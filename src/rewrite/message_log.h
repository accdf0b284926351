// The helper's log texts for one queue file, defined once: the helper logs
// them, and the preview shows the same words. Nothing here decides what
// happens to a message; it only words it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/src/fileio/file_io.h"
#include "src/rewrite/message.h"
#include "src/rewrite/rewrite_rules.h"
#include "src/settings/rewrite_settings.h"

namespace qf::log_text {

// The texts below as formats, each "{}" a hole filled in the order the
// function's comment names (shared/src/text/hole_format.h). The helper
// writes its lines through these, and a reader of its log matches them.
inline constexpr std::string_view kProcessing = "Processing: {}";
inline constexpr std::string_view kReadFailed = "Failed to read queue file {}: {}";
inline constexpr std::string_view kNotUtf8 = "Header block is not valid UTF-8, skipping: {}";
inline constexpr std::string_view kCrOnly = "Header block line ends are CR only, skipping: {}";
inline constexpr std::string_view kNoHeaders = "No headers found in {}";
inline constexpr std::string_view kNoChanges = "No changes needed";
inline constexpr std::string_view kModificationsApplied = "{} header modification(s) applied";
inline constexpr std::string_view kDryRun = "modify_files=false \u2014 dry run, file not modified";
inline constexpr std::string_view kMatchFailed =
    "Pattern search failed in {}, file not modified: {}";
inline constexpr std::string_view kWriteFailed = "Failed to write queue file {}: {}";
inline constexpr std::string_view kRewritten = "File rewritten successfully: {}";
// The DEBUG lines of the rule events.
inline constexpr std::string_view kStripHeader = "  STRIP: {}";
inline constexpr std::string_view kBrandReceived = "  REWRITE Received: TSM product -> ({})";
inline constexpr std::string_view kMessageIdPrefix = "  REWRITE Message-ID: vexio- -> {}";
inline constexpr std::string_view kStripXMailer = "  STRIP: X-Mailer (Tessmark)";
inline constexpr std::string_view kReplaceXMailer = "  REWRITE X-Mailer -> {}";
inline constexpr std::string_view kHostname = "  HOSTNAME: {} -> {} in {}";

// "Processing: {path}"
std::string processing(std::string_view path);
// "Failed to read queue file {path}: {error}"
std::string read_failed(std::string_view path, const FileError& error);
// "Header block is not valid UTF-8, skipping: {error}"
std::string not_utf8(const Utf8Error& error);
// "Header block line ends are CR only, skipping: {path}"
std::string cr_only(std::string_view path);
// "No headers found in {path}"
std::string no_headers(std::string_view path);
// "No changes needed"
std::string no_changes();
// "{count} header modification(s) applied"
std::string modifications_applied(std::size_t count);
// "modify_files=false — dry run, file not modified"
std::string dry_run();
// "Pattern search failed in {path}, file not modified: {error}"
std::string match_failed(std::string_view path, const MatchError& error);
// "Failed to write queue file {path}: {error}"
std::string write_failed(std::string_view path, const FileError& error);
// "File rewritten successfully: {path}"
std::string rewritten(std::string_view path);

// The DEBUG line of one rule event, two leading spaces included, e.g.
// "  STRIP: x-tessmark-id" or "  HOSTNAME: a -> b in received".
// REQUIRES: for a Hostname event, `settings.hostname_map` holds its pair.
std::string rule_event(const RuleEvent& event, const RewriteSettings& settings);

}  // namespace qf::log_text

namespace qf {

// Logs what rewrite_message made of the file at `path`: the DEBUG line of
// each event (built only when DEBUG lines are written), then the summary
// lines of its outcome. The write-back's own line is left to the caller.
void log_message_rewrite(const MessageRewrite& rewrite, std::string_view path,
                         const RewriteSettings& settings);

}  // namespace qf
