// seed-help through the real program: the bundled user guide (or another folder) in the specs
// axis of the reserved help project, once unless forced, and kesto_docs answering from it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "admin/admin_home.hpp"
#include "support/stdio_session.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

std::size_t bundled_pages() {
  std::size_t n = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(KESTO_BIN_DIR "/data/help")) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") ++n;
  }
  return n;
}

class SeedHelp : public testing::AdminHomeTest {
 protected:
  Value registry() { return json::parse(testing::read_file(store / "projects.json")); }

  void write_pages(const stdfs::path& folder) {
    write_file(folder / "install.md",
               "---\nid: HELP-INSTALL\ntitle: Installing Kesto\n---\n# Installing Kesto\n\nBuild with CMake and "
               "run `kesto-ingest` once to create the store.\n");
    write_file(folder / "reindex.md",
               "---\nid: HELP-REINDEX\ntitle: Changing the embedding model\n---\n# Changing the embedding model\n\n"
               "Run `kesto-admin reindex --force` after you change KESTO_EMBED_MODEL.\n");
    write_file(folder / "faq" / "umlaute.md",
               "---\nid: HELP-FAQ-7\ntitle: Umlaute in Dateinamen\n---\n# Umlaute in Dateinamen\n\nDateien wie "
               "Übersicht-Prüfung.md werden gelesen wie alle anderen.\n");
  }
};

TEST_F(SeedHelp, SeedsTheBundledGuideOnceUnlessForced) {
  const std::size_t pages = bundled_pages();
  ASSERT_GT(pages, 0u);
  auto first = admin({"seed-help"}, {{"KESTO_PROJECT", "payments"}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("seeded kesto-help from the bundled guide (" + std::to_string(pages) + " doc(s))\n"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(first.out, "");
  const Value projects = registry()["projects"];
  ASSERT_TRUE(projects.contains("kesto-help")) << projects.dump();
  EXPECT_EQ(projects["kesto-help"]["environments"], Value::array({"dev"}));
  EXPECT_FALSE(projects.contains("payments")) << "the other project is left alone";

  auto second = admin({"seed-help"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("kesto-help already seeded — use --force to re-ingest.\n"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("seeded kesto-help from"), std::string::npos);

  auto forced = admin({"seed-help", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(forced.err.find("seeded kesto-help from the bundled guide"), std::string::npos) << forced.err;
  EXPECT_EQ(forced.err.find("already seeded"), std::string::npos);
}

TEST_F(SeedHelp, AnotherFolderAsTypedAndItsRefusals) {
  write_pages(cwd / "guide");
  auto missing = admin({"seed-help", "--docs", "no-such-guide"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("specs source not found: no-such-guide"), std::string::npos) << missing.err;
  EXPECT_TRUE(registry()["projects"].contains("kesto-help")) << "registered before the folder was read";

  auto own = admin({"seed-help", "--docs", "./guide"});
  ASSERT_EQ(own.exit_code, 0) << own.err;
  EXPECT_NE(own.err.find("seeded kesto-help from ./guide (3 doc(s))\n"), std::string::npos) << own.err;

  auto empty_docs = admin({"seed-help", "--force", "--docs", ""});
  ASSERT_EQ(empty_docs.exit_code, 0) << empty_docs.err;
  EXPECT_NE(empty_docs.err.find("seeded kesto-help from the bundled guide"), std::string::npos) << empty_docs.err;
}

TEST_F(SeedHelp, AGuideWithoutPagesSeedsNothingAndTriesAgainNextTime) {
  use_own_data_folder(root / "bin");
  stdfs::create_directories(root / "bin/data/help");
  write_file(root / "bin/data/help/notes.json", "{\"not\": \"a page\"}");
  for (int run = 0; run < 2; ++run) {
    auto r = admin({"seed-help"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("seeded kesto-help from the bundled guide (0 doc(s))"), std::string::npos) << r.err;
  }
}

TEST_F(SeedHelp, KestoDocsAnswersFromTheSeededGuide) {
  write_pages(cwd / "guide");
  auto seeded = admin({"seed-help", "--docs", "guide"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;

  auto served = testing::serve_stdio(
      env, cwd,
      testing::stdio_session(
          "seed-help-test",
          {testing::tool_call(2, "kesto_docs", Value{{"question", "change the embedding model reindex"}, {"k", 5}})}));
  ASSERT_EQ(served.exit_code, 0) << served.err;

  auto replies = testing::replies_by_id(served.out);
  ASSERT_TRUE(replies.count(2)) << served.out << served.err;
  const Value answer = replies[2]["result"]["structuredContent"];
  ASSERT_FALSE(answer.is_null()) << served.out << served.err;
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["source"], "kesto-help (built-in user guide)");
  std::map<std::string, int> docs;
  for (const auto& hit : answer["hits"]) docs[hit["doc_id"].get<std::string>()]++;
  EXPECT_TRUE(docs.count("HELP-REINDEX")) << answer.dump();
  for (const auto& [id, n] : docs) EXPECT_TRUE(id.starts_with("HELP-")) << id;
}

}  // namespace
}  // namespace kesto
