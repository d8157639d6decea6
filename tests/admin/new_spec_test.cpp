// new-spec through the real program: the shipped templates filled with an id and a title, to
// standard output or a file, and the refusals.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_home.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

class NewSpec : public testing::AdminHomeTest {};

TEST_F(NewSpec, EachKindPrintsItsTemplateFilled) {
  struct Case {
    std::string kind, id, title;
  };
  const std::vector<Case> cases = {
      {"story", "US-205", "Login"},
      {"adr", "ADR-007", "Adopt SQLite for the graph store"},
      {"epic", "EP-12", "Zahlungsverkehr über SEPA — Phase 2"},
  };
  for (const auto& c : cases) {
    auto r = admin({"new-spec", c.kind, "--id", c.id, "--title", c.title});
    ASSERT_EQ(r.exit_code, 0) << c.kind << r.err;
    std::string expected = read_file(KESTO_BIN_DIR "/data/templates/" + c.kind + ".template.md");
    for (const auto& [name, value] : {std::pair{std::string("{{id}}"), c.id}, {std::string("{{title}}"), c.title}}) {
      for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name, at + value.size())) {
        expected.replace(at, name.size(), value);
      }
    }
    EXPECT_EQ(r.out, expected + "\n") << c.kind;
    EXPECT_NE(r.out.find("# " + c.title + "\n"), std::string::npos) << c.kind;
    EXPECT_NE(r.out.find("id: " + c.id + "\n"), std::string::npos) << c.kind;
  }
  EXPECT_TRUE(stdfs::is_empty(cwd));
}

TEST_F(NewSpec, PlaceholdersFilledOnceAndOthersKept) {
  use_own_data_folder(root / "bin");
  stdfs::create_directories(root / "bin/data/templates");
  write_file(root / "bin/data/templates/story.template.md",
             "# {{ id }} — {{title}}\n\n{{ description }} by {{owner}}\n");
  auto r = admin({"new-spec", "story", "--id", "US-1042", "--title", "Use {{id}} and *bold* {braces}"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "# US-1042 — Use {{id}} and *bold* {braces}\n\n{{ description }} by {{owner}}\n\n");

  // A kind without its template file is refused whether or not the target exists.
  write_file(cwd / "ADR-007.md", "kept");
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"-o", "ADR-007.md"}, {"-o", "fresh/ADR-007.md"}}) {
    std::vector<std::string> argv = {"new-spec", "adr", "--id", "ADR-007", "--title", "Graph store"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto missing = admin(argv);
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("adr"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find((root / "bin/data/templates").string()), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("already exists"), std::string::npos) << missing.err;
  }
  EXPECT_EQ(read_file(cwd / "ADR-007.md"), "kept");
  EXPECT_FALSE(stdfs::exists(cwd / "fresh"));
}

TEST_F(NewSpec, WritesAFileAndRefusesToOverwriteWithoutForce) {
  const std::vector<std::string> argv = {"new-spec", "story", "--id", "US-205",
                                         "--title",  "Login", "-o",   "./specs//stories/US-205.md"};
  auto first = admin(argv);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Wrote story template → specs/stories/US-205.md\n");
  const std::string written = read_file(cwd / "specs/stories/US-205.md");
  EXPECT_NE(written.find("# Login\n"), std::string::npos);
  auto printed = admin({"new-spec", "story", "--id", "US-205", "--title", "Login"});
  EXPECT_EQ(printed.out, written + "\n");

  write_file(cwd / "specs/stories/US-205.md", "edited by hand");
  auto again = admin(argv);
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "specs/stories/US-205.md already exists. Pass --force to overwrite.\n");
  EXPECT_EQ(read_file(cwd / "specs/stories/US-205.md"), "edited by hand");

  std::vector<std::string> forced = argv;
  forced.push_back("--force");
  auto overwrite = admin(forced);
  EXPECT_EQ(overwrite.exit_code, 0) << overwrite.err;
  EXPECT_EQ(read_file(cwd / "specs/stories/US-205.md"), written);
}

TEST_F(NewSpec, ExistingDirectoryIsRefusedAndFailsUnderForce) {
  stdfs::create_directories(cwd / "specs/US-205.md");
  auto refused = admin({"new-spec", "story", "--id", "US-205", "--title", "Login", "-o", "specs/US-205.md"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "specs/US-205.md already exists. Pass --force to overwrite.\n");

  auto forced = admin({"new-spec", "story", "--id", "US-205", "--title", "Login", "-o", "specs/US-205.md", "--force"});
  EXPECT_EQ(forced.exit_code, 1);
  EXPECT_NE(forced.err.find("specs/US-205.md"), std::string::npos) << forced.err;
  EXPECT_EQ(forced.out, "");

  // A link to an existing file counts as existing.
  write_file(cwd / "real.md", "real");
  stdfs::create_symlink(cwd / "real.md", cwd / "link.md");
  auto linked = admin({"new-spec", "epic", "--id", "EP-3", "--title", "Billing", "-o", "link.md"});
  EXPECT_EQ(linked.exit_code, 2);
  EXPECT_EQ(read_file(cwd / "real.md"), "real");
}

}  // namespace
}  // namespace kesto
