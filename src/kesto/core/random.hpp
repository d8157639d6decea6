#pragma once

// The one source of unpredictable bytes: session identifiers, API keys, upload nonces and
// generation numbers all come from the kernel's secure random source through here.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kesto {

// `count` bytes from the kernel's secure random source. Throws kesto::OSError when the source
// fails. Thread safe.
std::string random_bytes(std::size_t count);

// random_bytes(count) as lower-case hexadecimal (twice as many characters). Throws as
// random_bytes does. Thread safe.
std::string random_token(std::size_t count);

// A 64-bit number from the same source. Throws as random_bytes does. Thread safe.
std::uint64_t random_u64();

}  // namespace kesto
