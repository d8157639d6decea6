// Per-file conversion: the passthrough of text files, the refusals, the scoring rules, and each
// document format through the real Debian tools.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "kesto/core/errors.hpp"
#include "kesto/core/process.hpp"
#include "kesto/preingest/convert.hpp"
#include "kesto/preingest/document_tools.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using preingest::convert_file;
using preingest::ConvertResult;
using preingest::score_inplace;
using testing::TempDir;
using testing::write_file;

const stdfs::path kDocs = stdfs::path(KESTO_TEST_FIXTURES) / "preingest";

// A test that needs a document tool says which one is missing and skips.
#define REQUIRE_TOOL(name)                                                                      \
  do {                                                                                          \
    if (!process::which(name)) GTEST_SKIP() << "the '" << name << "' program is not installed"; \
  } while (0)

ConvertResult scored(const std::string& name, const std::string& md, std::uintmax_t size) {
  ConvertResult r;
  r.path = name;
  r.md_text = md;
  score_inplace(r, size);
  return r;
}

std::string table(const std::vector<int>& counts, bool with_separator = true) {
  std::string md;
  bool first = true;
  for (int n : counts) {
    md += "|";
    for (int i = 0; i < n; ++i) md += " c |";
    md += "\n";
    if (first && with_separator) md += "|---|---|---|\n";
    first = false;
  }
  return md;
}

TEST(IsSupported, JudgesTheNameAlone) {
  struct Case {
    const char* name;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{{"NOTES.MD", true},
                                         {"SCAN.PDF", true},
                                         {"Makefile", true},
                                         {"archive.tar.gz", false},
                                         {"deck.vsdx", true},
                                         {"photo.WebP", true},
                                         {"notes.", true},
                                         {".gitignore", true},
                                         {"legacy.doc", false},
                                         {"tool.exe", false}}) {
    EXPECT_EQ(preingest::is_supported(c.name), c.supported) << c.name;
  }
  EXPECT_EQ(preingest::extension_of("report.tar.gz"), ".gz");
  EXPECT_EQ(preingest::extension_of(".gitignore"), "");
  EXPECT_EQ(preingest::extension_of("notes."), "");
  EXPECT_EQ(preingest::all_supported_exts().size(), 29u);
}

TEST(ConvertFile, RefusesAnUnsupportedExtensionListingAllOthers) {
  TempDir dir;
  write_file(dir / "archive.tar.gz", "x");
  const std::string message = testing::message_of([&] { convert_file(dir / "archive.tar.gz"); });
  EXPECT_EQ(message,
            "Unsupported extension '.gz' \u2014 supported: .bmp, .csv, .docx, .eml, .gif, .htm, .html, .jpeg, .jpg, "
            ".json, .jsonl, .markdown, .md, .msg, .pdf, .png, .ppt, .pptx, .rst, .tif, .tiff, .txt, .vsd, .vsdx, "
            ".webp, .xls, .xlsx, .xml, .zip");
  EXPECT_THROW(convert_file(dir / "archive.tar.gz"), ValueError);
}

TEST(ConvertFile, PassesTextThroughAndTestsExtensionLessFilesForZeroBytes) {
  TempDir dir;
  std::string at_8191(8191, 'a');
  at_8191 += '\0';
  write_file(dir / "BINARY", at_8191);
  std::string at_8192(8192, 'a');
  at_8192 += '\0';
  write_file(dir / "LATE", at_8192);
  write_file(dir / "bom.md", "\xEF\xBB\xBF# Title\r\nline\rend");
  write_file(dir / "latin.txt", "Caf\xE9 cr\xE8me");
  write_file(dir / "bin.txt", std::string("a\0b", 3));

  auto binary = convert_file(dir / "BINARY");
  EXPECT_FALSE(binary.ok);
  EXPECT_EQ(binary.warnings, std::vector<std::string>{"binary file \u2014 skipping"});
  EXPECT_EQ(binary.confidence, 0.0);
  EXPECT_EQ(binary.md_text, "");

  auto late = convert_file(dir / "LATE");
  EXPECT_TRUE(late.ok);
  EXPECT_EQ(late.md_text.size(), 8193u);

  auto bom = convert_file(dir / "bom.md");
  EXPECT_EQ(bom.md_text, "# Title\nline\nend");
  EXPECT_EQ(bom.confidence, 1.0);

  auto latin = convert_file(dir / "latin.txt");
  EXPECT_EQ(latin.md_text, "Caf\u00e9 cr\u00e8me");
  EXPECT_TRUE(latin.warnings.empty());

  auto bin = convert_file(dir / "bin.txt");
  EXPECT_TRUE(bin.ok) << "a passthrough extension is never tested for zero bytes";

  auto missing = convert_file(dir / "gone.md");
  EXPECT_FALSE(missing.ok);
  ASSERT_EQ(missing.warnings.size(), 1u);
  EXPECT_EQ(missing.warnings[0].rfind("read error: ", 0), 0u) << missing.warnings[0];
}

