#include "kesto/snapshots/zone_payload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/snapshots/dir_archive.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "kesto/system/factory.hpp"
#include "snapshots/zone_fixture.hpp"
#include "support/test_support.hpp"

namespace kesto::snapshots {
namespace {

namespace stdfs = std::filesystem;
using testing::gunzip;
using testing::gzip;
using testing::TestRow;
using ZonePayload = testing::ZoneStoreTest;

TEST_F(ZonePayload, VectorPayloadIsAsciiJsonLinesInExportOrder) {
  write_rows("specs", testing::specs_rows());
  const std::string raw = build_zone_payload(settings, "specs");
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  EXPECT_EQ(raw[3] & 0x08, 0) << "no file name in the gzip header";
  EXPECT_EQ(gunzip(raw),
            "{\"id\": \"US-1042::chunk-0\", \"e\": [0.5, -0.25, 1.0], \"d\": \"As a field engineer I want offline "
            "sync so that inspections survive the tunnel.\", \"m\": {\"title\": \"Offline sync\", \"lifecycle\": "
            "\"implemented\", \"doc_id\": \"US-1042\"}}\n"
            "{\"id\": \"ADR-007::chunk-0\", \"e\": [0.10000000149011612, 1.0000000116860974e-07, -0.0], \"d\": "
            "\"D\\u00e9cision : la file d'attente \\u00ab outbox \\u00bb garde l'ordre \\u2014 \\u9806\\u5e8f "
            "pr\\u00e9serv\\u00e9 \\ud83d\\ude80\", \"m\": {\"title\": \"Outbox ordering\", \"related\": "
            "[\"US-1042\", \"BUG-2291\"], \"doc_id\": \"ADR-007\"}}\n");
}

TEST_F(ZonePayload, VectorPayloadRoundTripsIntoAnotherStore) {
  write_rows("specs", testing::specs_rows());
  const std::string raw = build_zone_payload(settings, "specs");
  stdfs::remove_all(store / "vectors.sqlite3");
  ASSERT_TRUE(rows_of("specs").empty());
  apply_zone_payload(settings, "specs", raw);
  EXPECT_EQ(rows_of("specs"), testing::specs_rows());
}

TEST_F(ZonePayload, LoadingLeavesExactlyThePayloadsRows) {
  write_rows("devops", {testing::specs_rows()[0]});
  const std::string raw = build_zone_payload(settings, "devops");
  write_rows("devops", {{"BUG-2291::chunk-0",
                         {1.0f, 0.0f, 0.0f},
                         "Crash when the tunnel drops the link",
                         Metadata{{"doc_id", "BUG-2291"}}}});
  ASSERT_EQ(rows_of("devops").size(), 2u);
  apply_zone_payload(settings, "devops", raw);
  EXPECT_EQ(rows_of("devops"), std::vector<TestRow>{testing::specs_rows()[0]});
}

TEST_F(ZonePayload, CollectionWithoutTableDumpsEmptyAndIsNotCreated) {
  const std::string raw = build_zone_payload(settings, "code");
  EXPECT_EQ(raw.size(), 20u);
  EXPECT_EQ(gunzip(raw), "");
  EXPECT_FALSE(has_table("001_dev_code"));
  // Loading the empty payload clears nothing into existence either.
  apply_zone_payload(settings, "code", raw);
  EXPECT_FALSE(has_table("001_dev_code"));
  zone_vector_store(settings, "code")->clear_zone();
  EXPECT_FALSE(has_table("001_dev_code"));
}

TEST_F(ZonePayload, EmptyPayloadClearsACollection) {
  write_rows("specs", testing::specs_rows());
  apply_zone_payload(settings, "specs", build_zone_payload(settings, "code"));
  EXPECT_TRUE(rows_of("specs").empty());
}

TEST_F(ZonePayload, NonFiniteNumbersAndLastLineWithoutNewlineAreRead) {
  apply_zone_payload(settings, "specs",
                     gzip("{\"id\": \"a\", \"e\": [NaN, Infinity, -Infinity], \"d\": \"x\", \"m\": {\"doc_id\": \"A\", "
                          "\"score\": 2.5, \"rank\": 3}}"));
  auto rows = rows_of("specs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::isnan(rows[0].vector[0]));
  EXPECT_TRUE(std::isinf(rows[0].vector[1]) && rows[0].vector[1] > 0);
  EXPECT_TRUE(std::isinf(rows[0].vector[2]) && rows[0].vector[2] < 0);
  EXPECT_TRUE(rows[0].meta["rank"].is_number_integer());
  EXPECT_TRUE(rows[0].meta["score"].is_number_float());
  EXPECT_NE(gunzip(build_zone_payload(settings, "specs")).find("[NaN, Infinity, -Infinity]"), std::string::npos);
}

TEST_F(ZonePayload, UnusablePayloadLeavesTheCollectionUntouched) {
  write_rows("specs", testing::specs_rows());
  const std::string good = "{\"id\": \"n1\", \"e\": [1.0, 0.0, 0.0], \"d\": \"t\", \"m\": {\"doc_id\": \"N\"}}\n";
  struct Case {
    const char* name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"not gzip", "{\"id\": \"n1\"}\n"},
      {"no bytes", ""},
      {"one byte", "\x1f"},
      {"gzip followed by bytes that are not", gzip(good) + "not gzip"},
      {"truncated gzip", gzip(good + good).substr(0, 25)},
      {"third line not JSON", gzip(good + good + "{\"id\": \"n3\", \"e\": [1.0,\n")},
      {"record without its text", gzip(good + "{\"id\": \"n2\", \"e\": [1.0, 0.0, 0.0], \"m\": {}}\n")},
      {"line that is no object", gzip(good + "[1, 2]\n")},
      {"metadata that is no map", gzip("{\"id\": \"n1\", \"e\": [1.0, 0.0, 0.0], \"d\": \"t\", \"m\": [1]}\n")},
      {"rows of different widths", gzip(good + "{\"id\": \"n2\", \"e\": [1.0], \"d\": \"t\", \"m\": {}}\n")},
      {"width other than the table's", gzip("{\"id\": \"n1\", \"e\": [1.0, 0.0], \"d\": \"t\", \"m\": {}}\n")},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(apply_zone_payload(settings, "specs", c.raw), Error) << c.name;
    EXPECT_EQ(rows_of("specs"), testing::specs_rows()) << c.name;
    kesto::testing::write_file(data / "payload.jsonl.gz", c.raw);
    EXPECT_THROW(apply_zone_payload_file(settings, "specs", data / "payload.jsonl.gz"), Error) << c.name;
    EXPECT_EQ(rows_of("specs"), testing::specs_rows()) << c.name;
  }
}

// A payload read from its file in pieces gives the rows it gives from memory, whatever piece
// boundary a line or a member falls on.
TEST_F(ZonePayload, VectorPayloadFromAFileGivesTheSameRows) {
  std::vector<TestRow> rows;
  std::string first_half;
  std::string second_half;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "US-" + std::to_string(1000 + i);
    rows.push_back({id + "::chunk-0",
                    {static_cast<float>(i) / 3000.0f, 0.5f, -1.0f},
                    "Offline sync keeps the outbox order \u2014 \u9806\u5e8f " + std::string(400, 'a' + (i % 26)),
                    Metadata{{"doc_id", id}, {"lifecycle", "implemented"}}});
  }
  write_rows("specs", rows);
  const std::string payload = build_zone_payload(settings, "specs");
  ASSERT_GT(gunzip(payload).size(), 1024u * 1024u) << "lines cross the reader's pieces";
  const std::vector<TestRow> exported = rows_of("specs");

