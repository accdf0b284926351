// Test support: a memory figure of a running process, as the kernel keeps
// it in /proc/PID/status, for the reliability tools and benchmarks.
//
//   using namespace qf::test;
//   std::optional<std::size_t> peak = status_bytes(helper.pid(), "VmHWM");
//   std::optional<std::size_t> now = status_bytes("VmRSS");   // this process
//
// Reads with a fixed buffer and no allocation, so that a benchmark may call
// it between two samples of its own peak. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace qf::test {

// Returns the figure `field` ("VmHWM", "VmRSS", ...: a line "field: N kB")
// of process `pid` in bytes; nullopt when the process is gone, its status
// cannot be read, or the field is missing or not a figure in kB.
std::optional<std::size_t> status_bytes(pid_t pid, std::string_view field);

// The same for this process.
std::optional<std::size_t> status_bytes(std::string_view field);

}  // namespace qf::test
