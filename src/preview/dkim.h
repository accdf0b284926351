// What a DKIM-Signature header covers, and the warnings for changes that
// would make it fail: a signed header removed or rewritten, or the
// signature header itself changed. Pure functions; safe to call from any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/preview/problem.h"
#include "src/preview/rule_events.h"
#include "src/rewrite/header_block.h"

namespace qf::preview {

struct DkimSignature {
  std::string domain;    // the d= tag, empty when absent
  std::string selector;  // the s= tag, empty when absent
  // The names of the h= tag, lower-cased, in order, repeats kept; empty
  // when there is no h= tag.
  std::vector<std::string> signed_headers;
};

// Returns the tags of `header_text`, a whole DKIM-Signature header ("name:
// tag=value; ..." with folded lines joined by CR LF). Tags are cut at ";",
// names and values trimmed of white space, line breaks of folding
// included; tag names are case-sensitive, and the first of repeated tags
// counts. REQUIRES: `header_text` is valid UTF-8.
DkimSignature parse_dkim_signature(std::string_view header_text);

// Returns the header names of an h= value ("from : To:subject", folded or
// not), lower-cased, empty names dropped. REQUIRES: valid UTF-8.
std::vector<std::string> parse_signed_header_list(std::string_view value);

// Returns one warning for every DKIM-Signature of `before` (the headers as
// they were) that `changes` breaks: the signature header itself removed or
// rewritten, or a header it signs (once per name) removed or rewritten.
// The text names the signature by its d= and s= tags; the kind leaves them
// out and they are its detail.
std::vector<Problem> signature_warnings(std::span<const HeaderRecord> before,
                                        const HeaderChanges& changes);

}  // namespace qf::preview
