#include <gtest/gtest.h>

#include "kesto/core/errors.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/core/templates_io.hpp"
#include "support/test_support.hpp"

namespace kesto::templates {
namespace {

using kesto::testing::message_of;

namespace stdfs = std::filesystem;
using kesto::testing::TempDir;
using kesto::testing::write_file;

// Points the data root at a temporary folder for one test.
class FakeDataRoot {
 public:
  FakeDataRoot() { resources::set_data_root_for_testing(dir.path()); }
  ~FakeDataRoot() { resources::set_data_root_for_testing({}); }
  TempDir dir;
};

TEST(Templates, KindsInOrder) {
  const auto& kinds = list_kinds();
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "story");
  EXPECT_EQ(kinds[1], "adr");
  EXPECT_EQ(kinds[2], "epic");
}

TEST(Templates, UnknownKindIsCheckedFirst) {
  FakeDataRoot root;  // no templates folder at all
  for (const char* kind : {"Story", " story", "spec", ""}) {
    EXPECT_EQ(message_of([&] { template_path(kind); }),
              "Unknown template kind '" + std::string(kind) + "'. Available: story, adr, epic");
  }
  EXPECT_THROW(render("Story", {}), TemplateError);
  EXPECT_THROW(render("Story", {}), RuntimeError);
}

TEST(Templates, MissingFileNamesTheFullPath) {
  FakeDataRoot root;
  stdfs::path expected = root.dir.path() / "templates/story.template.md";
  EXPECT_EQ(message_of([] { template_path("story"); }),
            "Template file for kind 'story' not found at " + expected.string() +
                ". The package may be installed incorrectly \u2014 check the wheel.");
  stdfs::create_directories(expected);  // a directory of that name counts as missing
  EXPECT_THROW(template_path("story"), TemplateError);
}

TEST(Templates, RenderFillsKnownPlaceholdersOnly) {
  FakeDataRoot root;
  write_file(root.dir.path() / "templates/story.template.md",
             "# {{title}} | {{ title }} | {{title }} | {{\ttitle\n}}\r\n"
             "id={{id}} keep={{description}} spaced={{ description  }}\r"
             "{{my-title}} {{ two words }} {{{id}}} {{t\xc3\xaftle}}\n");
  std::string out = render(
      "story", {{"id", "S-1"}, {"title", "T {{id}}"}, {"my-title", "x"}, {"two", "y"}, {"t\xc3\xaftle", "unicode"}});
  EXPECT_EQ(out,
            "# T {{id}} | T {{id}} | T {{id}} | T {{id}}\n"
            "id=S-1 keep={{description}} spaced={{ description  }}\n"
            "{{my-title}} {{ two words }} {S-1} unicode\n");
  EXPECT_EQ(render("story", {}),
            "# {{title}} | {{ title }} | {{title }} | {{\ttitle\n}}\n"
            "id={{id}} keep={{description}} spaced={{ description  }}\n"
            "{{my-title}} {{ two words }} {{{id}}} {{t\xc3\xaftle}}\n");
}

TEST(Templates, ShippedTemplatesHaveTheirKindsSections) {
  struct Case {
    const char* kind;
    std::vector<const char*> headings;
  };
  std::vector<Case> cases{
      {"story",
       {"## User Story", "## Acceptance Criteria", "## Test Scenarios", "### Happy Path", "### Error Path",
        "### Edge Case", "## Acceptance Summary"}},
      {"adr", {"## Context", "## Decision", "## Consequences"}},
      {"epic", {"## Goals", "## Stories in Scope"}},
  };
  for (const auto& c : cases) {
    std::string text = render(c.kind, {{"id", "X-1"}, {"title", "A title"}});
    EXPECT_NE(text.find("id: X-1"), std::string::npos) << c.kind;
    EXPECT_NE(text.find("title: A title"), std::string::npos) << c.kind;
    for (const char* heading : c.headings) EXPECT_NE(text.find(heading), std::string::npos) << c.kind << heading;
  }
}

TEST(Resources, ReadTextFindsShippedPrompts) {
  for (auto [package, name] :
       std::vector<std::pair<const char*, const char*>>{{"kesto.graph.prompts", "extract.prompt.md"},
                                                        {"kesto.ingestion.agents.copilot.prompts", "specs.prompt.md"},
                                                        {"kesto.ingestion.agents.copilot.prompts", "bugs.prompt.md"},
                                                        {"kesto.audit_prompts", "drift_audit.prompt.md"},
                                                        {"kesto.preingest.prompts", "review_gate.md"}}) {
    EXPECT_FALSE(resources::read_text(package, name).empty()) << package << "/" << name;
  }
}

TEST(Resources, ReadTextNormalisesAndFails) {
  FakeDataRoot root;
  write_file(root.dir.path() / "graph/prompts/extract.prompt.md", "a\r\nb\rc\n");
  EXPECT_EQ(resources::read_text("kesto.graph.prompts", "extract.prompt.md"), "a\nb\nc\n");
  EXPECT_THROW(resources::read_text("kesto.graph.prompts", "missing.md"), FileNotFoundError);
  EXPECT_THROW(resources::read_text("kesto.nothing", "x.md"), FileNotFoundError);
  EXPECT_THROW(resources::read_text("other.graph", "x.md"), ValueError);
  EXPECT_THROW(resources::read_text("kesto..graph", "x.md"), ValueError);
  write_file(root.dir.path() / "graph/prompts/bad.md", "\xff");
  EXPECT_THROW(resources::read_text("kesto.graph.prompts", "bad.md"), UnicodeDecodeError);
}

TEST(Resources, FoundFromAnyCurrentDirectory) {
  TempDir elsewhere;
  kesto::testing::ScopedCwd cwd(elsewhere.path());
  EXPECT_TRUE(stdfs::is_regular_file(resources::data_root() / "templates/adr.template.md"));
  EXPECT_NO_THROW(render("adr", {}));
  EXPECT_STREQ(resources::VERSION, "2.0.0");
}

}  // namespace
}  // namespace kesto::templates