TEST(ConvertFile, EmptyOutputFailsWithOneWarning) {
  TempDir dir;
  write_file(dir / "README", "");
  write_file(dir / "empty.md", "");
  write_file(dir / "blank.txt", "  \n\n \t\n");
  for (const char* name : {"README", "empty.md", "blank.txt"}) {
    auto r = convert_file(dir / name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.confidence, 0.0) << name;
    EXPECT_EQ(r.warnings, std::vector<std::string>{"conversion produced empty output"}) << name;
  }
}

TEST(Scoring, RulesAndTheirWeights) {
  const std::string images3 = "![](a.png) ![](b.png) ![](c.png) ![x](d.png)";
  std::string eight_three = table({3, 3, 3, 3, 3, 3, 3, 3});
  std::string three_six = table({6, 6, 6}, false);
  struct Case {
    std::string name;
    std::string md;
    std::uintmax_t size;
    double confidence;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"scan.pdf", std::string(1000, 'x'), 100000, 0.55, {"very sparse extraction (output is 1.0% of source size)"}},
      {"scan.pdf", std::string(1995, 'x'), 100000, 0.55, {"very sparse extraction (output is 2.0% of source size)"}},
      {"scan.pdf", std::string(2000, 'x'), 100000, 1.0, {}},
      {"NOTES", "tiny", 4, 1.0, {}},
      {"notes.md", "tiny", 100000, 1.0, {}},
      {"t.md", table({3, 3, 3, 5}), 1, 0.825, {"likely broken table layout (1/4 rows have irregular cell count)"}},
      {"t.md", table({3, 3, 3, 4}), 1, 1.0, {}},
      {"t.md", table({3, 3, 3, 3, 5}), 1, 1.0, {}},
      {"t.md", table({3, 9, 3}), 1, 1.0, {}},
      {"t.md",
       eight_three + "\n" + three_six,
       1,
       0.809,
       {"likely broken table layout (3/11 rows have irregular cell count)"}},
      {"t.md", table({2, 2, 4, 4, 5}), 1, 0.65, {"likely broken table layout (3/5 rows have irregular cell count)"}},
      {"i.md", "![](a.png) ![](b.png)", 1, 1.0, {}},
      {"i.md", images3, 1, 0.88, {"3 image(s) have no alt text / description"}},
      {"i.md", "![](1) ![](2) ![](3) ![](4) ![](5) ![](6)", 1, 0.8, {"6 image(s) have no alt text / description"}},
      {"all.pdf",
       table({2, 2, 9, 9}) + "![](1)![](2)![](3)![](4)![](5)",
       1000000,
       0.0,
       {"very sparse extraction (output is 0.0% of source size)",
        "likely broken table layout (2/4 rows have irregular cell count)",
        "5 image(s) have no alt text / description"}},
      {"cr.md", "| a | b |\r\n| a | b |\r\n| a | b | c | d |\r\n| a |\r\n", 1, 1.0, {}},
  };
  for (const auto& c : cases) {
    auto r = scored(c.name, c.md, c.size);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.name << ": " << c.md;
    EXPECT_EQ(r.warnings, c.warnings) << c.name << ": " << c.md;
    EXPECT_TRUE(r.ok) << c.name;
  }
}

