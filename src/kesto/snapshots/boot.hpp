#pragma once

// kesto-boot, the entry wrapper of a container: it records the store location, restores the
// snapshots, optionally rebuilds the graph and seeds the built-in user guide through timed
// kesto-admin children, then replaces itself with the command given on its command line, which
// keeps the process id, environment and standard streams.
//
// It reads its own variables from the process environment only: KESTO_LOG_LEVEL (default
// "INFO"), KESTO_BOOT_REBUILD_GRAPH, KESTO_BOOT_GRAPH_TIMEOUT, KESTO_SEED_HELP and
// KESTO_SEED_HELP_TIMEOUT (limits in whole seconds, 300 unless a decimal integer is given).
// Every preparation step logs its failure and goes on. Log lines are "LEVEL:logger:message" on
// standard error; its own logger is "kesto.boot".

#include "kesto/core/program.hpp"

namespace kesto::snapshots {

// The program kesto-boot. Its entry never returns on success (the process becomes the
// command); it returns 2 when no command was given, and 1 when KESTO_LOG_LEVEL names no level
// (before any step), when the settings of the graph rebuild are refused, or when the command
// cannot be executed.
Program boot_program();

}  // namespace kesto::snapshots
