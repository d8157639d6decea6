// The record of one source folder: every earlier form read, folders inside the home written
// relative to it and read back in a copy of the home, the single record of earlier versions
// rewritten byte for byte, and records of another home's staging folder mapped to this one's.

#include "kesto/ingestion/folder_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/preingest/source_index.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

class FolderRecordTest : public ::testing::Test {
 protected:
  testing::TempDir root;
  stdfs::path home = root / "home";
  stdfs::path store = home / "data";
  testing::ScopedEnv home_env{"KESTO_HOME", home.string()};
  testing::ScopedEnv staging_env{"KESTO_STAGING_DIR", std::nullopt};

  void SetUp() override { stdfs::create_directories(store); }

  Value prose_files() {
    Value files = Value::object();
    files["decisions-1a2b3c4d/adrs/ADR-007.md"] = Value{{"doc_id", "ADR-007"}, {"sig", "h:" + std::string(40, 'a')}};
    files["decisions-1a2b3c4d/stories/Übersicht.md"] =
        Value{{"doc_id", "US-1042"}, {"sig", "h:" + std::string(40, 'b')}};
    return files;
  }
};

TEST_F(FolderRecordTest, EveryEarlierFormIsReadAndTheSameEntriesAreWrittenBack) {
  struct Case {
    std::string name;
    Axis axis;
    Value files;
    std::string doc_id_of_first;  // the id of the first entry by path
  };
  Value code_files = Value::object();
  code_files["src/export/csv_writer.cc"] = "2048:1710236400000000000";
  code_files["src/export/ä.h"] = "512:1710236400000000000";
  const std::vector<Case> cases{
      {"prose", Axis::specs, prose_files(), "ADR-007"},
      {"code", Axis::code, code_files, "src/export/csv_writer.cc"},
  };
  const stdfs::path outside = root / "work" / "checkout";
  stdfs::create_directories(outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = store / ("record-" + c.name + ".json");
    // As earlier versions wrote it: the absolute folder, under a pipeline.
    if (c.axis == Axis::code) {
      save_code_scope_manifest(file, c.files, ManifestOrigin{outside.string(), "llamaindex"});
    } else {
      save_staging_scope_manifest(file, c.files, outside.string(), "llamaindex");
    }
    const std::string written = read_file(file);
    const FolderRecord record = FolderRecord::read(c.axis, file);
    EXPECT_EQ(record.folder(), outside);
    EXPECT_EQ(record.pipeline(), "llamaindex");
    EXPECT_EQ(record.size(), 2u);
    EXPECT_EQ(record.id_of(record.entries().begin()->first), c.doc_id_of_first);
    record.save();
    EXPECT_EQ(read_file(file), written) << "a folder outside the home is written as before";
  }
}

TEST_F(FolderRecordTest, AFolderInsideTheHomeIsRecordedRelativeToItAndFoundInACopy) {
  const stdfs::path staging = home / "staging" / "billing" / "specs";
  stdfs::create_directories(staging);
  const stdfs::path file = record_file(store, "001_dev_specs", Axis::specs, staging);
  FolderRecord record(Axis::specs, file, staging);
  record.set_files(prose_files());
  record.save();
  EXPECT_EQ(json::read_file(file)["source"], "staging/billing/specs");

  const stdfs::path copy = root / "copy";
  stdfs::copy(home, copy, stdfs::copy_options::recursive);
  const testing::ScopedEnv in_copy("KESTO_HOME", copy.string());
  const stdfs::path copied_staging = copy / "staging" / "billing" / "specs";
  // The same key in the copy, so the copy finds the record under the name it looks for.
  EXPECT_EQ(record_file(copy / "data", "001_dev_specs", Axis::specs, copied_staging), copy / "data" / file.filename());
  const auto records = folder_records(copy / "data", "001_dev_specs", Axis::specs, "billing");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().folder(), copied_staging);
  EXPECT_EQ(records.front().doc_ids(), (std::set<std::string>{"ADR-007", "US-1042"}));
}

TEST_F(FolderRecordTest, TheSingleRecordOfEarlierVersionsIsRewrittenByteForByte) {
  for (const Axis axis : {Axis::specs, Axis::code}) {
    SCOPED_TRACE(axis_name(axis));
    const stdfs::path file = single_record_file(store, "001_dev_x", axis);
    Value files = Value::object();
    if (axis == Axis::code) {
      files["b.py"] = "10:20";
      files["a.py"] = "30:40";
      save_manifest(file, files);
    } else {
      files = prose_files();
      save_staging_ingest_manifest(file, files);
    }
    const std::string written = read_file(file);
    FolderRecord record = FolderRecord::read(axis, file);
    EXPECT_TRUE(record.folder().empty());
    record.save();
    EXPECT_EQ(read_file(file), written);
  }
}

TEST_F(FolderRecordTest, ARecordNamingAnotherHomesStagingFolderIsReadAsThisHomesOnce) {
  const stdfs::path other = root / "original" / "staging" / "billing" / "specs";
  const stdfs::path own = home / "staging" / "billing" / "specs";
  struct Case {
    std::string name;
    stdfs::path recorded;
    std::string key;  // the key the record file is named by
    Axis axis;
    std::string project;
    stdfs::path read_as;
  };
  const std::string other_key = preingest::source_index::source_key(other);
  const std::vector<Case> cases{
      {"another home's staging folder", other, other_key, Axis::specs, "billing", own},
      {"a file named by another key", other, "specs-00000000", Axis::specs, "billing", other},
      {"another project's staging folder", other, other_key, Axis::specs, "payroll", other},
      {"another axis", other, other_key, Axis::bugs, "billing", other},
      {"a folder that is no staging folder", root / "work" / "specs", other_key, Axis::specs, "billing",
       root / "work" / "specs"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = store / ("md_manifest_00" + std::to_string(++n) + "_dev_specs." + c.key + ".json");
    save_staging_scope_manifest(file, prose_files(), c.recorded.string());
    kesto::LogCapture logs;
    EXPECT_EQ(FolderRecord::read(c.axis, file, c.project).folder(), c.read_as);
    const bool remapped = c.read_as == own;
    EXPECT_EQ(logs.contains("of another home"), remapped);
    if (!remapped) continue;
    // Said once per record.
    kesto::LogCapture again;
    EXPECT_EQ(FolderRecord::read(c.axis, file, c.project).folder(), own);
    EXPECT_FALSE(again.contains("of another home"));
  }
}

}  // namespace
}  // namespace kesto::ingestion
