#include "kesto/core/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"

namespace kesto::digest {

namespace {
std::string hex_text(const unsigned char* out, unsigned int len) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(hex[out[i] >> 4]);
    text.push_back(hex[out[i] & 0xF]);
  }
  return text;
}

std::string hex_digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw RuntimeError("digest failed");
  return hex_text(out, len);
}

EVP_MD_CTX* start_digest(const EVP_MD* md) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
    EVP_MD_CTX_free(context);
    throw RuntimeError("digest failed");
  }
  return context;
}

void update_digest(EVP_MD_CTX* context, std::string_view data) {
  if (EVP_DigestUpdate(context, data.data(), data.size()) != 1) throw RuntimeError("digest failed");
}

std::string finish_digest(EVP_MD_CTX* context) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(context, out, &len) != 1) throw RuntimeError("digest failed");
  return hex_text(out, len);
}
}  // namespace

Sha256Stream::Sha256Stream() : context_(start_digest(EVP_sha256())) {}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256Stream::update(std::string_view data) {
  update_digest(static_cast<EVP_MD_CTX*>(context_), data);
}

std::string Sha256Stream::hex() {
  return finish_digest(static_cast<EVP_MD_CTX*>(context_));
}

FileDigest file_digest(const std::filesystem::path& path, Algorithm algorithm, std::string_view head) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      start_digest(algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256()), EVP_MD_CTX_free);
  update_digest(context.get(), head);
  FileDigest digest;
  fs::read_pieces(path, [&](std::string_view piece) {
    update_digest(context.get(), piece);
    digest.bytes += piece.size();
  });
  digest.hex = finish_digest(context.get());
  return digest;
}

FileDigest descriptor_digest(int fd, const std::string& what, Algorithm algorithm) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      start_digest(algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256()), EVP_MD_CTX_free);
  FileDigest digest;
  fs::read_pieces(fd, what, [&](std::string_view piece) {
    update_digest(context.get(), piece);
    digest.bytes += piece.size();
  });
  digest.hex = finish_digest(context.get());
  return digest;
}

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

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    throw RuntimeError("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// How bytes are written as base64 text.
struct Base64Form {
  std::string_view alphabet{};
  bool pad = true;  // "=" fills the last group up to four characters
};

std::string encode(std::string_view bytes, Base64Form form) {
  const std::string_view alphabet = form.alphabet;
  const bool pad = form.pad;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = at(i) << 16;
    if (rest == 2) n |= at(i + 1) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes unpadded text; none for a character outside the alphabet, an impossible length or
// stray bits in the last character.
std::optional<std::string> decode(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, {.alphabet = standard_alphabet});
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(text.substr(0, text.size() - padding), standard_alphabet);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, {.alphabet = url_alphabet, .pad = false});
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, url_alphabet);
}

}  // namespace kesto::digest