TEST(Scoring, ASecondScoringReplacesTheWarnings) {
  auto r = scored("scan.pdf", "x", 100000);
  ASSERT_EQ(r.warnings.size(), 1u);
  r.md_text = std::string(5000, 'y');
  score_inplace(r, 100000);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.confidence, 1.0);
}

// ---- the document tools -----------------------------------------------------------------

TEST(DocumentTools, DocxBecomesMarkdownWithItsTable) {
  REQUIRE_TOOL("pandoc");
  auto r = convert_file(kDocs / "spec.docx");
  ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_NE(r.md_text.find("# ADR-007: Retry budget for the payment gateway"), std::string::npos) << r.md_text;
  EXPECT_NE(r.md_text.find("J\u00f6rg \u00c5str\u00f6m"), std::string::npos);
  EXPECT_NE(r.md_text.find("| 3       | 3.2 s  | park in capture_pending |"), std::string::npos) << r.md_text;
  EXPECT_NE(r.md_text.find("![]("), std::string::npos) << "an image without alt text stays visible to the scoring";
}

// A PNG of noise (incompressible, as a photograph is), `width` x `height` RGB.
std::string noise_png(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
  };
  std::string raw;
  std::uint32_t state = 2463534242u;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < width * 3; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      raw.push_back(static_cast<char>(state));
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);
  const std::string header = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

