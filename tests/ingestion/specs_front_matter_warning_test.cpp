#include <gtest/gtest.h>

#include <filesystem>

#include "kesto/core/log.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

using kesto::testing::TempDir;
using kesto::testing::write_file;

TEST(SpecFrontMatterWarning, NamesTheFileAndTheFault) {
  struct Case {
    std::string front;
    std::string fault;  // part of the reader's description
  };
  std::vector<Case> cases{
      {",", "did not find expected node content"},
      {"id: US-1042\ntags: [auth, login\n", "did not find expected ',' or ']'"},
      {"id: US-1042\nowner: !!python/object:os.system ls\n", "could not determine a constructor"},
      {"<<: 3\n", "expected a mapping or list of mappings for merging"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "stories" / "US-1042-kirjautuminen.md", "---\n" + c.front + "\n---\n## User Story\nAs a user…\n");
    LogCapture capture;
    Document doc = parse_spec(dir / "stories" / "US-1042-kirjautuminen.md", dir.path());
    auto records = capture.from("kesto");
    ASSERT_EQ(records.size(), 1u) << c.front;
    const std::string& message = records[0].message;
    EXPECT_EQ(message.rfind("malformed YAML frontmatter — indexing body only: stories/US-1042-kirjautuminen.md: ", 0),
              0u)
        << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    EXPECT_EQ(doc.id(), "stories/US-1042-kirjautuminen.md");
    EXPECT_EQ(doc.metadata()["user_story"], "As a user…");
  }
}

}  // namespace
}  // namespace kesto::ingestion
