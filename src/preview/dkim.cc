/*
 * Works out which header changes break a message's DKIM signatures and words a warning for each.
 * Every signature record in the headers from before the change is parsed into its domain, selector
 * and list of signed header names, and these are then looked up in the set of changes. Parsing
 * never fails: missing or malformed tags just leave fields empty. Names are matched in lower case
 * throughout, so record names and the keys of the changes must be lower case too.
 */
#include "src/preview/dkim.h"

#include <algorithm>
#include <utility>

#include "shared/src/text/text.h"

namespace qf::preview {
namespace {

constexpr std::string_view kSignatureName = "dkim-signature";

// Cuts at the first colon only, as the value has colons of its own in "h=from:to". Text without a
// colon gives an empty value, which parses to an empty signature.
std::string_view value_of(std::string_view header_text) {
  const std::size_t colon = header_text.find(':');
  return colon == std::string_view::npos ? std::string_view() : header_text.substr(colon + 1);
}

constexpr std::string_view kSignatureLabel = "DKIM-Signature";

// "d=example.com, s=sel2026", leaving out missing tags.
std::string signer_of(const DkimSignature& signature) {
  std::string tags;
  if (!signature.domain.empty()) tags = "d=" + signature.domain;
  if (!signature.selector.empty()) {
    if (!tags.empty()) tags += ", ";
    tags += "s=" + signature.selector;
  }
  return tags;
}

std::string_view what_happened(const HeaderChange& change) {
  if (change.removed && change.rewritten) return "removed and rewritten";
  return change.removed ? "removed" : "rewritten";
}

void add_warnings_for(const DkimSignature& signature, const HeaderChanges& changes,
                      std::vector<Problem>& warnings) {
  // "DKIM-Signature (d=example.com, s=sel2026)" in the text; the kind
  // leaves the signer out, so that one summary line serves every signer
  // whose signature breaks the same way, and the signer is the detail.
  const std::string signer = signer_of(signature);
  const std::string name =
      signer.empty() ? std::string(kSignatureLabel) : std::string(kSignatureLabel) + " (" + signer + ")";
  auto add = [&](const std::string& what) {
    warnings.push_back({name + what, std::string(kSignatureLabel) + what, signer});
  };
  if (const auto own = changes.find(kSignatureName); own != changes.end()) {
    // Once the signature itself is gone, changes to the headers it signed no longer matter, so
    // this one warning ends the work. A rewritten signature stays in the message and goes on to
    // the loop below.
    if (own->second.removed && !own->second.rewritten) {
      add(" is removed: the message goes out without this signature");
      return;
    }
    add(" is " + std::string(what_happened(own->second)) + ": the signature will no longer verify");
  }
  std::vector<std::string> warned;
  for (const std::string& header : signature.signed_headers) {
    const auto change = changes.find(header);
    // The signature header was already reported above. A name may also be listed twice, as in
    // "h=from:from:to", and a change to it should warn once.
    if (change == changes.end() || header == kSignatureName ||
        std::find(warned.begin(), warned.end(), header) != warned.end()) {
      continue;
    }
    warned.push_back(header);
    add(" signs " + header + ", which is " + std::string(what_happened(change->second)) +
        ": the signature will no longer verify");
  }
}

}  // namespace

std::vector<std::string> parse_signed_header_list(std::string_view value) {
  std::vector<std::string> names;
  for (;;) {
    const std::size_t colon = value.find(':');
    // At the last name colon is npos, so substr takes all that is left. "From : To:" gives "from"
    // and "to", the empty piece being dropped.
    const std::string_view name = trim_white_space(value.substr(0, colon));
    if (!name.empty()) names.push_back(to_lower(name));
    if (colon == std::string_view::npos) return names;
    value.remove_prefix(colon + 1);
  }
}

DkimSignature parse_dkim_signature(std::string_view header_text) {
  DkimSignature signature;
  bool seen_domain = false;
  bool seen_selector = false;
  bool seen_headers = false;
  std::string_view tags = value_of(header_text);
  for (;;) {
    const std::size_t semicolon = tags.find(';');
    const std::string_view tag = tags.substr(0, semicolon);
    if (const std::size_t equals = tag.find('='); equals != std::string_view::npos) {
      const std::string_view name = trim_white_space(tag.substr(0, equals));
      const std::string_view value = trim_white_space(tag.substr(equals + 1));
      // The first tag of a name wins, even when its value is empty. The exchange runs only after
      // the name matches, so other tags leave the flag alone.
      if (name == "d" && !std::exchange(seen_domain, true)) {
        signature.domain = std::string(value);
      } else if (name == "s" && !std::exchange(seen_selector, true)) {
        signature.selector = std::string(value);
      } else if (name == "h" && !std::exchange(seen_headers, true)) {
        signature.signed_headers = parse_signed_header_list(value);
      }
    }
    // Tested after the tag is handled, so a last tag without a semicolon still counts.
    if (semicolon == std::string_view::npos) return signature;
    tags.remove_prefix(semicolon + 1);
  }
}

std::vector<Problem> signature_warnings(std::span<const HeaderRecord> before,
                                        const HeaderChanges& changes) {
  std::vector<Problem> warnings;
  for (const HeaderRecord& record : before) {
    if (record.name != kSignatureName) continue;
    add_warnings_for(parse_dkim_signature(record.raw), changes, warnings);
  }
  return warnings;
}

}  // namespace qf::preview