// An ordinary one-page Word document with a photograph: its zip is mostly the picture, which
// says nothing of how much text a page holds, so a faithful extraction is not "very sparse".
TEST(DocumentTools, AOnePageDocxWithAPictureIsNotSparse) {
  REQUIRE_TOOL("pandoc");
  TempDir dir;
  write_file(dir / "station.png", noise_png(240, 160));
  std::string page =
      "# ADR-014: Lockers report their door state every minute\n\n![Station Kallio, bank B](station.png)\n\n";
  for (int i = 0; i < 6; ++i) {
    page +=
        "Each controller sends the state of every door to the reservation service once a minute, so that a "
        "courier never reserves a locker whose door is jammed. Jörg Åström measured 0.4 % lost reports.\n\n";
  }
  write_file(dir / "page.md", page);
  auto made = process::run({"pandoc", (dir / "page.md").string(), "-o", (dir / "page.docx").string(), "--resource-path",
                            dir.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_GT(stdfs::file_size(dir / "page.docx"), 50u * page.size()) << "the picture dominates the zip";

  auto r = convert_file(dir / "page.docx");
  ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_EQ(r.warnings, std::vector<std::string>{}) << r.md_text;
  EXPECT_EQ(r.confidence, 1.0);
  EXPECT_NE(r.md_text.find("Jörg Åström"), std::string::npos) << r.md_text;
}

TEST(DocumentTools, HtmlThroughPandoc) {
  REQUIRE_TOOL("pandoc");
  TempDir dir;
  write_file(dir / "page.html",
             "<html><body><h1>Runbook RB-12</h1><table><tr><th>Step</th><th>Owner</th></tr>"
             "<tr><td>Replay capture_pending</td><td>Åsa</td></tr></table></body></html>");
  auto r = convert_file(dir / "page.html");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.md_text.find("# Runbook RB-12"), std::string::npos) << r.md_text;
  EXPECT_NE(r.md_text.find("| Replay capture_pending | Åsa"), std::string::npos) << r.md_text;
}

TEST(DocumentTools, TextPdfAndScannedPdf) {
  REQUIRE_TOOL("pdftotext");
  auto text = convert_file(kDocs / "spec.pdf");
  ASSERT_TRUE(text.ok);
  EXPECT_NE(text.md_text.find("ADR-007: Retry budget for the payment gateway"), std::string::npos);
  EXPECT_NE(text.md_text.find("BUG-2291"), std::string::npos);

  auto scan = convert_file(kDocs / "scanned.pdf");
  EXPECT_FALSE(scan.ok);
  EXPECT_EQ(scan.warnings, std::vector<std::string>{"conversion produced empty output"});
}

TEST(DocumentTools, SpreadsheetGivesOneSectionPerSheetInWorkbookOrder) {
  REQUIRE_TOOL("soffice");
  for (const char* name : {"budget.xlsx", "budget.xls"}) {
    auto r = convert_file(kDocs / name);
    ASSERT_TRUE(r.ok) << name << ": " << (r.warnings.empty() ? "" : r.warnings[0]);
    EXPECT_EQ(r.md_text,
              "## Zeta Budget\n\n| Item | Cost |\n| --- | --- |\n| GPU nodes | 1200 |\n\n"
              "## Alpha Risks\n\n| Risk | Owner |\n| --- | --- |\n| Vendor lock-in | \u00c5sa |\n")
        << name;
  }
}

TEST(DocumentTools, LibreOfficeRunsInATemporaryFolderWhoseNameHasBlanks) {
  REQUIRE_TOOL("soffice");
  TempDir dir;
  stdfs::create_directories(dir / "temp with blanks");
  testing::ScopedEnv tmp("TMPDIR", (dir / "temp with blanks").string());
  auto r = convert_file(kDocs / "budget.xls");
  ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_NE(r.md_text.find("## Alpha Risks"), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(dir / "temp with blanks")) << "the private folder is removed";
}

TEST(DocumentTools, SlidesThroughPdf) {
  REQUIRE_TOOL("soffice");
  REQUIRE_TOOL("pdftotext");
  auto r = convert_file(kDocs / "deck.pptx");
  ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_NE(r.md_text.find("Quarterly reliability review"), std::string::npos) << r.md_text;
  EXPECT_NE(r.md_text.find("Next steps"), std::string::npos);
}

TEST(DocumentTools, DataFilesInProcess) {
  TempDir dir;
  write_file(dir / "risks.csv", "id,title,owner\nBUG-2291,\"Capture retries, unbounded\",J\u00f6rg\nUS-1042,a|b,\n");
  write_file(dir / "item.json", "{\"id\": \"US-1042\", \"points\": 5}");
  write_file(dir / "events.jsonl", "{\"id\": 1}\n{\"id\": 2}\n");
  write_file(dir / "feed.xml", "<items><item id=\"BUG-2291\"/></items>");
  write_file(dir / "broken.json", "{\"id\": ");
  EXPECT_EQ(convert_file(dir / "risks.csv").md_text,
            "| id | title | owner |\n| --- | --- | --- |\n| BUG-2291 | Capture retries, unbounded | J\u00f6rg |\n"
            "| US-1042 | a\\|b |  |\n");
  EXPECT_EQ(convert_file(dir / "item.json").md_text, "```json\n{\n  \"id\": \"US-1042\",\n  \"points\": 5\n}\n```\n");
  EXPECT_EQ(convert_file(dir / "events.jsonl").md_text, "```json\n{\"id\": 1}\n{\"id\": 2}\n```\n");
  EXPECT_EQ(convert_file(dir / "feed.xml").md_text, "```xml\n<items><item id=\"BUG-2291\"/></items>\n```\n");
  auto broken = convert_file(dir / "broken.json");
  EXPECT_FALSE(broken.ok);
  ASSERT_EQ(broken.warnings.size(), 1u);
  EXPECT_EQ(broken.warnings[0].rfind("converter error: not valid JSON", 0), 0u) << broken.warnings[0];
}

TEST(DocumentTools, DeeplyNestedDataIsRefusedWithAMessage) {
  TempDir dir;
  write_file(dir / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  write_file(dir / "fine.json", std::string(200, '[') + std::string(200, ']'));
  auto deep = convert_file(dir / "deep.json");
  EXPECT_FALSE(deep.ok);
  ASSERT_EQ(deep.warnings.size(), 1u);
  EXPECT_EQ(deep.warnings[0], "converter error: not valid JSON: invalid JSON: nested deeper than 256 levels");
  EXPECT_TRUE(convert_file(dir / "fine.json").ok);

  // A mail that attaches itself a hundred thousand times over is read to a bounded depth.
  std::string mail = "Subject: Forwarded\nContent-Type: text/plain\n\nTop body\n";
  std::string nested = "Subject: Nested\n";
  for (int i = 0; i < 100000; ++i) nested += "Content-Type: message/rfc822\n\n";
  nested += "Content-Type: text/plain\n\nInnermost body\n";
  write_file(dir / "nested.eml", nested);
  auto read = convert_file(dir / "nested.eml");
  EXPECT_TRUE(read.ok) << (read.warnings.empty() ? "" : read.warnings[0]);
  EXPECT_EQ(read.md_text.find("Innermost body"), std::string::npos);
}

TEST(DocumentTools, AFileOverTheCapReachesNoTool) {
  TempDir dir;
  write_file(dir / "page.html", "<html><body><p>" + std::string(200, 'x') + "</p></body></html>");
  testing::ScopedEnv cap(preingest::document_tools::MAX_BYTES_ENV, std::string("100"));
  auto r = convert_file(dir / "page.html");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0],
            "converter error: file too large: 233 bytes, the conversion cap is 100 bytes (KESTO_CONVERT_MAX_BYTES)");
}

