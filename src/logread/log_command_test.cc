#include "src/logread/log_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::logread {
namespace {
}  // namespace
}  // namespace qf::logread
