#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "kesto/core/log.hpp"
#include "kesto/ingestion/bugs_loader.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/devops_loader.hpp"
#include "kesto/ingestion/document_caps.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using kesto::testing::write_file;

// Sets the process-wide document cap for the lifetime of the object.
class ScopedDocumentCap {
 public:
  explicit ScopedDocumentCap(std::uintmax_t bytes) : previous_(max_document_bytes()) { set_max_document_bytes(bytes); }
  ~ScopedDocumentCap() { set_max_document_bytes(previous_); }
  ScopedDocumentCap(const ScopedDocumentCap&) = delete;
  ScopedDocumentCap& operator=(const ScopedDocumentCap&) = delete;

 private:
  std::uintmax_t previous_;
};

// A PNG header: what an image saved under a text name starts with.
constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x06\0\0\0";
const std::string kPngBytes(kPng, sizeof kPng - 1);

// Bytes none of which starts or continues a valid UTF-8 sequence, and no NUL.
std::string noise(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(0xF8 + i % 8));
  return out;
}

TEST(BinaryContent, ToldApartFromText) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;  // empty for text
  };
  std::vector<Case> cases{
      {"empty", "", ""},
      {"ASCII", "# US-1042 — Export\n\nThe CSV export keeps every row.\n", ""},
      {"UTF-8 with non-ASCII", "Päivi Korhonen: Grüße aus Ærøskøbing — 東京\n", ""},
      {"Latin-1 prose", "Caf\xe9 au lait, na\xefve r\xe9sum\xe9 of the M\xfcller case and its fix.\n", ""},
      {"NUL in otherwise plain text", std::string("id: US-1042\0title", 17), "it holds NUL bytes"},
      {"PNG image", kPngBytes, "it holds NUL bytes"},
      {"UTF-16 text", std::string("#\0 \0U\0S\0", 8), "it holds NUL bytes"},
      {"noise", noise(400), "more than a quarter of its bytes are not UTF-8"},
      {"noise in a third of it", std::string(200, 'a') + noise(100), "more than a quarter of its bytes are not UTF-8"},
      {"noise in a fifth of it", std::string(400, 'a') + noise(100), ""},
      {"surrogate halves", std::string(20, '\xed') + std::string(20, '\xa0'),
       "more than a quarter of its bytes are not UTF-8"},
  };
  for (const auto& c : cases) {
    auto reason = binary_reason(c.bytes);
    EXPECT_EQ(reason.value_or(""), c.reason) << c.name;
  }
}

TEST(DocumentCap, RefusesAFileOverTheCapBeforeReadingIt) {
  TempDir dir;
  ScopedDocumentCap cap(1000);
  write_file(dir / "at-cap.md", std::string(1000, 'a'));
  write_file(dir / "over-cap.md", std::string(1001, 'a'));
  EXPECT_EQ(read_document_bytes(dir / "at-cap.md").size(), 1000u);
  try {
    read_document_bytes(dir / "over-cap.md");
    FAIL() << "an over-cap file was read";
  } catch (const DocumentSkipped& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find((dir / "over-cap.md").string()), std::string::npos) << message;
    EXPECT_NE(message.find("1001 bytes, over the document cap of 1000 bytes"), std::string::npos) << message;
  }
  write_file(dir / "image.md", kPngBytes);
  EXPECT_THROW(read_document_bytes(dir / "image.md"), DocumentSkipped);
}

TEST(DocumentCap, TheDefaultIsAFewMebibytesAndZeroMeansOneByte) {
  EXPECT_EQ(max_document_bytes(), DEFAULT_MAX_DOCUMENT_BYTES);
  EXPECT_EQ(DEFAULT_MAX_DOCUMENT_BYTES, 4u << 20);
  ScopedDocumentCap cap(0);
  EXPECT_EQ(max_document_bytes(), 1u);
}

// Each loader leaves out an over-cap file and a binary file with a warning naming each, and
// loads the rest.
TEST(DocumentCap, EveryLoaderSkipsOverCapAndBinaryFilesWithAWarning) {
  struct Case {
    std::string axis;
    std::string good_name, good_text;
    std::string big_name, binary_name;
    std::function<std::vector<Document>(const stdfs::path&)> load;
    std::function<void(const stdfs::path&, const stdfs::path&)> parse_one;
  };
  const std::string filler = std::string(3000, 'x');
  std::vector<Case> cases{
      {"specs", "US-1042.md", "---\nid: US-1042\ntitle: CSV export keeps umlauts\n---\n## User Story\nÄänet.\n",
       "ADR-007.md", "diagram.md", [](const stdfs::path& d) { return load_specs(d).collect(); },
       [](const stdfs::path& p, const stdfs::path& root) { parse_spec(p, root); }},
      {"bugs", "BUG-2291.json", R"({"id": "BUG-2291", "title": "CSV export stops at umlauts"})", "BUG-2300.json",
       "BUG-2301.json", [](const stdfs::path& d) { return load_bugs(d).collect(); },
       [](const stdfs::path& p, const stdfs::path&) { parse_bug(p); }},
      {"devops", "PBI-412.md", "---\nid: PBI-412\ntitle: Offline-Modus\n---\nRelated: US-1042.\n", "FEAT-88.md",
       "WI-9.md", [](const stdfs::path& d) { return load_devops(d); },
       [](const stdfs::path& p, const stdfs::path& root) { parse_devops(p, root); }},
      {"code", "csv_writer.py", "def write(rows):\n    return ';'.join(rows)\n", "generated.py", "logo.py",
       [](const stdfs::path& d) { return load_code(d); },
       [](const stdfs::path& p, const stdfs::path& root) { parse_code_checked(p, root); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    TempDir dir;
    ScopedDocumentCap cap(2000);
    write_file(dir / c.good_name, c.good_text);
    const std::string big =
        c.axis == "bugs" ? R"({"id": "BUG-2300", "symptom": ")" + filler + "\"}" : "# Big\n\n" + filler + "\n";
    write_file(dir / c.big_name, big);
    write_file(dir / c.binary_name, kPngBytes);
    LogCapture capture;
    std::vector<Document> docs = c.load(dir.path());
    ASSERT_EQ(docs.size(), 1u);
    const std::string good_id = c.axis == "code" ? c.good_name : c.good_name.substr(0, c.good_name.find('.'));
    EXPECT_EQ(docs[0].id(), good_id);
    EXPECT_TRUE(capture.contains("skipping " + c.big_name + ": ")) << c.big_name;
    EXPECT_TRUE(capture.contains(std::to_string(big.size()) + " bytes, over the document cap of 2000 bytes"));
    EXPECT_TRUE(capture.contains("skipping " + c.binary_name + ": "));
    EXPECT_TRUE(capture.contains("is not text: it holds NUL bytes"));
    // One file at a time, the refusal reaches the caller, which records the file as skipped.
    EXPECT_THROW(c.parse_one(dir / c.big_name, dir.path()), DocumentSkipped);
    EXPECT_THROW(c.parse_one(dir / c.binary_name, dir.path()), DocumentSkipped);
  }
}

}  // namespace
}  // namespace kesto::ingestion