TEST(DocumentTools, ToolsRunUnderMemoryAndTimeLimits) {
  using preingest::document_tools::conversion_limits;
  {
    testing::ScopedEnv memory(preingest::document_tools::TOOL_MEMORY_ENV, std::nullopt);
    testing::ScopedEnv seconds(preingest::document_tools::TOOL_SECONDS_ENV, std::string("not a number"));
    EXPECT_EQ(conversion_limits().tool_memory_bytes, 2048ull << 20);
    EXPECT_EQ(conversion_limits().tool_seconds, std::chrono::seconds(120));
    EXPECT_EQ(conversion_limits().max_file_bytes, 20u * 1024u * 1024u);
  }
  // A stand-in for pandoc that writes the limits it was given as its Markdown.
  TempDir dir;
  const stdfs::path bin = dir / "bin";
  write_file(bin / "pandoc",
             "#!/bin/sh\nwhile [ \"$1\" != --output ]; do shift; done\n"
             "{ echo \"memory $(ulimit -v) kB\"; echo \"cpu $(ulimit -t) s\"; } > \"$2\"\n");
  stdfs::permissions(bin / "pandoc", stdfs::perms::owner_all);
  write_file(dir / "page.html", "<p>limits</p>");
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  testing::ScopedEnv memory(preingest::document_tools::TOOL_MEMORY_ENV, std::string("300"));
  testing::ScopedEnv seconds(preingest::document_tools::TOOL_SECONDS_ENV, std::string("45"));
  EXPECT_EQ(preingest::document_tools::to_markdown(dir / "page.html"), "memory 307200 kB\ncpu 45 s\n");

  // How a limit or a crash ends a tool is named.
  process::ResourceLimits cpu;
  cpu.cpu_time = std::chrono::seconds(1);
  EXPECT_EQ(testing::message_of([&] {
              preingest::document_tools::run_tool({"/bin/sh", "-c", "while :; do :; done"}, dir.path(),
                                                  std::chrono::seconds(60), cpu);
            }),
            "'sh' used up its processor time limit of 1 s");
  EXPECT_EQ(
      testing::message_of([&] {
        preingest::document_tools::run_tool({"/bin/sh", "-c", "kill -SEGV $$"}, dir.path(), std::chrono::seconds(60));
      }),
      "'sh' was killed by signal SIGSEGV");
}

TEST(DocumentTools, ZipMembersStayInsideTheTemporaryFolder) {
  REQUIRE_TOOL("pandoc");
  TempDir dir;
  stdfs::create_directories(dir / "work" / "in");
  stdfs::copy_file(kDocs / "bundle.zip", dir / "work" / "in" / "bundle.zip");
  testing::ScopedEnv tmp("TMPDIR", (dir / "work").string());
  auto r = convert_file(dir / "work" / "in" / "bundle.zip");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.md_text.find("## evil.txt\n\nEscaped member"), std::string::npos) << r.md_text;
  EXPECT_EQ(r.md_text.find("../evil"), std::string::npos);
  EXPECT_NE(r.md_text.find("## notes/runbook.md\n\n# Runbook RB-12"), std::string::npos);
  EXPECT_NE(r.md_text.find("## docs/spec.docx\n\n# ADR-007"), std::string::npos);
  EXPECT_NE(r.md_text.find("## tools/helper.exe\n\n(not converted: unsupported type)"), std::string::npos);
  // Nothing was written beside the archive or its temporary folder, and the folder is gone.
  std::vector<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bundle.zip", "in", "work"}));
}

