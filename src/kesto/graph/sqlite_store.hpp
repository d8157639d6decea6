#pragma once

// The graph store over one SQLite database file per project, "graph.db" in the project's graph
// directory: table `nodes` (id primary key, type, label, attrs as JSON object text, whether the
// node is a placeholder, the scope of its owning document), table `edges` (from_id, to_id, type
// as primary key, attrs) and table `edge_origins` (which documents declared which edge), WAL
// journal, synchronous NORMAL. A writable store adds the columns that a database made by an
// earlier version lacks; its old nodes count as own nodes whose owner is not on record, its old
// edges as declared by their from-node.
//
// Threads: any thread may use a store. Each thread gets a connection of its own, opened on its
// first use and kept until close() on that thread, the thread's end or the store's destruction.
// The writes of one store instance are serialised by its write lock, and writers of other
// instances and processes are separated by SQLite's file locking, each connection waiting up to
// the busy time-out of the SQLite layer (ten seconds) for another's lock before it fails.
//
// Resident graph: neighbors, path and stats (and the analysis engine) answer from a MemoryGraph
// of the database, built from one read snapshot, and built again after any commit, by this
// store or by any other connection or process (the database's data version moves), and after
// the file at the store's path was replaced by a new one. neighbors, path and stats never wait
// for it: one that finds the graph missing or out of date starts a build in the background
// (warm_up() starts one ahead, at a server's start) and answers from the tables meanwhile, with
// the same results in the same order. The analysis engine waits for the graph (memory_graph()).
// Checking the version takes a short lock per store; the graph handed out stays valid for as
// long as its holder keeps it, unchanged by later writes.
//
// Errors: every database error reaches the caller as GraphDbError carrying SQLite's message;
// a write on a read-only store fails before touching anything with "attempt to write a
// readonly database". A write that fails part-way is rolled back, so nothing of it is kept.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto/core/errors.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/core/value.hpp"

namespace kesto::sqlite {
class Connection;
}

namespace kesto::graph {

class MemoryGraph;

// A failure reported by the database, with SQLite's message and primary result code.
class GraphDbError : public RuntimeError {
 public:
  explicit GraphDbError(const std::string& message, int code = 0) : RuntimeError(message), code_(code) {}
  const char* kind() const noexcept override { return "GraphDbError"; }
  int code() const { return code_; }

 private:
  int code_;
};

inline constexpr const char* GRAPH_DB_FILE = "graph.db";

// One result row: the column values in the statement's column order (NULL as no value,
// integers, floating-point numbers and texts as such; blobs as texts).
using Row = std::vector<Value>;

// One thread's open connection to a graph database. Obtained from SqliteGraphStore::conn() and
// used only on the thread that obtained it; owned by the store.
class GraphConnection {
 public:
  ~GraphConnection();
  GraphConnection(const GraphConnection&) = delete;
  GraphConnection& operator=(const GraphConnection&) = delete;

  // Runs one SQL statement with its "?" parameters bound in order (texts, integers,
  // floating-point numbers, booleans as 0/1, no value as NULL; other values as their JSON text)
  // and returns all its rows. Throws GraphDbError.
  std::vector<Row> fetch_all(std::string_view sql, const std::vector<Value>& params = {});

  // The database this connection is open on, for reads that step through many rows without
  // converting each to a Row. Same thread rule as the connection.
  sqlite::Connection& database();

  struct Impl;

