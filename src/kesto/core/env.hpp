#pragma once

// The one reader of the process environment, and the truth rules for flag texts.
//
// Every function reads the variable at the time of the call (nothing is cached) and is as
// thread safe as the C library's getenv: safe because nothing changes the environment once the
// program has started (the program shell sets what it must before the entry runs; see
// program.hpp). Values a command line or a server gives for the settings travel as
// SettingsOverrides instead.

#include <cstdint>
#include <optional>
#include <string>

namespace kesto {

// The truth rule of environment flags: the text, trimmed and lower-cased, is "1", "true",
// "yes" or "on". No text (unset) is false.
bool truthy(const std::optional<std::string>& value);

// The stricter rule of opt-ins that open a server to the network: the text, lower-cased but
// not trimmed, is "1", "true" or "yes". No text (unset) is false.
bool strictly_truthy(const std::optional<std::string>& value);

// The rule of a switch typed as text into a stored record: on unless the text, trimmed and
// lower-cased, is empty, "false", "0", "no" or "off".
bool switch_text_on(const std::string& value);

// The variable's text exactly as set (possibly empty); none when unset.
std::optional<std::string> env_text(const char* name);

// The variable's text exactly as set, its name matched without regard to ASCII case: the
// spelling `name` itself when it is set, else the first other spelling in the environment's
// order; none when no spelling is set. The rule of the settings record's variables.
std::optional<std::string> env_text_any_case(const char* name);

// The variable's text exactly as set; none when unset or empty.
std::optional<std::string> env_nonempty(const char* name);

// The variable's text with surrounding white space removed; none when unset or blank.
std::optional<std::string> env_trimmed(const char* name);

// Whether the variable is set to a true flag by `truthy`.
bool env_flag(const char* name);

// The variable as a whole decimal integer after trimming (an optional sign, then digits only);
// `default_value` when unset, blank, not such an integer or outside the 64-bit range.
std::int64_t env_int(const char* name, std::int64_t default_value);

// As above, but never less than `floor`.
std::int64_t env_int(const char* name, std::int64_t default_value, std::int64_t floor);

// Sets the variable of this process (and of the children it starts) to `value`. Throws
// ValueError for an empty name or one holding "=". Only the program shell calls it, before the
// entry runs (`make check` refuses any other caller, and any other setenv, putenv or unsetenv
// under src/).
void set_env(const char* name, const std::string& value);

}  // namespace kesto