TEST(DocumentTools, SanitisedMemberNames) {
  for (auto [raw, safe] : std::vector<std::pair<const char*, const char*>>{{"../evil.txt", "evil.txt"},
                                                                           {"/etc/passwd", "etc/passwd"},
                                                                           {"a/./b/../c.md", "a/b/c.md"},
                                                                           {"..\\..\\win.ini", "win.ini"},
                                                                           {"..", ""}}) {
    EXPECT_EQ(preingest::document_tools::sanitise_member_name(raw), safe) << raw;
  }
}

TEST(DocumentTools, MailHeadersBodyAndAttachments) {
  auto r = convert_file(kDocs / "incident.eml");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.md_text,
            "# BUG-2291 post-mortem \u2014 capture retries\n\n"
            "- From: J\u00f6rg \u00c5str\u00f6m <jorg@example.com>\n"
            "- To: payments-squad@example.com\n"
            "- Date: Tue, 14 Apr 2026 09:12:00 +0200\n\n"
            "The capture retries ran unbounded for 41 minutes on 2026-04-13. The fix caps them at three attempts "
            "(ADR-007). Owner: J\u00f6rg.\n\n"
            "## Attachments\n\n- timeline.pdf (application/pdf)\n");
}

TEST(DocumentTools, OutlookMailGoesThroughMsgconvertAsMail) {
  // A stand-in for msgconvert that honours its command line: --outfile FILE, then the message.
  TempDir bin;
  write_file(bin / "msgconvert",
             "#!/bin/sh\n[ \"$1\" = --outfile ] || exit 3\ncase \"$3\" in *.msg) ;; *) exit 4;; esac\ncp \"" +
                 (kDocs / "incident.eml").string() + "\" \"$2\"\n");
  stdfs::permissions(bin / "msgconvert", stdfs::perms::owner_all);
  TempDir dir;
  write_file(dir / "-incident.MSG", "not really Outlook");
  testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto r = convert_file(dir / "-incident.MSG");
  ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_EQ(r.md_text.rfind("# BUG-2291 post-mortem \u2014 capture retries\n", 0), 0u) << r.md_text;
}

// A Unicode Outlook message (tests/fixtures/preingest/make_outlook_msg.mjs wrote it) through the
// real msgconvert: headers, the body with its umlauts as written, and the attachment.
TEST(DocumentTools, ARealOutlookMessageKeepsItsText) {
  REQUIRE_TOOL("msgconvert");
  auto r = convert_file(kDocs / "outlook.msg");
  ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_EQ(r.md_text,
            "# Nachbericht BUG-2291 \u2014 Zahlungswiederholungen begrenzt\n\n"
            "- From: \u00c5sa \u00d6berg <asa.oberg@example.com>\n"
            "- To: Zahlungsteam <payments-squad@example.com>\n"
            "- Date: Tue, 14 Apr 2026 07:12:00 +0000\n\n"
            "Hallo zusammen,\n\n"
            "die Zahlungswiederholungen (BUG-2291) liefen am 13.04.2026 f\u00fcr 41 Minuten ungebremst. Die Korrektur "
            "begrenzt sie auf drei Versuche, siehe ADR-007.\n\n"
            "N\u00e4chster Schritt: J\u00f6rg pr\u00fcft die Nachtl\u00e4ufe bis Freitag.\n\n"
            "Gr\u00fc\u00dfe\n\u00c5sa \u00d6berg\n\n"
            "## Attachments\n\n- zeitleiste.pdf (application/pdf)\n");
}