  write_rows("specs", testing::specs_rows());
  kesto::testing::write_file(data / "payload.jsonl.gz", payload);
  apply_zone_payload_file(settings, "specs", data / "payload.jsonl.gz");
  EXPECT_EQ(rows_of("specs"), exported);

  // Two members, the second line's cut inside the first: read as one stream.
  const std::string text = gunzip(payload);
  const std::size_t cut = text.size() / 2 + 7;
  kesto::testing::write_file(data / "two-members.jsonl.gz", gzip(text.substr(0, cut)) + gzip(text.substr(cut)));
  write_rows("specs", testing::specs_rows());
  apply_zone_payload_file(settings, "specs", data / "two-members.jsonl.gz");
  EXPECT_EQ(rows_of("specs"), exported);
}

// The rows go out and the payload's rows come in as one change: a write that fails halfway
// (here a full disk, played by a trigger) leaves the collection as it was, never emptied.
TEST_F(ZonePayload, LoadThatFailsHalfwayKeepsTheOldRows) {
  write_rows("specs", testing::specs_rows());
  {
    sqlite::Connection db(store / stores::vectordb::kDatabaseFileName, sqlite::OpenOptions{});
    db.exec(
        "CREATE TRIGGER full_disk BEFORE INSERT ON \"001_dev_specs_chunks\" WHEN NEW.id = 'BUG-2291::chunk-0' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  const std::string payload = gzip(
      "{\"id\": \"US-1042::chunk-0\", \"e\": [1.0, 0.0, 0.0], \"d\": \"Offline sync v2\", \"m\": {\"doc_id\": "
      "\"US-1042\"}}\n"
      "{\"id\": \"BUG-2291::chunk-0\", \"e\": [0.0, 1.0, 0.0], \"d\": \"Crash when the tunnel drops the link\", "
      "\"m\": {\"doc_id\": \"BUG-2291\"}}\n");
  EXPECT_THROW(apply_zone_payload(settings, "specs", payload), Error);
  EXPECT_EQ(rows_of("specs"), testing::specs_rows());
}

TEST_F(ZonePayload, BugsZoneIsTheBugMemoryCollection) {
  EXPECT_EQ(zone_collection_name(settings, "bugs"), "001_dev_bug_memory");
  write_rows("bugs", {{"BUG-2291::chunk-0", {1.0f, 0.0f}, "Crash on resume", Metadata{{"doc_id", "BUG-2291"}}}});
  EXPECT_TRUE(has_table("001_dev_bug_memory"));
  EXPECT_EQ(gunzip(dump_vector(settings, "bugs")).find("BUG-2291::chunk-0"), 8u);
  EXPECT_THROW(build_zone_payload(settings, "wiki"), KeyError);
}

TEST_F(ZonePayload, UnregisteredProjectUsesItsEphemeralIdWithoutRegistering) {
  const std::string before = kesto::testing::read_file(store / "projects.json");
  const Settings other = settings_for("harbor-ops");
  LogCapture capture(LogLevel::warning);
  EXPECT_EQ(zone_project_id(other), system::ephemeral_id("harbor-ops"));
  EXPECT_TRUE(capture.contains("not registered yet"));
  EXPECT_EQ(zone_collection_name(other, "specs"), system::ephemeral_id("harbor-ops") + "_dev_specs");
  EXPECT_EQ(kesto::testing::read_file(store / "projects.json"), before);

  const Settings fresh = [&] {
    SettingsSources sources;
    sources.values = {{"persist_dir", Value((data / "empty").string())}, {"project", Value("atlas")}};
    sources.env_files = std::vector<stdfs::path>{};
    return Settings::build(sources);
  }();
  EXPECT_EQ(zone_project_id(fresh), system::ephemeral_id("atlas"));
  EXPECT_FALSE(stdfs::exists(data / "empty" / "projects.json"));
}

TEST_F(ZonePayload, MetaIsTheRegistryFilesBytes) {
  const std::string registry = kesto::testing::read_file(store / "projects.json");
  EXPECT_EQ(build_zone_payload(settings, "meta"), registry);

  SettingsSources sources;
  sources.values = {{"persist_dir", Value((data / "new" / "store").string())}, {"project", Value("atlas")}};
  sources.env_files = std::vector<stdfs::path>{};
  const Settings fresh = Settings::build(sources);
  EXPECT_EQ(build_zone_payload(fresh, "meta"), "");
  apply_zone_payload(fresh, "meta", registry);
  EXPECT_EQ(kesto::testing::read_file(data / "new" / "store" / "projects.json"), registry);
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(data / "new" / "store")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"projects.json"}) << "no temporary file left behind";
  // The restored registry decides the id of the zones restored after it.
  EXPECT_EQ(zone_project_id(fresh), "001");
}

