// list-projects, rename-project and show-collection-names through the real program.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/admin_home.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;

class RegistryCommands : public testing::AdminHomeTest {};

TEST_F(RegistryCommands, EmptyStoreGivesTheTwoHintLines) {
  const std::string hint = "No projects registered at " + (store / "projects.json").string() +
                           ".\nRun `kesto-ingest specs --project <slug>` to register one.\n";
  auto missing = admin({"list-projects"});
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_EQ(missing.out, hint);
  EXPECT_FALSE(stdfs::exists(store / "projects.json"));

  write_registry({});
  auto empty = admin({"list-projects"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, hint);
}

TEST_F(RegistryCommands, ListTableInSlugOrderPaddedByCodePoints) {
  // The em dash of an empty environment list counts as one column.
  write_registry({
      {"zahlungsverkehr", "001", "2026-01-12T08:30:00Z", {"dev", "prd"}},
      {"billing", "003", "2026-02-01T17:05:09Z", {}},
      {"atlas", "002", "", {"dev", "col", "pre", "prd", "sprint-42", "hotfix"}},
  });
  auto r = admin({"list-projects"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string expected = "ID    SLUG                             ENVIRONMENTS             CREATED\n" +
                               std::string(80, '-') + "\n" +
                               "002   atlas                            dev,col,pre,prd,sprint-42,hotfix \n"
                               "003   billing                          —                        2026-02-01T17:05:09Z\n"
                               "001   zahlungsverkehr                  dev,prd                  2026-01-12T08:30:00Z\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')).size(), 71u);
}

TEST_F(RegistryCommands, RenameKeepsIdCreatedAndCollections) {
  write_registry({{"payments", "004", "2026-03-02T09:15:00Z", {"prd", "dev"}},
                  {"ledger", "001", "2025-11-30T23:59:59Z", {"dev"}}});
  auto before = admin({"show-collection-names", "payments", "--env", "prd"});
  ASSERT_EQ(before.exit_code, 0) << before.err;

  auto r = admin({"rename-project", "payments", "zahlungen"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed 'payments' → 'zahlungen' (id=004, storage prefix unchanged).\n");

  const Value file = json::parse(read_file(store / "projects.json"));
  EXPECT_FALSE(file["projects"].contains("payments"));
  EXPECT_EQ(file["projects"]["zahlungen"]["id"], "004");
  EXPECT_EQ(file["projects"]["zahlungen"]["created"], "2026-03-02T09:15:00Z");
  EXPECT_EQ(file["projects"]["zahlungen"]["environments"], Value::array({"prd", "dev"}));

  auto list = admin({"list-projects"});
  EXPECT_NE(list.out.find("001   ledger"), std::string::npos) << list.out;
  EXPECT_LT(list.out.find("ledger"), list.out.find("zahlungen"));
  EXPECT_NE(list.out.find("004   zahlungen                        prd,dev                  2026-03-02T09:15:00Z\n"),
            std::string::npos)
      << list.out;

  auto after = admin({"show-collection-names", "zahlungen", "--env", "prd"});
  ASSERT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.out.substr(after.out.find("environment:")), before.out.substr(before.out.find("environment:")));
}

TEST_F(RegistryCommands, RenameRefusalsLeaveTheFileUntouched) {
  write_registry(
      {{"payments", "004", "2026-03-02T09:15:00Z", {"dev"}}, {"ledger", "001", "2025-11-30T23:59:59Z", {"dev"}}});
  const std::string original = read_file(store / "projects.json");
  struct Case {
    std::string old_slug, new_slug, message;
  };
  const std::vector<Case> cases = {
      {"unknown", "ledger", "Project 'unknown' not registered.\n"},
      {"payments", "ledger", "Project 'ledger' already exists.\n"},
      {"payments", "payments", "Project 'payments' already exists.\n"},
  };
  for (const auto& c : cases) {
    auto r = admin({"rename-project", c.old_slug, c.new_slug});
    EXPECT_EQ(r.exit_code, 2) << c.old_slug;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(store / "projects.json"), original);
  }
}

TEST_F(RegistryCommands, DamagedRegistryEndsWithOne) {
  stdfs::create_directories(store);
  testing::write_file(store / "projects.json", R"({"projects": {}, "version": 2})");
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"list-projects"}, {"rename-project", "a", "b"}, {"show-collection-names", "a"}}) {
    auto r = admin(argv);
    EXPECT_EQ(r.exit_code, 1) << argv[0];
    EXPECT_NE(r.err.find("projects.json version mismatch: expected 1, got 2"), std::string::npos) << r.err;
  }
}

TEST_F(RegistryCommands, ShowCollectionNames) {
  write_registry({{"payments", "001", "2026-03-02T09:15:00Z", {"dev"}}});
  auto dev = admin({"show-collection-names", "payments"});
  ASSERT_EQ(dev.exit_code, 0) << dev.err;
  EXPECT_EQ(dev.out,
            "project:        payments (id=001)\n"
            "environment:    dev\n"
            "specs:          001_dev_specs\n"
            "bug_memory:     001_dev_bug_memory\n");

  auto prd = admin({"show-collection-names", "payments", "--env", "prd"});
  ASSERT_EQ(prd.exit_code, 0);
  EXPECT_EQ(prd.out,
            "project:        payments (id=001)\n"
            "environment:    prd\n"
            "specs:          001_prd_specs\n"
            "bug_memory:     001_prd_bug_memory\n");

  // The settings name the environment and the collection fields.
  auto configured = admin({"show-collection-names", "payments"},
                          {{"KESTO_ENVIRONMENT", "col"}, {"KESTO_BUGS_COLLECTION", "incidents"}});
  ASSERT_EQ(configured.exit_code, 0) << configured.err;
  EXPECT_NE(configured.out.find("environment:    col\n"), std::string::npos);
  EXPECT_NE(configured.out.find("bug_memory:     001_col_incidents\n"), std::string::npos) << configured.out;

  // A custom environment passes the check.
  auto custom = admin({"show-collection-names", "payments", "--env", "sprint-42"});
  EXPECT_EQ(custom.exit_code, 0) << custom.err;
  EXPECT_NE(custom.out.find("001_sprint-42_specs"), std::string::npos) << custom.out;

  auto unknown = admin({"show-collection-names", "ledger"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Project 'ledger' not registered. Run `kesto-ingest` first.\n");
}

}  // namespace
}  // namespace kesto
