#pragma once

// Runs here on our own SQLite vector engine (vector_engine.hpp), not on a Lance dataset.
// The vector store of one collection: its chunks, with their embeddings and metadata, in the
// table "<collection>_chunks" of the vector table engine in the store directory, with a
// full-text index on the chunk text. It answers vector, hybrid and filtered queries, lists,
// deletes documents, and moves the collection's whole content out and back in as a zone
// bundle.
//
// Table columns: id (the chunk id, one row per id), doc_id, text, vector (float32, the width
// fixed when the table is created), metadata (the chunk's metadata as JSON text: members in
// the map's order, ", " and ": " separators, non-ASCII as \u escapes, not-a-number and the
// infinities as NaN, Infinity and -Infinity, which every reader here takes back).
//
// Scores: a vector hit scores 1 - cosine distance, that is the cosine similarity of query and
// chunk (1 for the same direction); a hybrid hit scores its reciprocal-rank fusion relevance.
//
// Filters (`where`) are applied here, after the engine query, over each hit's metadata with
// "doc_id" and "id" set to the hit's document and chunk ids; a query with a filter fetches
// max(4 * k, 20) rows and keeps those that pass, so a selective filter may give fewer than k.
//
// Thread safety: every operation may be called from any thread. Reads run in parallel, each on
// a read-only connection of its own; one store object serialises its writes on its own
// re-entrant lock. Two store objects over one table, in one process or several, see each
// other's committed writes at once and are coordinated by the engine.
//
// Log messages go to the logger "kesto.stores.lance_store".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kesto/core/protocols.hpp"
#include "kesto/stores/vector_engine.hpp"

namespace kesto::stores {

// The longest document id the store writes and deletes, in characters: room for any path the
// file system can name (PATH_MAX), so every file a loader reads can be stored and removed.
inline constexpr std::size_t kMaxDocIdLength = 4096;

// The one rule for the document ids the store writes (upsert) and deletes (delete_docs), so
// that whatever is stored can be deleted again: 1 to kMaxDocIdLength characters of valid UTF-8,
// no control character (C0, DEL or C1), and not shaped like a chunk id ("<doc>::chunk-<digits>",
// which as a document id would delete nothing). Thread safe.
bool is_acceptable_doc_id(std::string_view id);

// The metadata map of a stored row's metadata text; none, an empty text or JSON null is the
// empty map. Throws TypeError for any other non-object.
Metadata parse_stored_metadata(const std::optional<std::string>& stored);

class LanceStore : public VectorStore,
                   public SupportsHybridSearch,
                   public SupportsZoneSnapshot,
                   public SupportsListing,
                   public SupportsDocumentDeletion,
                   public SupportsStoredCollection,
                   public SupportsDocumentReplace,
                   public SupportsDocumentLookup {
 public:
  static constexpr const char* kTableSuffix = "chunks";
  // Document ids per delete request of delete_docs.
  static constexpr std::size_t kDeleteBatch = 200;

  // The vector width of a new table: a number, or a function asked each time a table must be
  // created (and never when the table exists). A width below 1 is refused when a table is
  // created.
  class Dimension {
   public:
    Dimension(std::size_t fixed) : fixed_(fixed) {}
    Dimension(int fixed) : fixed_(fixed < 0 ? 0 : static_cast<std::size_t>(fixed)) {}
    Dimension(std::function<std::size_t()> function) : function_(std::move(function)) {}
    template <typename F>
    requires std::is_invocable_r_v<std::size_t, F&> Dimension(F function) : function_(std::move(function)) {}

    // The width: the number, or the function's result (whatever it throws propagates).
    std::size_t resolve() const { return function_ ? function_() : fixed_; }

   private:
    std::size_t fixed_ = 0;
    std::function<std::size_t()> function_;
  };

  // Opens the table of `collection` in `persist_dir`, creating the directory and, when the
  // table does not exist, an empty table whose width is `dimension`. Concurrent constructions
  // over one new collection all end with the same table open. Throws OSError when the
  // directory cannot be created, ValueError for a collection name the engine refuses,
  // EngineError when the table can be neither opened nor created; whatever the dimension
  // function throws.
  LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, Dimension dimension);

  // A store over the table of `collection` if it exists, for readers and for callers that
  // only export, clear or restore a collection: it never creates a table of a guessed width,
  // and creates neither the directory nor the database file before its first write. While the
  // table is missing, reads give nothing, export gives the empty bundle and clear_zone does
  // nothing; a table created meanwhile by another store or process is found; the first upsert
  // or import creates the table with the width of its first vector.
  static std::unique_ptr<LanceStore> open_existing(const std::filesystem::path& persist_dir,
                                                   const std::string& collection);

  LanceStore(const LanceStore&) = delete;
  LanceStore& operator=(const LanceStore&) = delete;

  // "<collection>_chunks".
  static std::string table_name_for(const std::string& collection);
  const std::string& table_name() const override { return table_name_; }

  // Writes one row per chunk (the i-th embedding belongs to the i-th chunk) in one merge on the
  // chunk id: a stored id has its row replaced whole, a new id is added. Then makes sure the
  // full-text index covers the table; a failure there is logged as the warning "FTS index
  // creation failed — hybrid search unavailable: %s" and the written rows stay.
  // Throws ValueError "chunks and embeddings length mismatch" when the lists differ in length
  // (nothing written); ValueError "invalid doc_id in upsert: <quoted id>" for a chunk whose
  // document id is_acceptable_doc_id refuses, ValueError when an embedding's length is not the
  // table's width, and EngineError on a failed write (nothing written in all these cases). No
  // chunks: returns at once.
  void upsert(const std::vector<Chunk>& chunks, const std::vector<Vector>& embeddings) override;