TEST_F(ZonePayload, MetaIsReplacedThroughANewFileNotInPlace) {
  const stdfs::path file = store / "projects.json";
  const std::string original = kesto::testing::read_file(file);
  // A hard link stands for a reader holding the old file open: an in-place write would change
  // what it sees.
  stdfs::create_hard_link(file, data / "reader-view");
  apply_zone_payload(settings, "meta", "{\"version\": 1, \"projects\": {}}");
  EXPECT_EQ(kesto::testing::read_file(file), "{\"version\": 1, \"projects\": {}}");
  EXPECT_EQ(kesto::testing::read_file(data / "reader-view"), original);
}

TEST_F(ZonePayload, GraphZoneIsTheProjectsOwnFolder) {
  const stdfs::path graph = zone_graph_dir(settings);
  EXPECT_EQ(graph, store / "graph" / "001");
  EXPECT_EQ(build_zone_payload(settings, "graph"), "") << "no folder, no payload";
  stdfs::create_directories(graph);
  const std::string empty = build_zone_payload(settings, "graph");
  EXPECT_FALSE(empty.empty());

  kesto::testing::write_file(graph / "graph.db", "graph of atlas");
  kesto::testing::write_file(store / "graph" / "002" / "graph.db", "graph of another project");
  const std::string raw = build_zone_payload(settings, "graph");
  kesto::testing::write_file(graph / "graph.db-wal", "written after the backup");
  apply_zone_payload(settings, "graph", raw);
  EXPECT_EQ(kesto::testing::read_file(graph / "graph.db"), "graph of atlas");
  EXPECT_FALSE(stdfs::exists(graph / "graph.db-wal"));
  EXPECT_EQ(kesto::testing::read_file(store / "graph" / "002" / "graph.db"), "graph of another project");

  apply_zone_payload(settings, "graph", empty);
  EXPECT_TRUE(stdfs::is_directory(graph));
  EXPECT_TRUE(stdfs::is_empty(graph));
}

