// The exit statuses of quillon-filter-preview, one set for every way it
// runs: a preview, the configuration check and the reading of the
// helper's log. Only main turns them into the process's status.
#pragma once

namespace qf::preview {

enum class ExitStatus : int {
  NothingToReport = 0,
  // Something to look at: a warning about the configuration or a message,
  // a message that could not be processed, a failure in the log.
  Warnings = 1,
  // Wrong usage, a configuration that cannot be read, an internal error.
  CannotRun = 2,
  // --log --nagios gives the statuses of a Nagios-style check instead: 0
  // OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
  CheckCritical = 2,
  CheckUnknown = 3,
};

}  // namespace qf::preview