  // At most k hits nearest to `embedding` first that pass `where`. Throws ValueError for a
  // negative k or an embedding whose length is not the table's width, EngineError on failure,
  // ValueError or TypeError for a stored metadata text that is not a JSON map.
  std::vector<Hit> search(const Vector& embedding, const SearchOptions& options = {}) override;

  // At most k hits of the fused vector and full-text ranking for `query_text` that pass
  // `where`, most relevant first. Any text is taken as plain words. Without a full-text index
  // on the table it logs the warning "FTS index not found, falling back to vector-only search:
  // %s" and answers exactly as search. Errors as search.
  std::vector<Hit> hybrid_search(const Vector& embedding, const std::string& query_text,
                                 const SearchOptions& options = {}) override;

  // Every row in storage order as a hit with score 0.0, filtered by `where`, then cut to the
  // first `limit`. With `changed_after`, the rows it admits, most recent first, then filtered
  // and cut; rows outside it are chosen in SQL and never read whole. Throws ValueError for a
  // negative limit; metadata errors as search.
  std::vector<Hit> list(const ListOptions& options = {}) override;

  // Deletes every chunk of the given documents, in requests of at most kDeleteBatch ids, all
  // under one hold of the lock. Returns the number of ids given, repeats and ids without rows
  // included. Every id is checked first: one that is_acceptable_doc_id refuses throws
  // ValueError "invalid doc_id in delete_docs: <quoted id>" before anything is deleted.
  // An engine error in a batch propagates; earlier batches stay deleted.
  std::int64_t delete_docs(const std::vector<std::string>& doc_ids) override;
  std::int64_t delete_docs(const std::string& doc_id);

  // Replaces whole documents in one transaction: deletes every chunk of `doc_ids` and writes
  // `chunks` (the i-th embedding belongs to the i-th chunk) as upsert does, so a concurrent
  // reader finds each document either as it was or as it is now, never missing or half
  // written. The chunks' documents are normally among `doc_ids`. Then makes sure the full-text
  // index covers the table as upsert does. Returns the number of rows deleted. Throws as
  // upsert and delete_docs, before anything is written.
  std::int64_t replace_docs(const std::vector<std::string>& doc_ids, const std::vector<Chunk>& chunks,
                            const std::vector<Vector>& embeddings) override;

  // Every chunk of the document `doc_id` in storage order, as hits with score 0.0: what list
  // gives with the filter {"doc_id": doc_id}, read through the table's doc_id index. Empty
  // for an unknown id or while an open-existing store has no table. Metadata errors as list.
  std::vector<Hit> document_chunks(const std::string& doc_id) override;

  // Deletes every row; the table keeps its width and full-text index. When that fails, drops
  // the table and creates it again empty; throws RuntimeError naming the first failure when the
  // table still holds rows afterwards, so a failed clear never looks like success.
  void clear_zone() override;

  // The whole table as a bundle, rows in storage order; each metadata map gets "doc_id" set to
  // the row's document id. Throws ValueError or TypeError for a stored metadata text that is
  // not a JSON map.
  ZoneBundle export_zone() override;

  // Merges the bundle into the table in one merge on the ids (rows not in the bundle stay),
  // taking each row's document id out of its metadata's "doc_id" entry (as text; none gives
  // the empty text), then makes sure the full-text index exists as upsert does. Nothing is
  // embedded. An empty bundle changes nothing. Throws ValueError naming the list (2
  // embeddings, 3 documents, 4 metadatas) whose length differs from the ids', TypeError for a
  // metadata element that is not a map, and the engine's errors as upsert; nothing is written
  // then.
  void import_zone(const ZoneBundle& data) override;

  // Makes the table hold exactly the bundle's rows, in one transaction: a reader sees the old
  // rows or the new ones, never an empty collection, and a failure leaves the old rows. An
  // empty bundle clears the table (and creates none). Errors as import_zone.
  void replace_zone(const ZoneBundle& data);

  // The number of rows; 0 while an open-existing store has no table.
  std::int64_t count_rows() override;

  // Hits from query rows, in their order: chunk id, document id and text from the row, the
  // metadata parsed from its JSON text (none or empty gives the empty map), and the score
  // (missing: 0.0) turned into 1 - score when `invert_distance` is set. Throws KeyError for a
  // row without doc_id or text, ValueError or TypeError for metadata that is not a JSON map.
  static std::vector<Hit> to_hits(const std::vector<vectordb::ScoredRow>& rows, bool invert_distance);

 private:
  struct OpenExisting {};
  LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, OpenExisting);

  std::size_t resolve_dimension() const;
  // Opens the table, creating it with `width` (or the store's dimension) when it is missing.
  vectordb::Table ensure_table(std::optional<std::size_t> width = std::nullopt);
  // The open table; in open-existing mode, looks again for a table created meanwhile.
  vectordb::Table* table();
  // The same, with table_mutex_ held by the caller.
  vectordb::Table* table_locked();
  // Makes `t` the open table; returns it.
  vectordb::Table* set_table(vectordb::Table t);
  // A copy of the open table for a read; the read itself takes neither lock and runs on a
  // read-only connection of its own, so it never waits for a write of this store.
  std::optional<vectordb::Table> reading_table();
  void rebuild_index(vectordb::Table& table);

  vectordb::Database db_;
  std::optional<Dimension> dimension_;  // none: open-existing mode
  std::string table_name_;
  // Assigned only under table_mutex_ (by writers, or by a reader while it is still missing).
  std::optional<vectordb::Table> table_;
  vectordb::ReciprocalRankFusion reranker_;
  // Serialises this store's writes.
  std::recursive_mutex lock_;
  std::mutex table_mutex_;
};

}  // namespace kesto::stores
