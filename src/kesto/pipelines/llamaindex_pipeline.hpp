#pragma once

// The alternative retrieval pipeline of one axis: plain vector retrieval over sentence-aware
// chunks, with none of the default pipeline's full-text search, reranking, query expansion,
// cache or batching. It offers no exact fetch by document id and no access to a vector store,
// and its metadata-only listing always refuses. It neither reads nor writes the
// embedding-model record.
//
// Storage: the table engine's database in the store directory, one table named exactly by the
// collection (the default pipeline's tables carry a "_chunks" suffix, so the two pipelines
// never see each other's chunks). Each row is one node: its id is "<document id>#<n>", n
// counting the document's nodes from 0; the doc_id column holds the source document's id;
// the metadata column holds the document's whole metadata map, unchanged.
//
// Ingesting a document replaces every node stored for its id, in the same transaction as the
// insert of its new nodes, so re-ingest never piles up stale chunks; documents can also be
// deleted outright.
//
// Scores: the cosine similarity of question and node (1 for the same direction).
//
// Thread safety: every operation may be called from any thread; the engine serialises writes
// and runs each read on a connection of its own. The pipeline takes no lock around a call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesto/chunking/sentence_splitter.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/stores/vector_engine.hpp"

namespace kesto::pipelines {

// The refusal of every metadata-only listing of this pipeline.
inline constexpr const char* kLlamaIndexListRefusal =
    "Metadata-only listing is not supported by the LlamaIndex pipeline. Use the default pipeline "
    "(KESTO_PIPELINE=default) for list_devops / recent_devops MCP tools.";

class LlamaIndexPipeline : public RagPipeline,
                           public SupportsListing,
                           public SupportsDocumentDeletion,
                           public SupportsStoredCollection {
 public:
  // Creates the store directory with every missing parent and opens the database there; the
  // collection's table is created by the first ingest that stores a node. Loads no model.
  // Throws OSError when the directory cannot be created, ValueError for sizes the splitter
  // refuses, the engine's errors when the database cannot be opened.
  LlamaIndexPipeline(const std::string& embed_model, const std::filesystem::path& persist_dir,
                     const std::string& collection, std::int64_t chunk_size, std::int64_t chunk_overlap);
  // The same over an embedder that other pipelines may share, so one model serves every axis.
  LlamaIndexPipeline(std::shared_ptr<Embedder> embedder, const std::filesystem::path& persist_dir,
                     const std::string& collection, std::int64_t chunk_size, std::int64_t chunk_overlap);

  // The table of this pipeline's collection.
  const std::string& table_name() const override { return collection_; }

  // Splits every document, embeds all nodes in one call and, in one transaction, deletes every
  // node stored for the documents' ids and inserts the new ones (of an id given twice, the later
  // document). A document that splits into
  // no node loses its stored nodes. An empty sequence changes nothing and loads no model.
  // Errors of the splitter, the embedder or the engine pass unchanged; nothing is written then.
  void ingest(const DocumentSource& documents) override;

  // The first k of the nearest nodes: k fetched without a filter, max(4k, 20) with one (even
  // empty); a non-empty filter is tested by matches_where on each hit's stored metadata alone.
  // A hit's doc_id is its metadata's "doc_id" as text when present, else its source document's
  // id. Throws ValueError for a negative k; errors of the embedder and the engine pass.
  QueryResult query(const std::string& question, const SearchOptions& options = {}) override;

  // Always throws NotImplementedError with kLlamaIndexListRefusal.
  std::vector<Hit> list(const ListOptions& options = {}) override;

  // Deletes every node of the documents, in one transaction; the number of ids given.
  std::int64_t delete_docs(const std::vector<std::string>& doc_ids) override;
  SupportsDocumentDeletion* document_deletion() override { return this; }

  // The number of nodes stored; 0 before the table exists.
  std::int64_t count_rows() override;
  SupportsStoredCollection* stored_collection() override { return this; }

 protected:
  // The `top_k` nodes nearest to the question, nearest first, as hits. Empty when the table
  // does not exist yet (nothing is embedded then).
  virtual std::vector<Hit> retrieve(const std::string& question, std::size_t top_k);

 private:
  // The collection's table, or none while it does not exist; `width` creates it when missing.
  std::optional<stores::vectordb::Table> table(std::optional<std::size_t> width = std::nullopt);

  std::string collection_;
  std::shared_ptr<Embedder> embedder_;
  chunking::SentenceSplitter splitter_;
  std::unique_ptr<stores::vectordb::Database> database_;
  std::mutex table_mutex_;
  std::optional<stores::vectordb::Table> table_;
};

}  // namespace kesto::pipelines
