// promote-memory through the real program: staged write-back records ingested into the current
// project's axes and moved to the promoted store.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "admin/admin_home.hpp"
#include "kesto/sources/writeback.hpp"
#include "kesto/stores/lance_store.hpp"

namespace kesto {
namespace {

namespace stdfs = std::filesystem;
namespace writeback = sources::writeback;

class PromoteMemory : public testing::AdminHomeTest {
 protected:
  void SetUp() override {
    AdminHomeTest::SetUp();
    env["KESTO_PROJECT"] = "payments";
    write_registry({{"payments", "001", "2026-03-02T09:15:00Z", {"dev"}}});
  }

  // A record as the server stages it, for the project and environment of the agent's session.
  stdfs::path stage(const std::string& axis, const std::string& id, const std::string& body,
                    const std::optional<std::string>& title, const Value& metadata = Value::object(),
                    const writeback::StagedScope& scope = {"payments", "dev"}) {
    Value record = writeback::build_record(id, title, body, std::string("agent-7"), metadata);
    writeback::record_staged_scope(record, scope);
    return writeback::write_pending(store, axis, record);
  }

  // doc id -> metadata of its first chunk.
  std::map<std::string, Value> stored(const std::string& collection) {
    std::map<std::string, Value> out;
    auto s = stores::LanceStore::open_existing(store, collection);
    for (const auto& hit : s->list()) out.emplace(hit.doc_id(), hit.metadata());
    return out;
  }
};

TEST_F(PromoteMemory, NothingPendingRegistersNothing) {
  auto r = admin({"promote-memory"}, {{"KESTO_PROJECT", "ledger"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Promoted 0 pending item(s).\n");
  EXPECT_EQ(r.err.find("Registered project"), std::string::npos) << r.err;
  EXPECT_FALSE(json::parse(testing::read_file(store / "projects.json"))["projects"].contains("ledger"));
}

TEST_F(PromoteMemory, ARecordGoesIntoTheProjectItWasStagedFor) {
  write_registry(
      {{"payments", "001", "2026-03-02T09:15:00Z", {"dev"}}, {"ledger", "002", "2026-03-05T10:00:00Z", {"prd"}}});
  stage("bug_memory", "LESSON-3", "Zeitzonen: the ledger closes its day at midnight in Wien, not UTC.",
        std::string("Tagesabschluss"), Value::object(), {"ledger", "prd"});
  // Written by hand: no recorded project.
  stdfs::create_directories(writeback::pending_dir(store, "devops"));
  testing::write_file(writeback::pending_dir(store, "devops") / "WI-91.json",
                      R"({"id": "WI-91", "body": "Archive the 2025 statements before the migration."})");

  // The operator's own project is payments; the lesson still lands in ledger/prd, and the record
  // without a project waits for --project.
  auto r = admin({"promote-memory"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "promoted bug_memory/LESSON-3\nPromoted 1 pending item(s).\n");
  EXPECT_NE(r.err.find("devops/WI-91 records no project it was staged for, so it stays pending; promote it with "
                       "--project <slug> (and --env)."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(stored("002_prd_bug_memory").count("LESSON-3"));
  EXPECT_FALSE(stdfs::exists(store / "vectors.sqlite3") && stored("001_dev_bug_memory").count("LESSON-3"));
  EXPECT_EQ(writeback::iter_pending(store, "devops").size(), 1u);

  auto chosen = admin({"promote-memory", "--project", "ledger", "--env", "prd"});
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "promoted devops/WI-91\nPromoted 1 pending item(s).\n");
  EXPECT_TRUE(stored("002_prd_devops").count("WI-91"));

  // A record naming a path instead of a project is never filed.
  stage("specs", "ADR-9", "## Decision\nKeep it.", std::nullopt, Value::object(), {"../elsewhere", "dev"});
  auto hostile = admin({"promote-memory"});
  EXPECT_EQ(hostile.exit_code, 2);
  EXPECT_NE(hostile.err.find("specs/ADR-9 names a project it cannot be filed under"), std::string::npos) << hostile.err;
  EXPECT_EQ(writeback::iter_pending(store, "specs").size(), 1u);
}

TEST_F(PromoteMemory, PromotesEveryAxisInOrderIntoTheStoreAndArchives) {
  stage("bug_memory", "BUG-2291",
        "Doppelte Buchung bei Zeitzonenwechsel: Ursache war eine lokale Uhrzeit im Schlüssel.",
        std::string("Doppelte Buchung"), Value{{"title", "overridden"}, {"severity", "high"}});
  stage("bug_memory", "BUG-1005", "Export stalls when the CSV holds a BOM.", std::string("CSV export stall"));
  stage("specs", "ADR-007", "## Decision\nRound half even for every invoice line.", std::nullopt);
  auto r = admin({"promote-memory"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "promoted specs/ADR-007\n"
            "promoted bug_memory/BUG-1005\n"
            "promoted bug_memory/BUG-2291\n"
            "Promoted 3 pending item(s).\n");

  auto bugs = stored("001_dev_bug_memory");
  ASSERT_TRUE(bugs.count("BUG-2291")) << r.err;
  EXPECT_EQ(bugs["BUG-2291"]["title"], "Doppelte Buchung");
  EXPECT_EQ(bugs["BUG-2291"]["severity"], "high");
  EXPECT_EQ(bugs["BUG-2291"]["provenance_source"], "agent");
  EXPECT_EQ(bugs["BUG-2291"]["provenance_recorded_at"].get<std::string>().size(), 20u);
  EXPECT_TRUE(bugs.count("BUG-1005"));
  auto specs = stored("001_dev_specs");
  ASSERT_TRUE(specs.count("ADR-007"));
  EXPECT_EQ(specs["ADR-007"]["title"], "");

  EXPECT_TRUE(stdfs::is_empty(writeback::pending_dir(store, "bug_memory")));
  EXPECT_TRUE(stdfs::exists(writeback::promoted_dir(store, "bug_memory") / "BUG-2291.json"));
  EXPECT_TRUE(stdfs::exists(writeback::promoted_dir(store, "specs") / "ADR-007.json"));

  auto again = admin({"promote-memory"});
  EXPECT_EQ(again.out, "Promoted 0 pending item(s).\n");
}

TEST_F(PromoteMemory, OneAxisOnlyAndDefaultsOfAHandWrittenRecord) {
  stage("specs", "US-1042", "As an operator I want the nightly export.", std::string("Nightly export"));
  // Written by hand: no title, no metadata, no provenance.
  stdfs::create_directories(writeback::pending_dir(store, "devops"));
  testing::write_file(writeback::pending_dir(store, "devops") / "WI-88.json",
                      R"({"id": "WI-88", "body": "Rotate the storage keys before the audit."})");
  auto r = admin({"promote-memory", "--axis", "devops", "--project", "payments"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "promoted devops/WI-88\nPromoted 1 pending item(s).\n");
  auto devops = stored("001_dev_devops");
  ASSERT_TRUE(devops.count("WI-88"));
  EXPECT_EQ(devops["WI-88"]["title"], "");
  EXPECT_EQ(devops["WI-88"]["provenance_source"], "agent");
  EXPECT_EQ(devops["WI-88"]["provenance_recorded_at"], "");
  EXPECT_EQ(writeback::iter_pending(store, "specs").size(), 1u) << "other axes wait";
}

TEST_F(PromoteMemory, TheFirstBadRecordStopsTheRunAndStaysPending) {
  stage("specs", "ADR-001", "## Decision\nUse SQLite.", std::string("SQLite"));
  stdfs::create_directories(writeback::pending_dir(store, "bug_memory"));
  testing::write_file(writeback::pending_dir(store, "bug_memory") / "BUG-1.json", R"({"id": "BUG-1", "title": "x"})");
  stage("bug_memory", "BUG-2", "A later, valid bug.", std::string("later"));
  auto r = admin({"promote-memory"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "promoted specs/ADR-001\n");
  EXPECT_NE(r.err.find("body"), std::string::npos) << r.err;
  EXPECT_EQ(writeback::iter_pending(store, "bug_memory").size(), 2u);
  EXPECT_TRUE(stdfs::exists(writeback::promoted_dir(store, "specs") / "ADR-001.json"));

  testing::write_file(writeback::pending_dir(store, "bug_memory") / "BUG-1.json", "{ torn");
  auto unreadable = admin({"promote-memory", "--axis", "bug_memory"});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_NE(unreadable.err.find("invalid JSON"), std::string::npos) << unreadable.err;
  std::size_t pending = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(writeback::pending_dir(store, "bug_memory")))
    ++pending;
  EXPECT_EQ(pending, 2u) << "no record of the axis is promoted";
}

}  // namespace
}  // namespace kesto
