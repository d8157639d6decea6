// The manifests that each source folder of a staging collection keeps in the store directory.

#include <gtest/gtest.h>

#include "kesto/core/json.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "support/test_support.hpp"

namespace kesto::ingestion {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

Value entries_of(const std::string& rel, const std::string& doc_id) {
  Value entry = Value::object();
  entry["doc_id"] = doc_id;
  entry["sig"] = "h:0b9c2625dc21ef05f6ad4ddf47c5f203837aa32c";
  Value files = Value::object();
  files[rel] = entry;
  return files;
}

TEST(StagingScopes, EachFolderOfACollectionIsFoundWithItsRecordedFolder) {
  testing::TempDir store;
  const std::string specs = "001_dev_specs";
  EXPECT_EQ(staging_scope_manifest_name(specs, "checkout-3f9a10c2"),
            "md_manifest_001_dev_specs.checkout-3f9a10c2.json");

  save_staging_scope_manifest(store / staging_scope_manifest_name(specs, "mobile-0c41aa97"),
                              entries_of("stories/US-2001.md", "US-2001"), "/srv/specs/Mobile Ü");
  save_staging_scope_manifest(store / staging_scope_manifest_name(specs, "checkout-3f9a10c2"),
                              entries_of("stories/US-1042.md", "US-1042"), "/srv/specs/checkout");
  // Neither the single manifest of earlier versions nor another collection's folders count.
  save_staging_ingest_manifest(store / staging_manifest_name(specs), entries_of("adrs/ADR-007.md", "ADR-007"));
  save_staging_scope_manifest(store / staging_scope_manifest_name("001_dev_devops", "board-77aa01bc"),
                              entries_of("FEAT-88.md", "FEAT-88"), "/srv/board");
  save_staging_scope_manifest(store / staging_scope_manifest_name("002_dev_specs", "checkout-3f9a10c2"),
                              entries_of("stories/US-1042.md", "US-1042"), "/srv/specs/checkout");
  write_file(store / "md_manifest_001_dev_specs.broken-00000000.json", "{\"files\": {");

  const auto scopes = load_staging_scopes(store.path(), specs);
  ASSERT_EQ(scopes.size(), 3u);
  EXPECT_EQ(scopes[0].manifest_path.filename(), "md_manifest_001_dev_specs.broken-00000000.json");
  EXPECT_EQ(scopes[0].source, "") << "an unreadable manifest records no folder";
  EXPECT_TRUE(scopes[0].entries.empty());
  EXPECT_EQ(scopes[1].source, "/srv/specs/checkout");
  EXPECT_EQ(scopes[1].entries["stories/US-1042.md"]["doc_id"], "US-1042");
  EXPECT_EQ(scopes[2].source, "/srv/specs/Mobile Ü");

  // The folder is written beside the entries, in the same ASCII-only sorted form, and a
  // reader of the entries alone sees nothing new.
  const std::string text = read_file(store / staging_scope_manifest_name(specs, "mobile-0c41aa97"));
  EXPECT_NE(text.find("\"source\": \"/srv/specs/Mobile \\u00dc\",\n  \"version\": 2\n}"), std::string::npos) << text;
  EXPECT_EQ(load_staging_ingest_manifest(store / staging_scope_manifest_name(specs, "mobile-0c41aa97")),
            entries_of("stories/US-2001.md", "US-2001"));

  EXPECT_TRUE(load_staging_scopes(store / "missing", specs).empty());
}

}  // namespace
}  // namespace kesto::ingestion
