#pragma once

// Named moments of long maintenance runs at which a test can stop the process as `kill -9`
// would, to show that such a stop at that moment loses nothing, or hold it there while another
// process does something, to show what the two do to each other.
//
// The variable KESTO_TEST_KILL_POINT names one moment; when a run reaches a kill point of that
// name, the process sends itself SIGKILL (no handler, no flush, no destructor runs). The
// variable KESTO_TEST_PAUSE_POINT names a moment at which the process instead writes the line
// "paused at <name> (pid <id>)" to standard error and waits until the FIFO that KESTO_TEST_PAUSE_FIFO
// names has been opened for writing and closed again, then goes on (only the first time the
// run reaches it). Unset, or naming another
// moment, a kill point does nothing. Meant for tests that start the program as a child
// process; a user never sets them. Thread safe as env_text is.

#include <string_view>

namespace kesto {

inline constexpr const char* KILL_POINT_ENV = "KESTO_TEST_KILL_POINT";
inline constexpr const char* PAUSE_POINT_ENV = "KESTO_TEST_PAUSE_POINT";
inline constexpr const char* PAUSE_FIFO_ENV = "KESTO_TEST_PAUSE_FIFO";

// Stops the process at once when KESTO_TEST_KILL_POINT names `name`; holds it when
// KESTO_TEST_PAUSE_POINT does; otherwise returns.
void kill_point(std::string_view name);

}  // namespace kesto
