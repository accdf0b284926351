// The "$" check of the texts the rules put into headers: brand_name and
// messageid_prefix go into a replacement that expands "$" references,
// xmailer_replacement is put in as it stands. Each finding quotes the text
// the rules really write, worked out with the rules' own expansion.
//
// Pure functions; safe to call from any thread.
#pragma once

#include "src/check/finding.h"
#include "src/check/value_checks.h"
#include "src/rewrite/match_patterns.h"

namespace qf::check {

// Adds a finding to `out` when the value of `setting` does not come out as
// written, because a "$" is expanded where it was meant literally or is
// left alone where it was meant as a reference. A "$$" is taken as meant.
// Settings other than the three header texts are passed over.
void check_dollar(const SettingLine& setting, const CompiledPatterns& patterns, FindingList& out);

}  // namespace qf::check