 private:
  friend class SqliteGraphStore;
  explicit GraphConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class SqliteGraphStore final : public GraphStore, public SupportsFeedRecord {
 public:
  // Opens the store of `persist_dir`, creating the directory (with its parents). A writable
  // store creates the file when missing and makes sure of WAL and the schema; a read-only store
  // creates a fresh empty database only when the file is missing and otherwise writes nothing.
  // A relative directory is taken relative to the current directory of this moment.
  // Throws GraphDbError (or the file system's OSError) and leaves nothing open.
  explicit SqliteGraphStore(const std::filesystem::path& persist_dir, bool read_only = false);
  ~SqliteGraphStore() override;
  SqliteGraphStore(const SqliteGraphStore&) = delete;
  SqliteGraphStore& operator=(const SqliteGraphStore&) = delete;

  // Inserts each node or replaces type, label and attrs of the stored node with its id (a later
  // node of one call wins). One transaction. An empty list changes nothing.
  void upsert_nodes(const std::vector<GraphNode>& nodes) override;

  // Inserts each edge whose two endpoints exist (the nodes stored before or earlier in this
  // transaction), or replaces the attrs of the stored edge with its triple. An edge with a
  // missing endpoint is skipped with the warning "skipping edge %s -[%s]-> %s: one or both
  // endpoints missing" and is not kept for later. One transaction.
  void upsert_edges(const std::vector<GraphEdge>& edges) override;

  // Deletes the nodes with these ids and every edge into or out of them, in slices of 200 ids,
  // in one transaction. Returns the number of non-empty ids given (duplicates and ids that
  // matched nothing included). Only empty ids: returns 0 and touches nothing.
  std::int64_t delete_nodes(const std::vector<std::string>& ids) override;

  // As GraphStore::upsert_declared, nodes then edges in one transaction (an error leaves nothing
  // written). The declarers of an edge are kept as (scope, own-node id) pairs.
  void upsert_declared(const std::string& scope, const std::vector<DeclaredNode>& nodes,
                       const std::vector<DeclaredEdge>& edges) override;

  // As GraphStore::prune_documents, in one transaction. A node whose owner is not on record
  // (written by upsert_nodes, or before the store kept owners) counts as owned by any scope.
  std::int64_t prune_documents(const std::string& scope, const std::vector<std::string>& node_ids) override;

  // The nodes reachable from node_id within depth hops (clamped to 1..5), following edges
  // forwards ("out"), backwards ("in") or both ways (any other direction), every hop over an
  // edge of edge_type when one is given; node_id itself is never included, each node appears
  // once; no order is promised.
  std::vector<GraphNode> neighbors(const std::string& node_id, const NeighborOptions& options = {}) override;

  // The edges, as stored, of a shortest path from from_id to to_id over edges taken either way,
  // within max_depth hops (clamped to 1..6); an empty list for equal ids; no value when there is
  // no such path.
  std::optional<std::vector<GraphEdge>> path(const std::string& from_id, const std::string& to_id,
                                             int max_depth = 3) override;

  // The nodes within depth hops (clamped to 0..4) either way of node_id, node_id included, and
  // every edge with both ends among them; two empty lists when node_id is not stored; at depth
  // 0 the node alone without edges. Works for node sets of any size.
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string& node_id,
                                                                     int depth = 2) override;

  // {"db_path", "read_only", "nodes_by_type", "edges_by_type", "total_nodes", "total_edges"} in
  // this order; an empty type is counted under "<null>".
  Metadata stats() override;

  // Its table of full feeds, as record_full_feed and lacks_scope of build_record.hpp.
  void record_full_feed(const std::string& scope, std::int64_t documents) override;
  bool lacks_scope(const std::string& scope) override;
  SupportsFeedRecord* feed_record() override { return this; }

  // The calling thread's connection, opened on its first use (read-only stores open the file
  // by a "mode=ro" URI). Throws GraphDbError when it cannot be opened; the next call retries.
  GraphConnection& conn();

  // Releases the calling thread's connection only; the store stays usable and the thread's next
  // operation opens a new one. Never throws.
  void close();

  // Releases the calling thread's connection when it goes out of scope, also on an error.
  class ThreadScope {
   public:
    explicit ThreadScope(SqliteGraphStore& store) : store_(store) {}
    ~ThreadScope() { store_.close(); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    SqliteGraphStore& store() const { return store_; }

   private:
    SqliteGraphStore& store_;
  };

  // The resident graph as of the database's last commit (see above), built here when it is
  // out of date, or awaited when a build is under way. Throws GraphDbError when the database
  // cannot be read; the next call retries.
  std::shared_ptr<const MemoryGraph> memory_graph();
  // The resident graph when it is up to date; otherwise none, and a build starts in the
  // background unless one is under way (or the last one of this version failed).
  std::shared_ptr<const MemoryGraph> ready_graph();
  // Starts building the resident graph in the background, as ready_graph() would. Never
  // throws: a database that cannot be read is left to the calls.
  void warm_up();

  const std::filesystem::path& db_path() const { return db_path_; }
  bool read_only() const { return read_only_; }

  struct Connections;
  struct Resident;

 private:
  void require_writable() const;

  std::filesystem::path db_path_;
  bool read_only_;
  std::shared_ptr<Connections> connections_;
  std::mutex write_lock_;
  std::unique_ptr<Resident> resident_;
};

// The attrs map of an `attrs` column value: the decoded JSON object (the bare words NaN,
// Infinity and -Infinity accepted); no value, an empty text, text that is not JSON or JSON that
// is not an object, and any value that is not text give an empty map. Never throws.
Metadata safe_json_loads(const Value& column);

// A node from a row (id, type, label[, attrs]); type and label NULL or empty read as "".
GraphNode row_to_node(const Row& row);
std::vector<GraphNode> rows_to_nodes(const std::vector<Row>& rows);
// An edge from a row (from_id, to_id, type[, attrs]); type NULL or empty reads as "".
GraphEdge row_to_edge(const Row& row);

}  // namespace kesto::graph
