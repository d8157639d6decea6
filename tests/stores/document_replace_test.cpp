// Whole documents as the unit of the collection store: the exact look-up of a document's
// chunks through the doc_id index, the replacement of a document's chunks in one transaction
// (a reader on another connection never finds the document missing or half written), and the
// index added to files that lack it by the next writer, not by a reader.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"
#include "support/test_support.hpp"

namespace kesto::stores {
namespace {

using kesto::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr std::size_t kWidth = 8;

Vector unit(std::size_t axis) {
  Vector v(kWidth, 0.0f);
  v[axis % kWidth] = 1.0f;
  return v;
}

// The chunks of one version of a document: `count` chunks whose text names the version.
std::vector<Chunk> version_of(const std::string& doc, const std::string& version, std::size_t count) {
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < count; ++i) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%04zu", i);
    chunks.emplace_back(doc + "::chunk-" + suffix, doc,
                        version + " — Exportdienst schreibt die CSV-Datei, Teil " + std::to_string(i),
                        Metadata{{"chunk_index", i}, {"title", "Nightly export"}, {"version", version}});
  }
  return chunks;
}

std::vector<Vector> vectors_for(const std::vector<Chunk>& chunks) {
  std::vector<Vector> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) out.push_back(unit(i));
  return out;
}

std::vector<std::string> chunk_ids(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.chunk_id());
  return out;
}

// Runs SQL on the store's database file through a connection of its own.
void exec_raw(const stdfs::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / vectordb::kDatabaseFileName).c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

bool has_index(const stdfs::path& dir, const std::string& name) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((dir / vectordb::kDatabaseFileName).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found;
}

TEST(DocumentChunks, AreWhatTheFilteredListingGives) {
  TempDir dir;
  LanceStore store(dir.path(), "001_dev_specs", LanceStore::Dimension{kWidth});
  auto a = version_of("US-1042", "v1", 3);
  auto b = version_of("ADR-007", "v1", 2);
  auto c = version_of("docs/Überblick.md", "v1", 1);
  for (const auto* chunks : {&a, &b, &c}) store.upsert(*chunks, vectors_for(*chunks));
  for (const std::string id : {"US-1042", "ADR-007", "docs/Überblick.md", "US-104", "us-1042", "BUG-2291"}) {
    SCOPED_TRACE(id);
    auto listed = store.list(ListOptions{Metadata{{"doc_id", id}}, std::nullopt});
    auto looked_up = store.document_chunks(id);
    EXPECT_EQ(chunk_ids(looked_up), chunk_ids(listed));
    for (std::size_t i = 0; i < looked_up.size(); ++i) {
      EXPECT_EQ(looked_up[i].text(), listed[i].text());
      EXPECT_EQ(looked_up[i].metadata(), listed[i].metadata());
    }
  }
  EXPECT_EQ(store.document_chunks("US-1042").size(), 3u);
  EXPECT_TRUE(LanceStore::open_existing(dir.path() / "none", "001_dev_specs")->document_chunks("US-1042").empty());
}

TEST(ReplaceDocs, DropsChunksTheNewVersionNoLongerHasAndLeavesOtherDocuments) {
  TempDir dir;
  LanceStore store(dir.path(), "001_dev_specs", LanceStore::Dimension{kWidth});
  auto old_version = version_of("US-1042", "v1", 5);
  auto neighbour = version_of("US-1043", "v1", 2);
  store.upsert(old_version, vectors_for(old_version));
  store.upsert(neighbour, vectors_for(neighbour));

  auto new_version = version_of("US-1042", "v2", 2);
  EXPECT_EQ(store.replace_docs({"US-1042"}, new_version, vectors_for(new_version)), 5);
  auto hits = store.document_chunks("US-1042");
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) EXPECT_EQ(hit.metadata()["version"], "v2");
  EXPECT_EQ(store.document_chunks("US-1043").size(), 2u);
  // The full-text index follows the replacement.
  auto found = store.hybrid_search(unit(0), "Exportdienst", SearchOptions{10});
  EXPECT_EQ(found.size(), 4u);

  // A document replaced by nothing is gone; a bad id or width changes nothing.
  EXPECT_EQ(store.replace_docs({"US-1043"}, {}, {}), 2);
  EXPECT_TRUE(store.document_chunks("US-1043").empty());
  EXPECT_THROW(store.replace_docs({"US-1042::chunk-0001"}, {}, {}), ValueError);
  auto wide = version_of("US-1042", "v3", 1);
  EXPECT_THROW(store.replace_docs({"US-1042"}, wide, {Vector(kWidth + 1, 1.0f)}), ValueError);
  EXPECT_THROW(store.replace_docs({"US-1042"}, wide, {}), ValueError);
  EXPECT_EQ(store.document_chunks("US-1042").size(), 2u);
}

