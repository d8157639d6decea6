#include "kesto/core/digest.hpp"

#include <openssl/evp.h>

#include "kesto/core/errors.hpp"

namespace kesto::digest {

namespace {

std::string hex_digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
    throw RuntimeError("digest computation failed");
  }
  static const char* const hex = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(hex[out[i] >> 4]);
    text.push_back(hex[out[i] & 0x0F]);
  }
  return text;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  return hex_digest(EVP_sha1(), bytes);
}

std::string sha256_hex(std::string_view bytes) {
  return hex_digest(EVP_sha256(), bytes);
}

}  // namespace kesto::digest
