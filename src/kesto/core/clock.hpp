#pragma once

// Time stamps as the stored files write them.

#include <ctime>
#include <string>

namespace kesto {

// The current time in UTC as "%Y-%m-%dT%H:%M:%SZ" (whole seconds), the form of every time stamp
// in the system's state files and audit comments. Thread safe.
std::string utc_timestamp();

// The given time in that form.
std::string utc_timestamp(std::time_t when);

}  // namespace kesto