// A graph snapshot replaces the local graph only when what it holds is a sound graph folder of
// a bounded size: random bytes behind an SQLite header, or an archive that expands past the
// bound, are refused and the local graph stays as it was.
TEST_F(ZonePayload, AGraphSnapshotIsCheckedBeforeItReplacesTheLocalGraph) {
  const stdfs::path graph = zone_graph_dir(settings);
  stdfs::create_directories(graph);
  const auto make_db = [](const stdfs::path& path) {
    sqlite::Connection db(path, sqlite::OpenOptions{.mode = sqlite::OpenMode::create});
    db.exec("CREATE TABLE nodes(id TEXT PRIMARY KEY, label TEXT); INSERT INTO nodes VALUES('US-1043', 'Zählung');");
  };
  // The payload of a folder as the test lays it out, made by the server's own dump.
  const auto payload_of = [&](const std::function<void(const stdfs::path&)>& lay_out) {
    stdfs::remove_all(graph);
    stdfs::create_directories(graph);
    lay_out(graph);
    return build_zone_payload(settings, "graph");
  };
  const std::string sound = payload_of([&](const stdfs::path& dir) { make_db(dir / "graph.db"); });
  const std::string forged = payload_of([](const stdfs::path& dir) {
    std::string bytes("SQLite format 3\0", 16);
    for (int n = 0; n < 8192; ++n) bytes.push_back(static_cast<char>((n * 7919) % 251));
    kesto::testing::write_file(dir / "graph.db", bytes);
  });
  const std::string bomb = payload_of(
      [](const stdfs::path& dir) { kesto::testing::write_file(dir / "graph.db-wal", std::string(3 << 20, '\0')); });
  EXPECT_LT(bomb.size(), 64u * 1024);

  apply_zone_payload(settings, "graph", sound);
  const std::string local = kesto::testing::read_file(graph / "graph.db");
  kesto::testing::ScopedEnv cap("KESTO_RESTORE_MAX_GRAPH_BYTES", std::to_string(1 << 20));
  struct Case {
    const char* name;
    const std::string& raw;
    const char* says;
  } cases[] = {
      {"random bytes behind an SQLite header", forged, "no sound SQLite database"},
      {"an archive that expands past the bound", bomb, "expands past 1048576 bytes"},
  };
  for (const Case& c : cases) {
    kesto::testing::write_file(data / "graph.tar.gz", c.raw);
    for (bool from_file : {false, true}) {
      try {
        from_file ? apply_zone_payload_file(settings, "graph", data / "graph.tar.gz")
                  : apply_zone_payload(settings, "graph", c.raw);
        ADD_FAILURE() << c.name << " was applied";
      } catch (const ArchiveError& refused) {
        EXPECT_NE(std::string(refused.what()).find(c.says), std::string::npos) << refused.what();
      }
      EXPECT_EQ(kesto::testing::read_file(graph / "graph.db"), local) << c.name;
      EXPECT_FALSE(stdfs::exists(graph / "graph.db-wal")) << c.name;
    }
  }
  // A sound graph within the bound is still restored.
  apply_zone_payload(settings, "graph", sound);
  sqlite::Connection restored(graph / "graph.db", sqlite::OpenOptions{.mode = sqlite::OpenMode::read_only});
  sqlite::Statement label(restored, "SELECT label FROM nodes WHERE id = 'US-1043'");
  ASSERT_TRUE(label.step());
  EXPECT_EQ(label.text(0), "Zählung");
}

// One line longer than any row could be is refused as it is read, before it is held whole.
TEST_F(ZonePayload, AVectorPayloadLineOverTheCapIsRefused) {
  write_rows("specs", testing::specs_rows());
  const std::string line = "{\"id\": \"n1\", \"e\": [1.0, 0.0, 0.0], \"d\": \"" +
                           std::string(MAX_VECTOR_LINE_BYTES, 'x') + "\", \"m\": {}}\n";
  const std::string raw = gzip(line);
  try {
    apply_zone_payload(settings, "specs", raw);
    ADD_FAILURE() << "the line was read";
  } catch (const ValueError& refused) {
    EXPECT_NE(std::string(refused.what()).find("line 1 is longer than"), std::string::npos) << refused.what();
  }
  EXPECT_EQ(rows_of("specs"), testing::specs_rows());
}

}  // namespace
}  // namespace kesto::snapshots
