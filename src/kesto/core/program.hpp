#pragma once

// The shell every kesto-* program runs in. A program's main is one call:
//
//   int main(int argc, char** argv) { return kesto::run_program(kesto::cli::ingest_program(), argc, argv); }
//
// The shell sets up the program's log layout, runs its entry, and turns what escapes the entry
// into the program's exit code: the argument parser's exit requests print their text (help to
// standard output with 0, usage and the error to standard error with 2), an ExitRequest gives
// its code, and any other error is reported as "<name>: error: message" (then "  caused by: ..."
// per nested cause) on standard error with 1. The code is returned to main, so the process ends normally and every
// exit handler runs (a scheduler lock is released, background work is waited for).
//
// The shell is the one place that sets a variable of the process environment, once, before the
// entry runs and so before any thread starts: ORT_DISABLE_TELEMETRY is "1", for the model
// runtime, which reads it when it starts, and for every child. Nothing else writes the
// environment, so every reader of it is safe from any thread.

#include <functional>
#include <string>

#include "kesto/core/log.hpp"

namespace kesto {

// A request to end the whole program at once with `code`: it passes through every caller (no
// later step of the command runs) up to the shell. Deliberately not a std::exception, so that
// catch clauses for ordinary errors never swallow it.
struct ExitRequest {
  int code = 0;
};

// What the shell needs of a program.
struct Program {
  std::string name;  // "kesto-ingest"
  LogFormat log_format = LogFormat::bare;
  LogLevel log_level = LogLevel::info;
  // Parses argv (argv[0] is the program's name) and does the program's work; returns the exit
  // code. It may throw args::ParseExit, ExitRequest or any error; it may rewrite argv in place.
  std::function<int(int argc, char** argv)> entry;
};

// Runs `program` with the process's arguments and returns its exit code, with standard output
// and standard error flushed. An exception that is not a std::exception is reported as
// "<name>: stopped by an error of unknown kind" with 1. Meant to be called once, from main.
int run_program(const Program& program, int argc, char** argv);

}  // namespace kesto
