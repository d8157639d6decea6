#pragma once

// Named moments of long maintenance runs at which a test can stop the process as `kill -9`
// would, to show that such a stop at that moment loses nothing.
//
// The variable KESTO_TEST_KILL_POINT names one moment; when a run reaches a kill point of that
// name, the process sends itself SIGKILL (no handler, no flush, no destructor runs). Unset, or
// naming another moment, a kill point does nothing. Meant for tests that start the program as
// a child process; a user never sets it. Thread safe as env_text is.

#include <string_view>

namespace kesto {

inline constexpr const char* KILL_POINT_ENV = "KESTO_TEST_KILL_POINT";

// Stops the process at once when KESTO_TEST_KILL_POINT names `name`; otherwise returns.
void kill_point(std::string_view name);

}  // namespace kesto
