#include "kesto/snapshots/gzip_stream.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/process.hpp"
#include "snapshots/zone_fixture.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

namespace stdfs = std::filesystem;
using testing::gunzip;
using testing::gzip;
using testing::gzip_members;

// JSON Lines shaped as a vector payload: numbers that repeat in part, text that does not.
std::string payload(std::size_t bytes) {
  std::string out;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  std::size_t row = 0;
  while (out.size() < bytes) {
    out += "{\"id\": \"SPEC-" + std::to_string(row) + "::chunk-0\", \"e\": [";
    for (int i = 0; i < 24; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      out += (i ? ", " : "") + std::to_string(static_cast<int>(seed >> 44) - 524288) + "e-7";
    }
    out += "], \"d\": \"Käyttäjä synkronoi tarkastukset tunnelissa — rivi " + std::to_string(row++) + "\"}\n";
  }
  out.resize(bytes);
  return out;
}

std::string written(const std::string& data, GzipHeader header, std::size_t threads, std::size_t piece) {
  std::string out;
  const ByteSink sink = [&out](std::string_view bytes) { out.append(bytes); };
  GzipMemberWriter writer(sink, header, threads);
  for (std::size_t at = 0; at < data.size(); at += piece) writer.write(std::string_view(data).substr(at, piece));
  writer.finish();
  return out;
}

struct SizeCase {
  const char* name;
  std::size_t bytes;
};

class GzipMemberSizes : public ::testing::TestWithParam<SizeCase> {};

// Whatever the size and the threads, the writer makes one member that zlib reads back whole,
// the same bytes for any number of threads or any cut of the input into pieces.
TEST_P(GzipMemberSizes, OneMemberZlibReadsTheSameForAnyThreadsAndPieces) {
  const std::string data = payload(GetParam().bytes);
  const std::string reference = written(data, GzipHeader::plain, 1, data.size() + 1);
  EXPECT_EQ(gzip_members(reference), 1);
  EXPECT_EQ(gunzip(reference), data);
  for (std::size_t threads : {std::size_t{0}, std::size_t{3}}) {
    for (std::size_t piece : {std::size_t{1000}, std::size_t{131072 + 7}}) {
      if (piece == 1000 && data.size() > (1u << 20)) continue;
      EXPECT_EQ(written(data, GzipHeader::plain, threads, piece), reference)
          << threads << " threads, pieces of " << piece;
    }
  }
  std::string read;
  const ByteSink to_read = [&read](std::string_view bytes) { read.append(bytes); };
  GzipReader reader(to_read, "payload");
  reader.feed(reference);
  reader.finish();
  EXPECT_EQ(read, data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GzipMemberSizes,
                         ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                                           SizeCase{"under_a_dictionary", 32 * 1024 - 1},
                                           SizeCase{"one_block_exactly", 128 * 1024},
                                           SizeCase{"one_block_and_a_byte", 128 * 1024 + 1},
                                           SizeCase{"many_blocks", 9 * 1024 * 1024 + 333}),
                         [](const auto& test) { return std::string(test.param.name); });

// Each block starts from the input before it: a text that repeats across the cuts compresses
// about as well as one pass of zlib over it, never block by block from scratch.
TEST(GzipMemberWriter, BlocksReachBackAcrossTheirCuts) {
  const std::string unit = payload(20 * 1024);
  std::string data;
  while (data.size() < 4 * 1024 * 1024) data += unit;
  const std::string ours = gzip_member(data, GzipHeader::plain);
  const std::string zlib = gzip(data);
  EXPECT_LT(ours.size(), zlib.size() + zlib.size() / 20 + 1024) << "ours " << ours.size() << ", zlib " << zlib.size();
  EXPECT_EQ(gunzip(ours), data);
}

// zlib's header at level 9: the time and an unknown system when stamped, no time and Unix
// when plain; no name, no comment.
TEST(GzipMemberWriter, HeaderIsZlibsOwnForEachKind) {
  const std::time_t before = std::time(nullptr);
  const std::string stamped = gzip_member(payload(300 * 1024), GzipHeader::stamped);
  const std::time_t after = std::time(nullptr);
  const std::string plain = gzip_member("", GzipHeader::plain);
  ASSERT_GE(plain.size(), 18u);
  EXPECT_EQ(plain.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10));
  ASSERT_GE(stamped.size(), 18u);
  EXPECT_EQ(stamped.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  std::uint32_t time = 0;
  for (int i = 0; i < 4; ++i) time |= std::uint32_t{static_cast<unsigned char>(stamped[4 + i])} << (8 * i);
  EXPECT_GE(time, static_cast<std::uint32_t>(before));
  EXPECT_LE(time, static_cast<std::uint32_t>(after));
  EXPECT_EQ(static_cast<unsigned char>(stamped[8]), 2);
  EXPECT_EQ(static_cast<unsigned char>(stamped[9]), 255);
}

