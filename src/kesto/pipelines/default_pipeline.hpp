#pragma once

// The retrieval pipeline of one axis: documents stored as embedded chunks (streaming, in
// batches), questions answered through a time-limited cache, optional query expansion for the
// full-text side, hybrid or vector search and optional reranking; exact fetch of a whole
// document by id and metadata-only listing.
//
// Thread safety: query, get and list may be called from several threads at once (the cache is
// guarded); ingest serves one caller at a time. The store, embedder and reranker guard
// themselves.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/clock.hpp"
#include "kesto/core/mutex.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/pipelines/query_expansion.hpp"

namespace kesto::pipelines {

// Cuts one document into chunks of `chunk_size` tokens with `chunk_overlap` tokens shared.
using Chunker = std::function<std::vector<Chunk>(const Document&, std::int64_t chunk_size, std::int64_t chunk_overlap)>;

struct PipelineOptions {
  std::int64_t chunk_size = 512;
  std::int64_t chunk_overlap = 64;
  std::shared_ptr<Reranker> reranker = nullptr;  // none: no reranking
  int rerank_fetch_k = 20;
  std::int64_t ingest_batch_chunks = 512;             // at least 1 is used
  double query_cache_ttl = 0.0;                       // seconds; 0 or less: no cache
  std::shared_ptr<QueryExpander> expander = nullptr;  // none: no expansion
  Chunker chunker = {};                               // how documents become chunks
  // Called after each batch of vectors the store accepted (the embedding-model record is kept
  // by it); must not throw.
  std::function<void()> on_written = {};
  // The clock of the query cache's expiries.
  Clock clock = Clock::monotonic();
};

class DefaultPipeline : public RagPipeline, public SupportsListing {
 public:
  // The most entries the query cache keeps; when full, expired entries go first, then the
  // oldest half.
  static constexpr std::size_t kMaxCacheEntries = 4096;

  DefaultPipeline(std::shared_ptr<Embedder> embedder, std::shared_ptr<VectorStore> store, PipelineOptions options);

  // The store of this pipeline's collection.
  VectorStore& store() const { return *store_; }
  const std::shared_ptr<VectorStore>& store_ptr() const { return store_; }
  const std::shared_ptr<QueryExpander>& expander() const { return options_.expander; }
  const std::shared_ptr<Reranker>& reranker() const { return options_.reranker; }

  // Chunks each document alone and writes every `ingest_batch_chunks` chunks with one embed
  // call and one upsert, logging each full batch and a summary. Errors of chunking, embedding
  // or the store end the ingest at once (batches already written stay).
  void ingest(const DocumentSource& documents) override;

  // As ingest, for documents that may be stored already: each document's new chunks replace
  // every stored chunk of its id in one store transaction, so a concurrent query or get finds
  // it either as it was or as it is now, never missing, and chunks the new version no longer
  // has are gone. Embedding calls, batch boundaries and log lines are those of ingest; a
  // document whose chunks run past a batch is written whole with the batch that ends it. On a
  // store that cannot replace documents in one transaction, the old chunks are deleted just
  // before the new ones are written.
  void ingest_replacing(const DocumentSource& documents) override;

  // The best k hits; errors of the embedder, store or reranker propagate and nothing is cached.
  QueryResult query(const std::string& question, const SearchOptions& options = {}) override;

  // The whole document (its chunks joined by blank lines in chunk order) as one hit with score
  // 1.0, or no value for an empty id, an unknown id or a store that cannot list.
  std::optional<QueryResult> get(const std::string& doc_id) override;

  // The store's metadata-only listing; NotImplementedError when the store cannot list.
  std::vector<Hit> list(const ListOptions& options = {}) override;

  // The store's, when it offers them.
  SupportsDocumentDeletion* document_deletion() override { return offers<SupportsDocumentDeletion>(store_.get()); }
  SupportsZoneSnapshot* zone_snapshot() override { return offers<SupportsZoneSnapshot>(store_.get()); }
  SupportsStoredCollection* stored_collection() override { return offers<SupportsStoredCollection>(store_.get()); }

 private:
  struct CacheEntry {
    QueryResult result;
    double expires;
    std::uint64_t order;
  };
  std::string cache_key(const std::string& question, int k, const std::optional<MetadataFilter>& where) const;
  // Documents whose chunks are embedded but not yet written (ingest_replacing only).
  struct Replacement {
    std::deque<std::pair<std::string, std::size_t>> document_ends;  // id, end in chunks seen
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    std::size_t first = 0;  // position of chunks[0] among the chunks seen
  };
  void ingest_documents(const DocumentSource& documents, Replacement* replacement);
  void flush(const std::vector<Chunk>& window, Replacement* replacement);
  // Writes every document of `replacement` whose chunks are all embedded.
  void write_complete(Replacement& replacement);
  double now() const;

  std::shared_ptr<Embedder> embedder_;
  std::shared_ptr<VectorStore> store_;
  PipelineOptions options_;
  mutable Mutex cache_mutex_;
  std::map<std::string, CacheEntry> cache_ KESTO_GUARDED_BY(cache_mutex_);
  std::uint64_t cache_order_ KESTO_GUARDED_BY(cache_mutex_) = 0;
};

}  // namespace kesto::pipelines
