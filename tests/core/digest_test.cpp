#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "support/test_support.hpp"

namespace kesto::digest {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file's digest equals the digest of its whole content, whether it fits one read or spans
// many, in both algorithms.
TEST(FileDigest, EqualsTheDigestOfTheWholeContent) {
  kesto::testing::TempDir dir;
  std::string large;
  for (int i = 0; large.size() < 200 * 1024 + 17; ++i) large += "Zeile " + std::to_string(i) + " \u00e4\u00f6\u00fc\n";
  const std::string with_nul("a\0b\0", 4);
  for (const std::string& content : {std::string(), std::string("abc"), with_nul, large}) {
    SCOPED_TRACE(content.size());
    const auto path = dir / "payload.bin";
    write_file(path, content);
    const FileDigest sha256 = file_digest(path);
    EXPECT_EQ(sha256.hex, sha256_hex(content));
    EXPECT_EQ(sha256.bytes, content.size());
    const FileDigest sha1 = file_digest(path, Algorithm::sha1);
    EXPECT_EQ(sha1.hex, sha1_hex(content));
    EXPECT_EQ(sha1.bytes, content.size());
  }
}

// The head goes in before the content but is not counted: a Git blob hash is SHA-1 of
// "blob <size>\0" and the content ("hello\n" is Git's well-known ce0136...).
TEST(FileDigest, HeadPrecedesTheContent) {
  kesto::testing::TempDir dir;
  write_file(dir / "hello.txt", "hello\n");
  const FileDigest blob = file_digest(dir / "hello.txt", Algorithm::sha1, std::string_view("blob 6\0", 7));
  EXPECT_EQ(blob.hex, "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_EQ(blob.bytes, 6U);
  EXPECT_EQ(file_digest(dir / "hello.txt", Algorithm::sha256, "pre").hex, sha256_hex("prehello\n"));
}

TEST(FileDigest, UnreadableFilesThrow) {
  kesto::testing::TempDir dir;
  EXPECT_THROW(file_digest(dir / "missing.bin"), FileNotFoundError);
  EXPECT_THROW(file_digest(dir.path()), OSError);
}

}  // namespace
}  // namespace kesto::digest
