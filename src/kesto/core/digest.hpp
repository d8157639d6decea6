#pragma once

// Message digests as lower-case hexadecimal text. Thread safe.

#include <string>
#include <string_view>

namespace kesto::digest {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);

// Compares two texts in time that depends only on their lengths, for secrets.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kesto::digest
