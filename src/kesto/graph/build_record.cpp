#include "kesto/graph/build_record.hpp"

#include "kesto/core/clock.hpp"

namespace kesto::graph {

namespace {

constexpr const char* kFeedsDdl =
    "CREATE TABLE IF NOT EXISTS graph_feeds (\n"
    "    scope       TEXT PRIMARY KEY,\n"
    "    documents   INTEGER NOT NULL,\n"
    "    finished_at TEXT NOT NULL\n"
    ")";

bool has_feeds_table(GraphConnection& conn) {
  return !conn.fetch_all("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'graph_feeds'").empty();
}

}  // namespace

void record_full_feed(SqliteGraphStore& store, const std::string& scope, std::int64_t documents) {
  GraphConnection& conn = store.conn();
  conn.fetch_all(kFeedsDdl);
  conn.fetch_all("INSERT OR REPLACE INTO graph_feeds (scope, documents, finished_at) VALUES (?, ?, ?)",
                 {Value(scope), Value(documents), Value(utc_timestamp())});
}

bool lacks_scope(SqliteGraphStore& store, const std::string& scope) {
  GraphConnection& conn = store.conn();
  if (!conn.fetch_all("SELECT 1 FROM nodes WHERE placeholder = 0 AND (scope = ? OR scope IS NULL) LIMIT 1",
                      {Value(scope)})
           .empty()) {
    return false;
  }
  return !has_feeds_table(conn) || conn.fetch_all("SELECT 1 FROM graph_feeds WHERE scope = ?", {Value(scope)}).empty();
}

void SqliteGraphStore::record_full_feed(const std::string& scope, std::int64_t documents) {
  graph::record_full_feed(*this, scope, documents);
}

bool SqliteGraphStore::lacks_scope(const std::string& scope) {
  return graph::lacks_scope(*this, scope);
}

}  // namespace kesto::graph
