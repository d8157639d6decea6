#include "kesto/core/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kesto/core/errors.hpp"

namespace kesto::digest {

namespace {
std::string hex_digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw RuntimeError("digest failed");
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(hex[out[i] >> 4]);
    text.push_back(hex[out[i] & 0xF]);
  }
  return text;
}
}  // namespace

std::string sha256_hex(std::string_view data) {
  return hex_digest(EVP_sha256(), data);
}
std::string sha1_hex(std::string_view data) {
  return hex_digest(EVP_sha1(), data);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kesto::digest
