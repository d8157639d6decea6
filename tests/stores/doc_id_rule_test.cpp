// One document-id rule for writing and deleting: whatever the store accepts it can also delete,
// so no stored document becomes undeletable (an incremental ingest deletes the old chunks of
// every changed file before it writes the new ones).

#include <gtest/gtest.h>

#include "kesto/stores/lance_store.hpp"
#include "support/test_support.hpp"

namespace kesto {
namespace {

using kesto::testing::TempDir;

constexpr const char* kCollection = "001_dev_code";

Chunk chunk_of(const std::string& doc, int index) {
  return Chunk(doc + "::chunk-000" + std::to_string(index), doc, "def handler():\n    return 42\n",
               Metadata{{"chunk_index", index}});
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A relative path of `length` characters: folders of 60 characters and a file name.
std::string long_path(std::size_t length) {
  std::string rel;
  for (char folder = 'a'; rel.size() + 61 + 20 < length; ++folder) rel += std::string(60, folder) + "/";
  return rel + std::string(length - rel.size() - 3, 'm') + ".py";
}

TEST(DocIdRule, WhatIsStoredCanBeDeleted) {
  const std::vector<std::string> ids{
      long_path(257),
      long_path(320),
      long_path(1024),
      "src/app/(group)/[id]/+page.svelte",
      "docs/päätökset/ADR-007 välimuisti.md",
      repeated("é", stores::kMaxDocIdLength),  // the longest id, in characters (twice as many bytes)
      std::string(stores::kMaxDocIdLength, 'x'),
  };
  ASSERT_EQ(ids[1].size(), 320u);
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 1);
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
  for (const auto& id : ids) {
    for (int i = 0; i < 3; ++i) {
      chunks.push_back(chunk_of(id, i));
      vectors.push_back({1});
    }
  }
  chunks.push_back(chunk_of("pkg/kept.py", 0));
  vectors.push_back({1});
  store.upsert(chunks, vectors);
  ASSERT_EQ(store.count_rows(), static_cast<std::int64_t>(ids.size() * 3 + 1));
  for (const auto& id : ids) {
    EXPECT_EQ(store.delete_docs(id), 1) << id.size();
  }
  const auto left = store.list();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].doc_id(), "pkg/kept.py");
}

TEST(DocIdRule, WhatCannotBeDeletedIsNotStored) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  const std::vector<Case> cases{
      {"", "''"},
      {std::string(stores::kMaxDocIdLength + 1, 'a'), "'" + std::string(stores::kMaxDocIdLength + 1, 'a') + "'"},
      {"US-1042::chunk-0000", "'US-1042::chunk-0000'"},
      {"notes\n.md", "'notes\\n.md'"},
      {"a\tb.py", "'a\\tb.py'"},
      {"a\x7f", "'a\\x7f'"},
      {"a\u0085", "'a\\x85'"},
      {"\xff\xfe", "(not UTF-8)"},
  };
  TempDir dir;
  stores::LanceStore store(dir.path(), kCollection, 1);
  store.upsert({chunk_of("pkg/kept.py", 0)}, {{1}});
  for (const auto& c : cases) {
    // A refused id in a batch refuses the whole batch: nothing of it is written.
    try {
      store.upsert({chunk_of("pkg/fine.py", 0), chunk_of(c.id, 0)}, {{1}, {1}});
      ADD_FAILURE() << "stored " << c.quoted;
    } catch (const ValueError& e) {
      if (c.id != "\xff\xfe") {
        EXPECT_EQ(std::string(e.what()), "invalid doc_id in upsert: " + c.quoted);
      }
    }
    try {
      store.delete_docs(c.id);
      ADD_FAILURE() << "deleted " << c.quoted;
    } catch (const ValueError& e) {
      if (c.id != "\xff\xfe") {
        EXPECT_EQ(std::string(e.what()), "invalid doc_id in delete_docs: " + c.quoted);
      }
    }
  }
  const auto left = store.list();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].doc_id(), "pkg/kept.py");
}

}  // namespace
}  // namespace kesto
