#pragma once

// Message digests, as lower-case hexadecimal text. Pure and thread safe.

#include <string>
#include <string_view>

namespace kesto::digest {

// SHA-1 of the bytes: 40 hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace kesto::digest