// A reader on its own store object (as the server holds) looks the document up while a writer
// replaces it again and again, each version split over several batches; every look-up must
// find one whole version.
TEST(ReplaceDocs, AConcurrentReaderAlwaysSeesOneWholeVersion) {
  TempDir dir;
  auto make_pipeline = [&](std::shared_ptr<LanceStore> store) {
    pipelines::PipelineOptions options;
    options.ingest_batch_chunks = 3;
    options.query_cache_ttl = 0;
    options.chunker = [](const Document& document, std::int64_t, std::int64_t) {
      const std::size_t count = document.metadata()["chunks"].get<std::size_t>();
      return version_of(document.id(), document.text(), count);
    };
    struct Embedder : kesto::Embedder {
      std::size_t dimension() override { return kWidth; }
      std::vector<Vector> embed(const std::vector<std::string>& texts) override {
        std::vector<Vector> out;
        for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(unit(i));
        return out;
      }
    };
    return std::make_shared<pipelines::DefaultPipeline>(std::make_shared<Embedder>(), std::move(store), options);
  };
  auto writer = make_pipeline(std::make_shared<LanceStore>(dir.path(), "001_dev_specs", LanceStore::Dimension{kWidth}));
  auto documents = [](const std::string& version, std::size_t chunks) {
    return std::vector<Document>{Document("ADR-007", "v-other", Metadata{{"chunks", 2}}),
                                 Document("US-1042", version, Metadata{{"chunks", chunks}}),
                                 Document("BUG-2291", "v-other", Metadata{{"chunks", 4}})};
  };
  auto source = [](std::vector<Document> docs) {
    auto next = std::make_shared<std::size_t>(0);
    return DocumentSource([docs = std::move(docs), next]() -> std::optional<Document> {
      if (*next >= docs.size()) return std::nullopt;
      return docs[(*next)++];
    });
  };
  writer->ingest(source(documents("v0", 7)));

  auto reader = make_pipeline(LanceStore::open_existing(dir.path(), "001_dev_specs"));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> missing{0};
  std::atomic<int> mixed{0};
  std::thread looker([&] {
    while (!done.load()) {
      auto found = reader->get("US-1042");
      ++reads;
      if (!found) {
        ++missing;
        continue;
      }
      // The chunks of one version all carry its name; a count that does not fit means a mix.
      const std::string text = found->hits().front().text();
      const std::string version = text.substr(0, text.find(' '));
      const std::size_t expected = version == "v0" || version == "v2" ? 7 : 5;
      std::size_t parts = 0;
      for (std::size_t at = text.find(version + " "); at != std::string::npos; at = text.find(version + " ", at + 1)) {
        ++parts;
      }
      if (parts != expected || text.find("Teil " + std::to_string(expected - 1)) == std::string::npos) ++mixed;
    }
  });
  for (int round = 1; round <= 60; ++round) {
    const std::string version = "v" + std::to_string(round % 4);
    writer->ingest_replacing(source(documents(version, version == "v0" || version == "v2" ? 7 : 5)));
  }
  // Let the reader look at the last version too.
  while (reads.load() < 200) std::this_thread::yield();
  done = true;
  looker.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  auto last = writer->get("US-1042");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->hits().front().text().substr(0, 3), "v0 ");
  EXPECT_EQ(LanceStore::open_existing(dir.path(), "001_dev_specs")->document_chunks("US-1042").size(), 7u);
}

TEST(DocIdIndex, AWriterAddsItToAnOldFileAndAReaderWorksWithout) {
  TempDir dir;
  {
    LanceStore store(dir.path(), "001_dev_specs", LanceStore::Dimension{kWidth});
    auto chunks = version_of("US-1042", "v1", 3);
    store.upsert(chunks, vectors_for(chunks));
  }
  const std::string index = "001_dev_specs_chunks__doc_id";
  ASSERT_TRUE(has_index(dir.path(), index));
  exec_raw(dir.path(), "DROP INDEX \"" + index + "\"");

  // A reader leaves the file as it is and still finds the document.
  {
    auto reader = LanceStore::open_existing(dir.path(), "001_dev_specs");
    EXPECT_EQ(reader->document_chunks("US-1042").size(), 3u);
  }
  EXPECT_FALSE(has_index(dir.path(), index));

  // The next writer's open adds it.
  {
    LanceStore writer(dir.path(), "001_dev_specs", LanceStore::Dimension{kWidth});
    EXPECT_EQ(writer.document_chunks("US-1042").size(), 3u);
  }
  EXPECT_TRUE(has_index(dir.path(), index));
}

}  // namespace
}  // namespace kesto::stores
