// Report files and padded columns: the layouts that the audit and eval commands share.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kesto/core/json.hpp"
#include "kesto/core/text.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using kesto::testing::ScopedCwd;
using kesto::testing::TempDir;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ReportFile, IndentedInInsertionOrderAsciiWithoutFinalLineBreak) {
  TempDir dir;
  Value report = Value::object();
  report["spec_id"] = "US-1042";
  report["code_root"] = "/srv/kassa/Überweisung";
  report["issues"] = Value::array({Value{{"type", "status"}, {"severity", "high"}}});
  ASSERT_TRUE(json::write_report_file(dir / "drift.json", report));
  EXPECT_EQ(file_bytes(dir / "drift.json"),
            "{\n"
            "  \"spec_id\": \"US-1042\",\n"
            "  \"code_root\": \"/srv/kassa/\\u00dcberweisung\",\n"
            "  \"issues\": [\n"
            "    {\n"
            "      \"type\": \"status\",\n"
            "      \"severity\": \"high\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // A second write replaces the file whole.
  ASSERT_TRUE(json::write_report_file(dir / "drift.json", Value::array()));
  EXPECT_EQ(file_bytes(dir / "drift.json"), "[]");
}

TEST(ReportFile, AMissingFolderIsRefusedAndNeverCreated) {
  TempDir dir;
  EXPECT_FALSE(json::write_report_file(dir / "no-such-folder" / "report.json", Value::object()));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  std::ofstream(dir / "plain-file") << "x";
  EXPECT_FALSE(json::write_report_file(dir / "plain-file" / "report.json", Value::object()));
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(json::write_report_file("report.json", Value::object()));
  EXPECT_EQ(file_bytes(dir / "report.json"), "{}");
}

TEST(PaddedColumns, CountCodePointsAndKeepLongTextWhole) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* left;
    const char* right;
  };
  const Case cases[] = {
      {"ABC-9", 8, "ABC-9   ", "   ABC-9"},  {"Åsa-Öberg", 10, "Åsa-Öberg ", " Åsa-Öberg"},
      {"日本語", 5, "日本語  ", "  日本語"}, {"implemented", 4, "implemented", "implemented"},
      {"exact", 5, "exact", "exact"},        {"", 3, "   ", "   "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::ljust(c.text, c.width), c.left) << c.text;
    EXPECT_EQ(text::rjust(c.text, c.width), c.right) << c.text;
  }
}

}  // namespace
}  // namespace kesto