// The command-line gzip reads a member written on every core.
TEST(GzipMemberWriter, PlainGzipReadsAMemberWrittenOnEveryCore) {
  kesto::testing::TempDir dir;
  const std::string data = payload(3 * 1024 * 1024 + 5);
  kesto::testing::write_file(dir.path() / "payload.jsonl.gz", gzip_member(data, GzipHeader::stamped));
  const auto result = kesto::process::run({"gzip", "-t", (dir.path() / "payload.jsonl.gz").string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto listed = kesto::process::run({"gzip", "-dc", (dir.path() / "payload.jsonl.gz").string()});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out.size(), data.size());
  EXPECT_TRUE(listed.out == data);
}

// The reader takes a run of members in pieces of any size, one byte at a time included.
TEST(GzipReader, RunOfMembersFedByteByByte) {
  const std::string first = payload(70 * 1024);
  const std::string second = "zweites Mitglied ✓\n";
  const std::string raw = gzip_member(first, GzipHeader::stamped) + gzip(second) + gzip_member("", GzipHeader::plain);
  std::string read;
  const ByteSink to_read = [&read](std::string_view bytes) { read.append(bytes); };
  GzipReader reader(to_read, "payload");
  for (char c : raw) reader.feed(std::string_view(&c, 1));
  reader.finish();
  EXPECT_EQ(read, first + second);
}

// NUL bytes after the last member, as block-padding writers leave them: skipped only when the
// reader is told to, and nothing else may follow them.
TEST(GzipReader, PaddingAfterTheLastMemberOnlyWhenAllowed) {
  const std::string text = "Käyttäjä raportoi BUG-2291.\n";
  const std::string member = gzip_member(text, GzipHeader::plain);
  struct Case {
    const char* name;
    std::string raw;
    bool zeros_after;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"padding allowed", member + std::string(10240 - member.size(), '\0'), true, true},
      {"padding refused", member + std::string(512, '\0'), false, false},
      {"bytes after the padding", member + std::string(512, '\0') + "x", true, false},
      {"a member after the padding", member + std::string(512, '\0') + member, true, false},
      {"no padding", member, true, true},
  };
  for (const Case& c : cases) {
    std::string read;
    const ByteSink to_read = [&read](std::string_view bytes) { read.append(bytes); };
    GzipReader reader(to_read, "the archive", c.zeros_after);
    bool ok = true;
    try {
      // Fed in pieces that end inside the padding and inside the member.
      for (std::size_t at = 0; at < c.raw.size(); at += 7) reader.feed(std::string_view(c.raw).substr(at, 7));
      reader.finish();
    } catch (const ValueError& e) {
      ok = false;
      EXPECT_EQ(std::string(e.what()), "the archive is not valid gzip data") << c.name;
    }
    EXPECT_EQ(ok, c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(read, text) << c.name;
    }
  }
}

struct DamageCase {
  const char* name;
  // Turns a good member into a damaged run.
  std::string (*damage)(std::string);
  const char* message;
};

std::string flip_crc(std::string raw) {
  raw[raw.size() - 8] = static_cast<char>(raw[raw.size() - 8] ^ 0x01);
  return raw;
}
std::string flip_length(std::string raw) {
  raw[raw.size() - 4] = static_cast<char>(raw[raw.size() - 4] ^ 0x01);
  return raw;
}
std::string cut_trailer(std::string raw) {
  return raw.substr(0, raw.size() - 3);
}
std::string cut_in_stream(std::string raw) {
  return raw.substr(0, raw.size() / 2);
}
std::string garbage_after(std::string raw) {
  return raw + "not gzip";
}
std::string damaged_stream(std::string raw) {
  for (std::size_t i = 20; i < 60 && i < raw.size(); ++i) raw[i] = static_cast<char>(0xFF);
  return raw;
}
std::string no_magic(std::string raw) {
  raw[1] = 'x';
  return raw;
}

class GzipReaderDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(GzipReaderDamage, IsRefusedWithItsMessage) {
  const std::string raw = GetParam().damage(gzip_member(payload(200 * 1024), GzipHeader::stamped));
  const ByteSink ignore = [](std::string_view) {};
  GzipReader reader(ignore, "vector zone payload");
  try {
    reader.feed(raw);
    reader.finish();
    FAIL() << "read without an error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("vector zone payload ") + GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, GzipReaderDamage,
                         ::testing::Values(DamageCase{"wrong_crc", flip_crc, "is not valid gzip data"},
                                           DamageCase{"wrong_length", flip_length, "is not valid gzip data"},
                                           DamageCase{"trailer_cut", cut_trailer, "is truncated"},
                                           DamageCase{"stream_cut", cut_in_stream, "is truncated"},
                                           DamageCase{"bytes_after_the_member", garbage_after,
                                                      "is not valid gzip data"},
                                           DamageCase{"damaged_stream", damaged_stream, "is not valid gzip data"},
                                           DamageCase{"no_magic", no_magic, "is not gzip data"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kesto::snapshots
