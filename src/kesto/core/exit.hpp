#pragma once

// Ending a program. Background work (model warm-ups, the scheduler's thread) is not waited for:
// the output streams and the log are flushed, then the process ends at once with the code.

namespace kesto {

[[noreturn]] void exit_process(int code);

}  // namespace kesto