// A tool that is installed but cannot start (a Perl module its package only recommends is
// missing, or it cannot be executed) is reported as missing, with the packages to install.
TEST(DocumentTools, AToolThatCannotStartNamesThePackagesItNeeds) {
  struct Case {
    const char* what;
    std::string script;
  };
  for (const Case& c : std::vector<Case>{
           {"a Perl module missing",
            "#!/bin/sh\necho \"Can't locate Email/Address.pm in @INC (you may need to install the Email::Address "
            "module) (@INC contains: /etc/perl) at /usr/bin/msgconvert line 8.\" >&2\nexit 2\n"},
           {"no interpreter", "#!/bin/sh\nexit 127\n"}}) {
    SCOPED_TRACE(c.what);
    TempDir bin;
    write_file(bin / "msgconvert", c.script);
    stdfs::permissions(bin / "msgconvert", stdfs::perms::owner_all);
    testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    const std::string message = testing::message_of([&] { convert_file(kDocs / "outlook.msg"); });
    EXPECT_EQ(
        message.rfind("The 'msgconvert' program is required to convert '.msg' files, and it cannot start ('msgconvert' "
                      "failed (exit ",
                      0),
        0u)
        << message;
    EXPECT_NE(message.find("apt-get install libemail-outlook-message-perl libemail-address-perl"), std::string::npos)
        << message;
  }
}

TEST(DocumentTools, ImageMetadataThroughExiftool) {
  REQUIRE_TOOL("exiftool");
  auto r = convert_file(kDocs / "diagram.png");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.md_text.find("| ImageWidth | 64 |"), std::string::npos) << r.md_text;
  EXPECT_NE(r.md_text.find("| ImageHeight | 48 |"), std::string::npos);
  EXPECT_EQ(r.md_text.find("kesto-convert-"), std::string::npos) << "no trace of the private copy";
}

TEST(DocumentTools, AMissingToolNamesItselfAndHowToInstallIt) {
  TempDir empty;
  TempDir dir;
  stdfs::copy_file(kDocs / "deck.pptx", dir / "Deck.PPTX");
  testing::ScopedEnv path("PATH", empty.path().string());
  struct Case {
    stdfs::path file;
    std::string first_line;
    std::string package;
  };
  for (const Case& c : std::vector<Case>{
           {kDocs / "spec.docx", "The 'pandoc' program is required to convert '.docx' files.", "pandoc"},
           {kDocs / "spec.pdf", "The 'pdftotext' program is required to convert '.pdf' files.", "poppler-utils"},
           {dir / "Deck.PPTX", "The 'soffice' program is required to convert '.PPTX' files.",
            "libreoffice-impress-nogui"},
           {kDocs / "diagram.png", "The 'exiftool' program is required to convert '.png' files.",
            "libimage-exiftool-perl"}}) {
    try {
      convert_file(c.file);
      ADD_FAILURE() << c.file << " converted without its tool";
    } catch (const ImportError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.substr(0, message.find('\n')), c.first_line);
      EXPECT_NE(message.find("scripts/install-deps.sh"), std::string::npos) << message;
      EXPECT_NE(message.find(c.package), std::string::npos) << message;
    }
  }
}

TEST(DocumentTools, AToolFailureIsAConverterErrorOfThatFile) {
  REQUIRE_TOOL("pdftotext");
  TempDir dir;
  write_file(dir / "fake.pdf", "this is not a PDF");
  auto r = convert_file(dir / "fake.pdf");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("converter error: 'pdftotext' failed (exit ", 0), 0u) << r.warnings[0];
}

TEST(DocumentTools, ATimeOutKillsTheWholeProcessGroup) {
  TempDir dir;
  const stdfs::path pid_file = dir / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  const std::string message = testing::message_of([&] {
    preingest::document_tools::run_tool({"/bin/sh", "-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"},
                                        dir.path(), std::chrono::milliseconds(500));
  });
  EXPECT_EQ(message, "'sh' timed out after 0.5 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    // Gone, or a zombie waiting for a reaper that this container may not have.
    std::string stat;
    try {
      stat = testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    } catch (...) {
    }
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the tool's own child outlived the time-out";
}

}  // namespace
}  // namespace kesto
