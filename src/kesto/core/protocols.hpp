#pragma once

// The interfaces through which the swappable components meet: embedder, vector store (with the
// optional hybrid-search and zone-snapshot capabilities), reranker, retrieval pipeline and
// graph store, plus the metadata filter and its evaluator.
//
// An optional capability is a separate interface a store may also implement; ask for it with
// offers<Capability>(store), which returns the capability or null and calls nothing.
// The interfaces promise nothing about threads; each implementation states its own locking.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto/core/models.hpp"
#include "kesto/core/value.hpp"

namespace kesto {

using Vector = std::vector<float>;

// A map from metadata key to an expected value: a plain value (equality), {"$in": list}
// (membership) or {"$ne": value} (inequality). See matches_where.
using MetadataFilter = Metadata;

// Whether `metadata` passes `where`: every entry in the filter's order must pass; a key missing
// from the metadata counts as no value. An operator map holding "$in" is decided by "$in" alone
// (list membership, substring for a text operand, key for a map operand); else one holding
// "$ne" passes when the value differs; any other map never passes. Evaluation stops at the
// first failing entry; the empty filter passes everything. Pure; any thread.
// Throws TypeError for an "$in" operand that is no list, text or map, or a text operand tested
// against a value that is not text.
bool matches_where(const Metadata& metadata, const MetadataFilter& where);

// Parameters of search, hybrid_search and query: `k` hits at most; no `where` filters nothing.
struct SearchOptions {
  int k = 5;
  std::optional<MetadataFilter> where = std::nullopt;
};

// The portable content of one collection: four parallel lists, the document id carried inside
// each metadata map under "doc_id". It holds the vectors, so a restore never re-embeds.
struct ZoneBundle {
  std::vector<std::string> ids;
  std::vector<Vector> embeddings;
  std::vector<std::string> documents;
  std::vector<Metadata> metadatas;

