// The typed rewrite settings, built once from the configuration map at
// start-up and read-only afterwards (so safe to share for reading).
#pragma once

#include <string>
#include <vector>

#include "shared/src/config/config_file.h"

namespace qf {

// One internal host name and the public name put in its place. Both are
// trimmed and never empty; letter case is kept.
struct HostnamePair {
  std::string from;
  std::string to;

  friend bool operator==(const HostnamePair&, const HostnamePair&) = default;
};

struct RewriteSettings {
  std::string brand_name = "SMTP";
  std::string messageid_prefix = "msg-";
  std::string xmailer_replacement;  // empty: a naming X-Mailer is removed
  bool modify_files = false;        // false: dry run, nothing written back
  std::vector<std::string> strip_headers;  // lower-case name prefixes
  std::vector<HostnamePair> hostname_map;
  std::string tsm_base_dir = "C:\\Tessmark Files";
};

// Returns the settings read from `map`. A missing or empty value takes the
// default above; list pieces that do not parse are dropped. Never fails.
RewriteSettings build_rewrite_settings(const ConfigMap& map);

}  // namespace qf
