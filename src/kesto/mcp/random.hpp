#pragma once

// Unpredictable identifiers for sessions.

#include <cstddef>
#include <string>

namespace kesto::mcp {

// `bytes` bytes from the kernel's secure random source, as lower-case hexadecimal (twice as
// many characters). Throws kesto::OSError when the source fails. Thread safe.
std::string random_token(std::size_t bytes);

}  // namespace kesto::mcp
