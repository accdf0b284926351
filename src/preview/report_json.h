// The preview's report as one JSON object, for a run to be kept or
// compared, written in three pieces so that each message can go out as
// soon as it is done. The shape (schema_version 1):
//
//   {"schema":"quillon-filter-preview","schema_version":1,
//    "form":"full"|"summary", "config":"CONFIG", "helper_folder":"..."|null,
//    "findings":[{"file","line","kind":"note"|"warning"|"cannot_run","text"}],
//    "notes":["..."],
//    "messages":[{"name","status":"changed"|"unchanged"|"not_processed",
//                 "reason":"..."  (not_processed only),
//                 "headers_changed","removed","rewritten",
//                 "rules":["..."], "warnings":[{"text","kind","detail"}],
//                 "diff":[{"before_start","before_count","after_start",
//                          "after_count","lines":[{"mark":" "|"-"|"+","text"}]}]}],
//    "totals":{"messages","changed","unchanged","not_processed",
//              "headers_changed","removed","rewritten","warnings"},
//    "warning_kinds":[{"kind","messages","examples":[...],"details":[...],
//                      "more_details"}],
//    "not_processed_kinds":[...the same...],
//    "untallied_messages":{"warnings","not_processed"},
//    "rules":[{"rule","messages"}], "unfired_rules":["..."],
//    "run_failures":["..."], "internal_error":"..."|null}
//
// "messages" is empty in the summary form; "rules" and "diff" are empty
// there too. Strings hold the text as it is (not escaped for a terminal);
// bytes that are not UTF-8 become U+FFFD. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "src/preview/message_preview.h"
#include "src/preview/preview.h"

namespace qf::preview {

inline constexpr int kJsonSchemaVersion = 1;

// Returns the object's start, up to and including "messages":[.
std::string json_head(const PreviewReport& head, std::string_view config);

// Returns one element of "messages", with a comma before it unless `first`.
std::string json_message(const MessageReport& message, bool first);

// Returns the rest of the object from the "messages" list's end, and a
// line end.
std::string json_tail(const PreviewReport& report);

}  // namespace qf::preview
