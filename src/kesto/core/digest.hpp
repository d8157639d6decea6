#pragma once

// Message digests as lower-case hexadecimal text, HMAC, and the Base64 text forms of bytes.
// Thread safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::digest {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);

// SHA-256 of bytes that arrive in pieces: hex() after the last update() equals sha256_hex of
// all the pieces joined. One object serves one thread.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; the object takes no more updates.
  std::string hex();

 private:
  void* context_;
};

enum class Algorithm { sha1, sha256 };

// A file's digest with the number of its bytes that went into it.
struct FileDigest {
  std::string hex;  // lower-case hexadecimal
  std::uintmax_t bytes = 0;
};

// The digest of `head` followed by the content of the file at `path`, read in pieces (see
// fs::read_pieces) so that a file of any size takes bounded memory; `bytes` counts the file's
// content only. With an empty head the hex equals sha256_hex (sha1_hex) of the whole file.
// Throws FileNotFoundError, PermissionError or OSError as fs::read_bytes does.
FileDigest file_digest(const std::filesystem::path& path, Algorithm algorithm = Algorithm::sha256,
                       std::string_view head = {});
// The digest of what an open descriptor holds from its current offset to its end, read as
// file_digest reads; errors name `what`.
FileDigest descriptor_digest(int fd, const std::string& what, Algorithm algorithm = Algorithm::sha256);

// Compares two texts in time that depends only on their lengths, for secrets.
bool constant_time_equal(std::string_view a, std::string_view b);

// The raw 32 bytes of HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);
// The bytes of a padded standard Base64 text; none for any other text (white space included).
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe Base64 ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);
// The bytes of an unpadded URL-safe Base64 text; none for any other text.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kesto::digest