  // {"ids": [...], "embeddings": [...], "documents": [...], "metadatas": [...]}
  Value to_value() const;
  // Throws ValueError when a key is missing, a list has the wrong kind, or the lists differ in
  // length.
  static ZoneBundle from_value(const Value& value);
  friend bool operator==(const ZoneBundle&, const ZoneBundle&);
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The length of every vector that embed returns.
  virtual std::size_t dimension() = 0;
  // One vector per text, in the order of `texts`.
  virtual std::vector<Vector> embed(const std::vector<std::string>& texts) = 0;
};

class VectorStore {
 public:
  virtual ~VectorStore() = default;
  // Stores each chunk with its vector (parallel lists); a stored chunk with the same id is
  // replaced whole.
  virtual void upsert(const std::vector<Chunk>& chunks, const std::vector<Vector>& embeddings) = 0;
  // At most k hits whose metadata passes `where`, nearest first.
  virtual std::vector<Hit> search(const Vector& embedding, const SearchOptions& options = {}) = 0;
};

class SupportsHybridSearch {
 public:
  virtual ~SupportsHybridSearch() = default;
  // At most k hits of the fused vector and full-text ranking for `query_text`, best first.
  virtual std::vector<Hit> hybrid_search(const Vector& embedding, const std::string& query_text,
                                         const SearchOptions& options = {}) = 0;
};

class SupportsZoneSnapshot {
 public:
  virtual ~SupportsZoneSnapshot() = default;
  virtual ZoneBundle export_zone() = 0;
  virtual void import_zone(const ZoneBundle& data) = 0;
  virtual void clear_zone() = 0;
};

// Rows whose metadata member `field` is a text naming an instant (parse_instant) later than
// `after` (seconds since the epoch).
struct ChangedAfter {
  std::string field;
  double after = 0;
};

// Parameters of a metadata-only listing: no `where` lists every row; no `limit` (or 0) keeps all.
// With `changed_after`, only the rows it admits are listed, most recent instant first (ties in
// storage order), and `limit` applies after that choice, not before.
struct ListOptions {
  std::optional<MetadataFilter> where = std::nullopt;
  std::optional<std::int64_t> limit = std::nullopt;
  std::optional<ChangedAfter> changed_after = std::nullopt;
};

// Optional capability of a vector store: every row (no vector), in storage order, as hits with
// score 0.0, filtered by `where`, cut to `limit`. Nothing is ranked.
class SupportsListing {
 public:
  virtual ~SupportsListing() = default;
  virtual std::vector<Hit> list(const ListOptions& options = {}) = 0;
};

// Optional capability of a vector store: removing every chunk of whole documents. Returns the
// number of document ids given.
class SupportsDocumentDeletion {
 public:
  virtual ~SupportsDocumentDeletion() = default;
  virtual std::int64_t delete_docs(const std::vector<std::string>& doc_ids) = 0;
};

// Optional capability of a vector store: the number of chunks it holds.
class SupportsRowCount {
 public:
  virtual ~SupportsRowCount() = default;
  virtual std::int64_t count_rows() = 0;
};

// Optional capability of a vector store or a pipeline: where one collection's chunks lie in the
// store directory's database, and how many there are, so a caller that read the database's
// tables before the store was built can tell a collection that lost its data from a new one.
class SupportsStoredCollection : public SupportsRowCount {
 public:
  // The name of the database table that holds the collection's chunks, as stored.
  virtual const std::string& table_name() const = 0;
};

// Optional capability of a vector store: replacing whole documents in one transaction, so a
// concurrent reader finds each either as it was or as it is now. Deletes every chunk of
// `doc_ids`, writes `chunks` (the i-th embedding belongs to the i-th chunk) and returns the
// number of rows deleted.
class SupportsDocumentReplace {
 public:
  virtual ~SupportsDocumentReplace() = default;
  virtual std::int64_t replace_docs(const std::vector<std::string>& doc_ids, const std::vector<Chunk>& chunks,
                                    const std::vector<Vector>& embeddings) = 0;
};

// Optional capability of a vector store: every chunk of one document in storage order, as hits
// with score 0.0, read by its id rather than by a scan. Empty for an unknown id.
class SupportsDocumentLookup {
 public:
  virtual ~SupportsDocumentLookup() = default;
  virtual std::vector<Hit> document_chunks(const std::string& doc_id) = 0;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  // At most k hits, each a copy of a candidate with a new score, best first. k has no default.
  virtual std::vector<Hit> rerank(const std::string& query, const std::vector<Hit>& hits, int k) = 0;
  // Whether rerank() re-scores at all: a reranker whose model cannot be had answers false, and
  // a pipeline then retrieves exactly as without a reranker. It may load the model.
  virtual bool usable() { return true; }
};

// A sequence of documents read once, in order, possibly produced lazily: each call gives the
// next document, or no value at the end.
using DocumentSource = std::function<std::optional<Document>()>;

// A source over documents already in memory.
DocumentSource documents_from(std::vector<Document> documents);

// What a pipeline can do beyond ingest and query is asked of the pipeline itself; the defaults
// below describe a pipeline that can do none of it.
class RagPipeline {
 public:
  virtual ~RagPipeline() = default;
  // Chunks, embeds and stores the documents.
  virtual void ingest(const DocumentSource& documents) = 0;
  // As ingest, for documents that may be stored already: each document's new chunks replace every
  // stored chunk of its id. This default is ingest, for a pipeline whose ingest replaces already.
  virtual void ingest_replacing(const DocumentSource& documents) { ingest(documents); }
  // The best k hits for the question.
  virtual QueryResult query(const std::string& question, const SearchOptions& options = {}) = 0;
  // The whole document of an id as one hit, or no value for an id it does not hold; this
  // default offers no exact fetch by id and has no value for any id.
  virtual std::optional<QueryResult> get(const std::string& /*doc_id*/) { return std::nullopt; }
  // What deletes whole documents from the chunks this pipeline holds, or null when nothing can
  // (this default). Owned by the pipeline, valid while it lives.
  virtual SupportsDocumentDeletion* document_deletion() { return nullptr; }
  // What clears and snapshots the chunks this pipeline holds as one zone, or null when nothing
  // can (this default). Owned by the pipeline, valid while it lives.
  virtual SupportsZoneSnapshot* zone_snapshot() { return nullptr; }
  // Where the chunks this pipeline holds are stored and how many there are, or null when its
  // storage tells neither (this default). Owned by the pipeline, valid while it lives.
  virtual SupportsStoredCollection* stored_collection() { return nullptr; }
};

struct NeighborOptions {
  std::optional<std::string> edge_type = std::nullopt;  // no value: any type
  std::string direction = "both";                       // "out", "in" or "both"
  int depth = 1;
};

// A node as a batch of documents declares it: a document's own node, or a placeholder for an
// entity that a document only names.
struct DeclaredNode {
  GraphNode node;
  bool placeholder = false;
};

// An edge with the own-node ids of the documents that declare it (none: nobody is on record).
struct DeclaredEdge {
  GraphEdge edge;
  std::vector<std::string> declared_by;
};

// How much a node tells: 1 for a non-empty label plus one per attribute. Of two placeholders
// for one id the one that tells strictly more wins.
inline std::size_t node_information(const GraphNode& node) {
  return (node.label().empty() ? 0 : 1) + (node.attrs().is_object() ? node.attrs().size() : 0);
}

// Optional capability of a graph store: its own record of which scopes it was fed in full, so a
// graph that lacks a scope (emptied, replaced, or left by a build that never finished) is told
// from one whose documents of that scope simply yield no node.
class SupportsFeedRecord {
 public:
  virtual ~SupportsFeedRecord() = default;
  // Records that every document of `scope` was handed to the graph (`documents` of them),
  // replacing an earlier record of the scope.
  virtual void record_full_feed(const std::string& scope, std::int64_t documents) = 0;
  // Whether the graph holds nothing of `scope`: no own node of a document of that scope and no
  // record of a full feed of it.
  virtual bool lacks_scope(const std::string& scope) = 0;
};

class GraphStore {
 public:
  virtual ~GraphStore() = default;
  virtual void upsert_nodes(const std::vector<GraphNode>& nodes) = 0;
  virtual void upsert_edges(const std::vector<GraphEdge>& edges) = 0;
  // Deletes the nodes and their edges; returns the number of non-empty ids given.
  virtual std::int64_t delete_nodes(const std::vector<std::string>& ids) = 0;

