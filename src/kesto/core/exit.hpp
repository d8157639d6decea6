#pragma once

// Ending a program at once: the output streams are flushed, then the process ends with the code.
// Background work (a model warm-up) is not waited for, and no exit handler runs, so a program
// that holds something an exit handler releases (the scheduler's lock) must return normally.

namespace kesto {

[[noreturn]] void exit_process(int code);

}  // namespace kesto
