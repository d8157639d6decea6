#include "kesto/graph/scope_copy.hpp"

#include "kesto/core/sqlite.hpp"

namespace kesto::graph {

namespace {

constexpr const char* kAlias = "carried";

// The database attached to the connection under kAlias while it lives.
class Attached {
 public:
  Attached(GraphConnection& conn, const std::filesystem::path& db) : conn_(conn) {
    // Read-only, so that detaching it neither checkpoints nor removes the file's journals.
    conn_.fetch_all("ATTACH DATABASE ? AS " + std::string(kAlias), {Value(sqlite::file_uri(db) + "?mode=ro")});
  }
  ~Attached() {
    try {
      conn_.fetch_all("DETACH DATABASE " + std::string(kAlias));
    } catch (const std::exception&) {
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  GraphConnection& conn_;
};

}  // namespace

ScopeCopy copy_scope(SqliteGraphStore& to, const std::filesystem::path& from_db, const std::string& scope) {
  GraphConnection& conn = to.conn();
  ScopeCopy copied;
  const Attached attached(conn, from_db);
  sqlite::Transaction tx(conn.database(), sqlite::Transaction::Kind::immediate);
  conn.fetch_all(
      "INSERT OR IGNORE INTO nodes (id, type, label, attrs, placeholder, scope) "
      "SELECT id, type, label, attrs, 0, scope FROM carried.nodes WHERE placeholder = 0 AND scope = ?",
      {Value(scope)});
  copied.nodes = conn.database().changes();
  // The far ends of the scope's edges that the new graph does not hold, as placeholders.
  conn.fetch_all(
      "INSERT OR IGNORE INTO nodes (id, type, label, attrs, placeholder, scope) "
      "SELECT n.id, n.type, n.label, n.attrs, 1, n.scope FROM carried.nodes n WHERE n.id IN ("
      "SELECT from_id FROM carried.edge_origins WHERE scope = ?1 UNION "
      "SELECT to_id FROM carried.edge_origins WHERE scope = ?1)",
      {Value(scope)});
  conn.fetch_all(
      "INSERT OR IGNORE INTO edges (from_id, to_id, type, attrs) "
      "SELECT e.from_id, e.to_id, e.type, e.attrs FROM carried.edges e WHERE EXISTS ("
      "SELECT 1 FROM carried.edge_origins o WHERE o.scope = ? AND o.from_id = e.from_id AND o.to_id = e.to_id "
      "AND o.type = e.type) "
      // An edge is kept only between nodes the new graph holds.
      "AND EXISTS (SELECT 1 FROM nodes n WHERE n.id = e.from_id) AND EXISTS (SELECT 1 FROM nodes n WHERE n.id = "
      "e.to_id)",
      {Value(scope)});
  copied.edges = conn.database().changes();
  conn.fetch_all(
      "INSERT OR IGNORE INTO edge_origins (from_id, to_id, type, scope, origin) "
      "SELECT o.from_id, o.to_id, o.type, o.scope, o.origin FROM carried.edge_origins o WHERE o.scope = ? AND EXISTS ("
      "SELECT 1 FROM edges e WHERE e.from_id = o.from_id AND e.to_id = o.to_id AND e.type = o.type)",
      {Value(scope)});
  tx.commit();
  return copied;
}

}  // namespace kesto::graph