  // Stores what one batch of documents of `scope` (the axis label; documents of different scopes
  // never share a declaration, even under one node id) declares: nodes first, then edges, whose
  // endpoints must exist (else the edge is skipped as by upsert_edges).
  //  - A document's own node replaces the stored node of its id, placeholder or not.
  //  - A placeholder never overwrites a stored own node; it replaces a stored placeholder only
  //    when it tells strictly more (node_information), else the stored one stays whole.
  //  - Each edge is stored (attrs replaced on an existing triple) and its declarers recorded.
  // A store that keeps no record of who declared what upserts the nodes and edges as they are
  // (this default: upsert_nodes, then upsert_edges, each only for a non-empty list).
  virtual void upsert_declared(const std::string& scope, const std::vector<DeclaredNode>& nodes,
                               const std::vector<DeclaredEdge>& edges);

  // Takes back what the documents of `scope` with these own-node ids declared, before they are
  // ingested again or because they are gone: every edge they declared that no other document
  // still declares (an edge with no declarer on record counts as its from-node's), and their own
  // node's label and attrs; such a node stays, as a placeholder keeping its type, while an edge
  // still touches it. A placeholder left without any edge is removed, so nothing dangles and
  // nothing accumulates; edges declared by other documents and the own nodes of other documents
  // or scopes are left alone. Returns the number of non-empty ids given, whether or not a node
  // existed for them; only empty ids touch nothing.
  // A store that keeps no record of who declared what deletes the nodes with every edge that
  // touches them (this default: delete_nodes).
  virtual std::int64_t prune_documents(const std::string& scope, const std::vector<std::string>& node_ids);

  // Nodes other than node_id reached over matching edges within `depth` steps.
  virtual std::vector<GraphNode> neighbors(const std::string& node_id, const NeighborOptions& options = {}) = 0;
  // Edges of a shortest path (edges taken either way) within max_depth steps, or no value.
  virtual std::optional<std::vector<GraphEdge>> path(const std::string& from_id, const std::string& to_id,
                                                     int max_depth = 3) = 0;
  // node_id and the nodes within `depth` steps, and the edges between them.
  virtual std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string& node_id,
                                                                             int depth = 2) = 0;
  virtual Metadata stats() = 0;

  // The store's record of the scopes it was fed in full, or null when it keeps none (this
  // default). Owned by the store, valid while it lives.
  virtual SupportsFeedRecord* feed_record() { return nullptr; }
};

// A language model behind one of the system's runners (a coding-assistant command-line program
// or a hosted chat-completions endpoint). Each call is one blocking model call under the
// runner's own time-out, never retried. A runner is immutable once built and may serve several
// threads at once.
class LlmRunner {
 public:
  virtual ~LlmRunner() = default;
  // Whether a call can be attempted (its program, endpoint and credential are there). Sends
  // nothing and starts nothing.
  virtual bool is_available() const = 0;
  // One line naming the runner and its configuration, for log lines; never a credential.
  virtual std::string describe() const = 0;
  // The model's answer to the prompt. Every failure of the call throws the runners' error kind
  // (CopilotRunnerError).
  virtual std::string run(const std::string& prompt) const = 0;
  // The JSON value found in the answer of run (see extract_json), or no value when it holds
  // none; failures as run.
  virtual std::optional<Value> run_json(const std::string& prompt) const = 0;
};

// The run-time interface test: the capability `I` of `object`, or null when it does not offer it.
template <typename I, typename T>
I* offers(T* object) {
  return dynamic_cast<I*>(object);
}

}  // namespace kesto
