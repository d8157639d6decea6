#include "kesto/graph/sqlite_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/graph/memory_graph.hpp"

namespace kesto::graph {

namespace stdfs = std::filesystem;

namespace {

// The ids of a delete or prune call, the empty ones left out: they name no node.
std::vector<std::string> non_empty(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (!id.empty()) kept.push_back(id);
  }
  return kept;
}

Logger logger() {
  return get_logger("kesto.graph.sqlite_store");
}

constexpr std::size_t kDeleteSlice = 200;
// Statements kept prepared per connection; texts beyond these are prepared for each use.
constexpr std::size_t kStatementCacheSize = 64;

constexpr const char* kPragmaSync = "PRAGMA synchronous = NORMAL";
// `placeholder` is 1 for a node that only stands for an entity some document names, 0 for a
// document's own node; `scope` is the axis of the document that owns a node, NULL when no owner
// is on record (rows of untracked writers, and of databases made before either column existed,
// which the migration below gives as own nodes: nothing stored earlier is ever overwritten by a
// placeholder or removed as an orphan). `edge_origins` records which documents (the own-node id
// under its scope) declared each edge.
constexpr std::array<const char*, 8> kSchemaDdl = {
    "CREATE TABLE IF NOT EXISTS nodes (\n"
    "    id    TEXT PRIMARY KEY,\n"
    "    type  TEXT NOT NULL,\n"
    "    label TEXT,\n"
    "    attrs TEXT,\n"
    "    placeholder INTEGER NOT NULL DEFAULT 0,\n"
    "    scope TEXT\n"
    ")",
    "CREATE TABLE IF NOT EXISTS edges (\n"
    "    from_id TEXT NOT NULL,\n"
    "    to_id   TEXT NOT NULL,\n"
    "    type    TEXT NOT NULL,\n"
    "    attrs   TEXT,\n"
    "    PRIMARY KEY (from_id, to_id, type)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_edges_from ON edges(from_id, type)",
    "CREATE INDEX IF NOT EXISTS idx_edges_to   ON edges(to_id,   type)",
    "CREATE INDEX IF NOT EXISTS idx_nodes_type ON nodes(type)",
    "CREATE TABLE IF NOT EXISTS edge_origins (\n"
    "    from_id TEXT NOT NULL,\n"
    "    to_id   TEXT NOT NULL,\n"
    "    type    TEXT NOT NULL,\n"
    "    scope   TEXT NOT NULL,\n"
    "    origin  TEXT NOT NULL,\n"
    "    PRIMARY KEY (scope, origin, from_id, to_id, type)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_edge_origins_edge ON edge_origins(from_id, to_id, type)",
    "CREATE INDEX IF NOT EXISTS idx_edge_origins_to   ON edge_origins(to_id)",
};

// The columns that later versions added to `nodes`, for databases made before them.
constexpr std::array<std::pair<const char*, const char*>, 2> kNodeColumnsAdded = {{
    {"placeholder", "ALTER TABLE nodes ADD COLUMN placeholder INTEGER NOT NULL DEFAULT 0"},
    {"scope", "ALTER TABLE nodes ADD COLUMN scope TEXT"},
}};

constexpr const char* kReadOnlyMessage = "attempt to write a readonly database";

// A node of an untracked writer counts as an own node without a known owner.
constexpr const char* kUpsertNode =
    "INSERT INTO nodes (id, type, label, attrs) VALUES (:id, :type, :label, :attrs) "
    "ON CONFLICT(id) DO UPDATE SET type = excluded.type, label = excluded.label, attrs = excluded.attrs, "
    "placeholder = 0, scope = NULL";
constexpr const char* kUpsertOwnNode =
    "INSERT INTO nodes (id, type, label, attrs, placeholder, scope) VALUES (:id, :type, :label, :attrs, 0, :scope) "
    "ON CONFLICT(id) DO UPDATE SET type = excluded.type, label = excluded.label, attrs = excluded.attrs, "
    "placeholder = 0, scope = excluded.scope";
constexpr const char* kUpsertPlaceholder =
    "INSERT INTO nodes (id, type, label, attrs, placeholder, scope) VALUES (:id, :type, :label, :attrs, 1, NULL) "
    "ON CONFLICT(id) DO UPDATE SET type = excluded.type, label = excluded.label, attrs = excluded.attrs "
    "WHERE nodes.placeholder = 1";
constexpr const char* kStoredNode = "SELECT placeholder, label, attrs, scope FROM nodes WHERE id = ?";
constexpr const char* kRecordOrigin =
    "INSERT OR IGNORE INTO edge_origins (from_id, to_id, type, scope, origin) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeclaredBy = "SELECT from_id, to_id, type FROM edge_origins WHERE scope = ? AND origin = ?";
constexpr const char* kForgetOrigin = "DELETE FROM edge_origins WHERE scope = ? AND origin = ?";
constexpr const char* kStillDeclared =
    "SELECT 1 FROM edge_origins WHERE from_id = ? AND to_id = ? AND type = ? LIMIT 1";
constexpr const char* kDeleteEdge = "DELETE FROM edges WHERE from_id = ? AND to_id = ? AND type = ?";
constexpr const char* kUntrackedOutgoing =
    "SELECT e.to_id, e.type FROM edges e WHERE e.from_id = ? AND NOT EXISTS ("
    "SELECT 1 FROM edge_origins o WHERE o.from_id = e.from_id AND o.to_id = e.to_id AND o.type = e.type)";
constexpr const char* kDemote = "UPDATE nodes SET label = '', attrs = '{}', placeholder = 1, scope = NULL WHERE id = ?";
constexpr const char* kTouchesAnEdge =
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM edges WHERE from_id = ?1) OR EXISTS (SELECT 1 FROM edges WHERE to_id = ?1)";
constexpr const char* kDeleteOrphan = "DELETE FROM nodes WHERE id = ? AND placeholder = 1";
constexpr const char* kEndpointCheck = "SELECT 1 FROM nodes WHERE id = ? UNION ALL SELECT 1 FROM nodes WHERE id = ?";
constexpr const char* kUpsertEdge =
    "INSERT INTO edges (from_id, to_id, type, attrs) VALUES (:from_id, :to_id, :type, :attrs) "
    "ON CONFLICT(from_id, to_id, type) DO UPDATE SET attrs = excluded.attrs";
constexpr const char* kPairEdge =
    "SELECT from_id, to_id, type, attrs FROM edges "
    "WHERE (from_id = ? AND to_id = ?) OR (from_id = ? AND to_id = ?) LIMIT 1";
constexpr const char* kNodeById = "SELECT id, type, label, attrs FROM nodes WHERE id = ?";
constexpr const char* kSubgraphNodes =
    "WITH RECURSIVE reachable(id, d) AS ("
    " VALUES(:seed, 0)"
    " UNION"
    " SELECT e.to_id, r.d + 1 FROM reachable r JOIN edges e ON e.from_id = r.id WHERE r.d < :depth"
    " UNION"
    " SELECT e.from_id, r.d + 1 FROM reachable r JOIN edges e ON e.to_id = r.id WHERE r.d < :depth"
    ") SELECT DISTINCT n.id, n.type, n.label, n.attrs FROM reachable r JOIN nodes n ON n.id = r.id";
// The node set travels as one JSON array parameter, so no node count can exceed the database's
// limit on bound parameters. The unary plus keeps the planner from probing the primary key with
// every (from, to) pair of the set, which is quadratic in its size; edges are found through the
// from_id index and their to_id tested against the set.
constexpr const char* kSubgraphEdges =
    "SELECT from_id, to_id, type, attrs FROM edges "
    "WHERE from_id IN (SELECT value FROM json_each(?1)) AND +to_id IN (SELECT value FROM json_each(?1))";

[[noreturn]] void raise_graph_error(const std::string& message, int code) {
  throw GraphDbError(message, code);
}

sqlite::OpenOptions open_options(sqlite::OpenMode mode) {
  return sqlite::OpenOptions{.mode = mode, .raise = raise_graph_error};
}

std::unordered_set<std::string> node_columns(const sqlite::Connection& db) {
  std::unordered_set<std::string> names;
  sqlite::Statement stmt(db, "PRAGMA table_info(nodes)");
  while (stmt.step()) {
    if (!stmt.is_null(1)) names.insert(stmt.text(1));
  }
  return names;
}

// Adds the columns a database made by an earlier version lacks. The check is repeated under the
// write lock of the file, so two processes opening one old database at once add each column
// once; a current database is only read.
void migrate(sqlite::Connection& db) {
  const auto present = node_columns(db);
  if (std::all_of(kNodeColumnsAdded.begin(), kNodeColumnsAdded.end(),
                  [&](const auto& column) { return present.count(column.first) > 0; })) {
    return;
  }
  sqlite::Transaction tx(db, sqlite::Transaction::Kind::immediate);
  const auto columns = node_columns(db);
  for (const auto& [name, ddl] : kNodeColumnsAdded) {
    if (!columns.count(name)) db.exec(ddl);
  }
  tx.commit();
}

void bootstrap(const stdfs::path& db_path) {
  sqlite::Connection db(db_path, open_options(sqlite::OpenMode::create));
  db.use_wal();
  for (const char* ddl : kSchemaDdl) db.exec(ddl);
  migrate(db);
}

std::string attrs_json(const Metadata& attrs) {
  if (!attrs.is_object() || attrs.empty()) return "{}";
  return json::dump(attrs);
}

int clamp(int value, int low, int high) {
  return std::min(std::max(value, low), high);
}

std::string as_text(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return str(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections and statements

struct GraphConnection::Impl {
  Impl(const stdfs::path& path, sqlite::OpenMode mode) : db(path, open_options(mode)) {}

  sqlite::Connection db;
  // Prepared statements kept for the connection's life, keyed by their text; a statement is
  // lent to one use at a time, and a nested use of the same text prepares a fresh one.
  struct Cached {
    std::unique_ptr<sqlite::Statement> stmt;
    bool in_use = false;
  };
  std::unordered_map<std::string, Cached> cache;
};

namespace {

// A statement leased from a connection's cache (or prepared for one use), reset and cleared
// when the lease ends.
class Statement {
 public:
  Statement(GraphConnection::Impl& conn, std::string_view sql) {
    std::string key(sql);
    auto it = conn.cache.find(key);
    if (it == conn.cache.end() || it->second.in_use) {
      auto stmt = std::make_unique<sqlite::Statement>(conn.db, key);
      if (it == conn.cache.end() && conn.cache.size() < kStatementCacheSize) {
        it = conn.cache.emplace(std::move(key), GraphConnection::Impl::Cached{std::move(stmt), false}).first;
      } else {
        owned_ = std::move(stmt);
      }
    }
    if (owned_) {
      stmt_ = owned_.get();
    } else {
      stmt_ = it->second.stmt.get();
      lease_ = &it->second.in_use;
      *lease_ = true;
    }
  }
  ~Statement() {
    stmt_->reset();
    if (lease_) *lease_ = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        stmt_->bind_null(index);
        break;
      case Value::value_t::boolean:
        stmt_->bind(index, std::int64_t{v.get<bool>() ? 1 : 0});
        break;
      case Value::value_t::number_integer:
        stmt_->bind(index, v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned:
        stmt_->bind(index, static_cast<std::int64_t>(v.get<std::uint64_t>()));
        break;
      case Value::value_t::number_float:
        stmt_->bind(index, v.get<double>());
        break;
      case Value::value_t::string:
        return bind_text(index, v.get_ref<const std::string&>(), true);
      default:
        return bind_text(index, json::dump(v), true);
    }
  }

  // Binds a text that must outlive the statement's run unless `copy` is set.
  void bind_text(int index, const std::string& text, bool copy = false) {
    if (copy) {
      stmt_->bind(index, std::string_view(text));
    } else {
      stmt_->bind_borrowed(index, text);
    }
  }
  void bind_text(const char* name, const std::string& text) { bind_text(stmt_->parameter_index(name), text); }
  void bind_int(const char* name, int value) { stmt_->bind(stmt_->parameter_index(name), std::int64_t{value}); }

  // Steps once; true while a row is available.
  bool step() { return stmt_->step(); }
  void run() { stmt_->run(); }
  // Makes the statement ready for its next run with new parameters.
  void reset() { stmt_->reset(); }

  Row row() const {
    int n = stmt_->column_count();
    Row out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (stmt_->column_type(i)) {
        case sqlite::ColumnType::integer:
          out.emplace_back(stmt_->int64(i));
          break;
        case sqlite::ColumnType::real:
          out.emplace_back(stmt_->real(i));
          break;
        case sqlite::ColumnType::null:
          out.emplace_back(nullptr);
          break;
        default: {
          std::size_t size = 0;
          const auto* data = static_cast<const char*>(stmt_->blob(i, size));
          out.emplace_back(std::string(data ? data : "", data ? size : 0));
        }
      }
    }
    return out;
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    while (step()) out.push_back(row());
    return out;
  }

 private:
  std::unique_ptr<sqlite::Statement> owned_;
  sqlite::Statement* stmt_ = nullptr;
  bool* lease_ = nullptr;
};

}  // namespace

GraphConnection::GraphConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphConnection::~GraphConnection() = default;

std::vector<Row> GraphConnection::fetch_all(std::string_view sql, const std::vector<Value>& params) {
  Statement stmt(*impl_, sql);
  for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
  return stmt.rows();
}

sqlite::Connection& GraphConnection::database() {
  return impl_->db;
}

// Every thread's connection to one store. The store and each thread that used it share this:
// the store closes all connections when it is destroyed, a thread closes its own when it ends.
struct SqliteGraphStore::Connections {
  std::mutex mutex;
  std::unordered_map<std::thread::id, std::unique_ptr<GraphConnection>> by_thread;
};

namespace {

// The stores a thread holds connections of, so that its connections close when it ends.
struct ThreadConnections {
  std::vector<std::weak_ptr<SqliteGraphStore::Connections>> stores;

  void remember(const std::shared_ptr<SqliteGraphStore::Connections>& c) {
    std::erase_if(stores, [](const auto& w) { return w.expired(); });
    for (const auto& w : stores) {
      if (!w.owner_before(c) && !c.owner_before(w)) return;
    }
    stores.push_back(c);
  }

  ~ThreadConnections() {
    const auto self = std::this_thread::get_id();
    for (const auto& w : stores) {
      if (auto c = w.lock()) {
        std::unique_ptr<GraphConnection> mine;
        {
          std::lock_guard lock(c->mutex);
          auto it = c->by_thread.find(self);
          if (it != c->by_thread.end()) {
            mine = std::move(it->second);
            c->by_thread.erase(it);
          }
        }
      }
    }
  }
};

thread_local ThreadConnections thread_connections;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store

// The resident graph and the connection that watches the database's data version for it. The
// watching connection never writes, so every commit of any other connection moves the version.
// A database file replaced under the store (deleted and made anew) is a new database: the watch
// follows the file at the store's path, as each thread's newly opened connection does.
//
// A graph is built on a connection of its own, outside the lock, by one thread at a time: the
// background builder, or a caller of memory_graph() that needs one at once. It is labelled with
// the version the watch read before the build's snapshot began, so a commit that slips in
// between only makes the graph look older than it is (and it is built again), never newer.
struct SqliteGraphStore::Resident {
  std::mutex mutex;
  std::unique_ptr<sqlite::Connection> watch;
  std::unique_ptr<sqlite::Statement> version;
  std::optional<std::pair<dev_t, ino_t>> watched_file;
  std::shared_ptr<const MemoryGraph> graph;
  std::int64_t graph_version = 0;
  // A build under way, by the builder thread or by a caller; the others wait for `built`.
  bool building = false;
  std::condition_variable built;
  std::thread builder;
  // The version whose background build failed: not tried again in the background until the
  // version moves (a caller of memory_graph() still tries, and sees the error).
  std::optional<std::int64_t> failed_version;
  // Moves whenever the watch follows a replaced file: a build begun before that is of the old
  // file, and versions of the old watch mean nothing to the new one.
  std::uint64_t epoch = 0;

  static std::optional<std::pair<dev_t, ino_t>> identity(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
  }

  // With `mutex` held: the database's version now, the watch opened (or reopened on a replaced
  // file) first, and a graph of a replaced file dropped.
  std::int64_t current_version(const stdfs::path& db_path, bool read_only) {
    const auto file = identity(db_path);
    if (watch && file && file != watched_file) {
      graph.reset();
      version.reset();
      watch.reset();
      failed_version.reset();
      ++epoch;
    }
    if (!watch) {
      auto opened = std::make_unique<sqlite::Connection>(
          db_path, open_options(read_only ? sqlite::OpenMode::read_only : sqlite::OpenMode::read_write));
      version = std::make_unique<sqlite::Statement>(*opened, "PRAGMA data_version");
      watch = std::move(opened);
      watched_file = file;
    }
    version->step();
    const std::int64_t v = version->int64(0);
    version->reset();
    return v;
  }

  static std::shared_ptr<const MemoryGraph> build(const stdfs::path& db_path) {
    sqlite::Connection db(db_path, open_options(sqlite::OpenMode::read_only));
    sqlite::Transaction snapshot(db, sqlite::Transaction::Kind::deferred);
    std::shared_ptr<const MemoryGraph> made = MemoryGraph::load(db);
    snapshot.commit();
    return made;
  }

  // With `mutex` held, at the end of a build begun in `begun`: publishes what it gave for the
  // version `at` unless the file was replaced meanwhile.
  void publish(std::shared_ptr<const MemoryGraph> made, std::int64_t at, std::uint64_t begun) {
    building = false;
    if (made && begun == epoch) {
      graph = std::move(made);
      graph_version = at;
    }
    built.notify_all();
  }
};

std::shared_ptr<const MemoryGraph> SqliteGraphStore::memory_graph() {
  Resident& r = *resident_;
  std::unique_lock lock(r.mutex);
  for (;;) {
    const std::int64_t at = r.current_version(db_path_, read_only_);
    if (r.graph && at == r.graph_version) return r.graph;
    if (r.building) {
      r.built.wait(lock);
      continue;
    }
    r.building = true;
    const std::uint64_t begun = r.epoch;
    lock.unlock();
    std::shared_ptr<const MemoryGraph> made;
    try {
      made = Resident::build(db_path_);
    } catch (...) {
      lock.lock();
      r.publish(nullptr, at, begun);
      throw;
    }
    lock.lock();
    r.publish(made, at, begun);
    if (begun != r.epoch) continue;
    return made;
  }
}

std::shared_ptr<const MemoryGraph> SqliteGraphStore::ready_graph() {
  Resident& r = *resident_;
  std::lock_guard lock(r.mutex);
  const std::int64_t at = r.current_version(db_path_, read_only_);
  if (r.graph && at == r.graph_version) return r.graph;
  if (r.building || r.failed_version == at) return nullptr;
  // The previous builder has published and is on its way out.
  if (r.builder.joinable()) r.builder.join();
  r.building = true;
  const std::uint64_t begun = r.epoch;
  try {
    r.builder = std::thread([this, &r, at, begun] {
      std::shared_ptr<const MemoryGraph> made;
      bool failed = false;
      try {
        made = Resident::build(db_path_);
      } catch (const std::exception& e) {
        failed = true;
        logger().warning("building the resident graph of %s failed: %s", db_path_, e.what());
      }
      std::lock_guard done(r.mutex);
      if (failed && begun == r.epoch) r.failed_version = at;
      r.publish(std::move(made), at, begun);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the calls answer from the database until one is.
    r.building = false;
  }
  return nullptr;
}

void SqliteGraphStore::warm_up() {
  try {
    ready_graph();
  } catch (const std::exception& e) {
    logger().debug("resident graph of %s not started: %s", db_path_, e.what());
  }
}

SqliteGraphStore::SqliteGraphStore(const stdfs::path& persist_dir, bool read_only)
    : db_path_(persist_dir / GRAPH_DB_FILE),
      read_only_(read_only),
      connections_(std::make_shared<Connections>()),
      resident_(std::make_unique<Resident>()) {
  std::error_code ec;
  stdfs::create_directories(persist_dir, ec);
  if (ec) raise_os_error(ec.value(), "cannot create the graph directory " + persist_dir.string());
  bool exists = stdfs::exists(db_path_, ec);
  if (!read_only_ || !exists) bootstrap(db_path_);
}

SqliteGraphStore::~SqliteGraphStore() {
  if (resident_->builder.joinable()) resident_->builder.join();
  std::unordered_map<std::thread::id, std::unique_ptr<GraphConnection>> all;
  {
    std::lock_guard lock(connections_->mutex);
    all.swap(connections_->by_thread);
  }
}

GraphConnection& SqliteGraphStore::conn() {
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(connections_->mutex);
    auto it = connections_->by_thread.find(self);
    if (it != connections_->by_thread.end()) return *it->second;
  }
  auto impl = std::make_unique<GraphConnection::Impl>(
      db_path_, read_only_ ? sqlite::OpenMode::read_only : sqlite::OpenMode::create);
  if (!read_only_) impl->db.exec(kPragmaSync);
  std::unique_ptr<GraphConnection> connection(new GraphConnection(std::move(impl)));
  GraphConnection& out = *connection;
  {
    std::lock_guard lock(connections_->mutex);
    connections_->by_thread[self] = std::move(connection);
  }
  thread_connections.remember(connections_);
  return out;
}

void SqliteGraphStore::close() {
  std::unique_ptr<GraphConnection> mine;
  std::lock_guard lock(connections_->mutex);
  auto it = connections_->by_thread.find(std::this_thread::get_id());
  if (it == connections_->by_thread.end()) return;
  mine = std::move(it->second);
  connections_->by_thread.erase(it);
}

void SqliteGraphStore::require_writable() const {
  if (read_only_) throw GraphDbError(kReadOnlyMessage, sqlite::kReadOnlyCode);
}

void SqliteGraphStore::upsert_nodes(const std::vector<GraphNode>& nodes) {
  require_writable();
  std::lock_guard lock(write_lock_);
  if (nodes.empty()) return;
  std::vector<std::string> attrs;
  attrs.reserve(nodes.size());
  for (const auto& n : nodes) attrs.push_back(attrs_json(n.attrs()));

  auto& c = *conn().impl_;
  sqlite::Transaction tx(c.db, sqlite::Transaction::Kind::immediate);
  {
    Statement stmt(c, kUpsertNode);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      stmt.bind_text(":id", nodes[i].id());
      stmt.bind_text(":type", nodes[i].type());
      stmt.bind_text(":label", nodes[i].label());
      stmt.bind_text(":attrs", attrs[i]);
      stmt.run();
      stmt.reset();
    }
  }
  tx.commit();
}

namespace {

// Writes each edge whose two endpoints exist, recording its declarers under `scope`; an edge with
// a missing endpoint is skipped with a warning. Runs inside the caller's transaction.
void write_edges(GraphConnection::Impl& c, const std::vector<GraphEdge>& edges,
                 const std::vector<DeclaredEdge>* declared, const std::string& scope) {
  Statement check(c, kEndpointCheck);
  Statement upsert(c, kUpsertEdge);
  std::optional<Statement> record;
  if (declared) record.emplace(c, kRecordOrigin);
  const std::size_t n = declared ? declared->size() : edges.size();
  for (std::size_t i = 0; i < n; ++i) {
    const GraphEdge& e = declared ? (*declared)[i].edge : edges[i];
    check.bind_text(1, e.from_id());
    check.bind_text(2, e.to_id());
    int found = 0;
    while (check.step()) ++found;
    check.reset();
    if (found < 2) {
      logger().warning("skipping edge %s -[%s]-> %s: one or both endpoints missing", e.from_id(), e.type(), e.to_id());
      continue;
    }
    const std::string attrs = attrs_json(e.attrs());
    upsert.bind_text(":from_id", e.from_id());
    upsert.bind_text(":to_id", e.to_id());
    upsert.bind_text(":type", e.type());
    upsert.bind_text(":attrs", attrs);
    upsert.run();
    upsert.reset();
    if (!declared) continue;
    for (const auto& origin : (*declared)[i].declared_by) {
      if (origin.empty()) continue;
      record->bind_text(1, e.from_id());
      record->bind_text(2, e.to_id());
      record->bind_text(3, e.type());
      record->bind_text(4, scope);
      record->bind_text(5, origin);
      record->run();
      record->reset();
    }
  }
}

void bind_node(Statement& stmt, const GraphNode& node, const std::string& attrs) {
  stmt.bind_text(":id", node.id());
  stmt.bind_text(":type", node.type());
  stmt.bind_text(":label", node.label());
  stmt.bind_text(":attrs", attrs);
}

}  // namespace

void SqliteGraphStore::upsert_edges(const std::vector<GraphEdge>& edges) {
  require_writable();
  std::lock_guard lock(write_lock_);
  if (edges.empty()) return;

  auto& c = *conn().impl_;
  sqlite::Transaction tx(c.db, sqlite::Transaction::Kind::immediate);
  write_edges(c, edges, nullptr, "");
  tx.commit();
}

void SqliteGraphStore::upsert_declared(const std::string& scope, const std::vector<DeclaredNode>& nodes,
                                       const std::vector<DeclaredEdge>& edges) {
  require_writable();
  std::lock_guard lock(write_lock_);
  if (nodes.empty() && edges.empty()) return;
  std::vector<std::string> attrs;
  attrs.reserve(nodes.size());
  for (const auto& n : nodes) attrs.push_back(attrs_json(n.node.attrs()));

  auto& c = *conn().impl_;
  sqlite::Transaction tx(c.db, sqlite::Transaction::Kind::immediate);
  {
    Statement own(c, kUpsertOwnNode);
    Statement placeholder(c, kUpsertPlaceholder);
    Statement stored(c, kStoredNode);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const GraphNode& node = nodes[i].node;
      if (!nodes[i].placeholder) {
        bind_node(own, node, attrs[i]);
        own.bind_text(":scope", scope);
        own.run();
        own.reset();
        continue;
      }
      stored.bind_text(1, node.id());
      std::vector<Row> rows = stored.rows();
      stored.reset();
      if (!rows.empty()) {
        const Row& row = rows.front();
        const bool stored_placeholder = row[0].is_number_integer() && row[0].get<std::int64_t>() != 0;
        const GraphNode held(node.id(), "", as_text(row[1]), safe_json_loads(row[2]));
        if (!stored_placeholder || node_information(node) <= node_information(held)) continue;
      }
      bind_node(placeholder, node, attrs[i]);
      placeholder.run();
      placeholder.reset();
    }
  }
  write_edges(c, {}, &edges, scope);
  tx.commit();
}

std::int64_t SqliteGraphStore::prune_documents(const std::string& scope, const std::vector<std::string>& node_ids) {
  require_writable();
  const std::vector<std::string> kept = non_empty(node_ids);
  if (kept.empty()) return 0;

  std::lock_guard lock(write_lock_);
  auto& c = *conn().impl_;
  sqlite::Transaction tx(c.db, sqlite::Transaction::Kind::immediate);
  // The nodes that lost an edge or their content, in the order met; those left as placeholders
  // without any edge go at the end.
  std::vector<std::string> touched;
  std::unordered_set<std::string> seen;
  auto touch = [&](const std::string& id) {
    if (seen.insert(id).second) touched.push_back(id);
  };
  {
    Statement declared(c, kDeclaredBy);
    Statement forget(c, kForgetOrigin);
    Statement still_declared(c, kStillDeclared);
    Statement delete_edge(c, kDeleteEdge);
    Statement untracked(c, kUntrackedOutgoing);
    Statement stored(c, kStoredNode);
    Statement demote(c, kDemote);
    auto drop = [&](const std::string& from, const std::string& to, const std::string& type) {
      delete_edge.bind_text(1, from);
      delete_edge.bind_text(2, to);
      delete_edge.bind_text(3, type);
      delete_edge.run();
      delete_edge.reset();
      touch(from);
      touch(to);
    };
    for (const auto& id : kept) {
      declared.bind_text(1, scope);
      declared.bind_text(2, id);
      std::vector<Row> own_edges = declared.rows();
      declared.reset();
      forget.bind_text(1, scope);
      forget.bind_text(2, id);
      forget.run();
      forget.reset();
      for (const auto& row : own_edges) {
        const std::string from = as_text(row[0]);
        const std::string to = as_text(row[1]);
        const std::string type = as_text(row[2]);
        still_declared.bind_text(1, from);
        still_declared.bind_text(2, to);
        still_declared.bind_text(3, type);
        const bool kept_by_others = still_declared.step();
        still_declared.reset();
        if (!kept_by_others) drop(from, to, type);
      }

      untracked.bind_text(1, id);
      std::vector<Row> outgoing = untracked.rows();
      untracked.reset();
      for (const auto& row : outgoing) drop(id, as_text(row[0]), as_text(row[1]));

      stored.bind_text(1, id);
      std::vector<Row> rows = stored.rows();
      stored.reset();
      if (!rows.empty()) {
        const Row& row = rows.front();
        const bool own_node = row[0].is_number_integer() && row[0].get<std::int64_t>() == 0;
        const bool owned_here = row[3].is_null() || as_text(row[3]) == scope;
        if (own_node && owned_here) {
          demote.bind_text(1, id);
          demote.run();
          demote.reset();
        }
        touch(id);
      }
    }

    Statement touches_an_edge(c, kTouchesAnEdge);
    Statement delete_orphan(c, kDeleteOrphan);
    for (const auto& id : touched) {
      touches_an_edge.bind_text(1, id);
      const bool linked = touches_an_edge.step();
      touches_an_edge.reset();
      if (linked) continue;
      delete_orphan.bind_text(1, id);
      delete_orphan.run();
      delete_orphan.reset();
    }
  }
  tx.commit();
  return static_cast<std::int64_t>(kept.size());
}

std::int64_t SqliteGraphStore::delete_nodes(const std::vector<std::string>& ids) {
  require_writable();
  const std::vector<std::string> kept = non_empty(ids);
  if (kept.empty()) return 0;

  std::lock_guard lock(write_lock_);
  auto& c = *conn().impl_;
  sqlite::Transaction tx(c.db, sqlite::Transaction::Kind::immediate);
  for (std::size_t begin = 0; begin < kept.size(); begin += kDeleteSlice) {
    std::size_t end = std::min(begin + kDeleteSlice, kept.size());
    std::string placeholders;
    for (std::size_t i = begin; i < end; ++i) placeholders += i == begin ? "?" : ",?";
    {
      Statement stmt(c, "DELETE FROM edges WHERE from_id IN (" + placeholders + ") OR to_id IN (" + placeholders + ")");
      int index = 1;
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = begin; i < end; ++i) stmt.bind_text(index++, kept[i]);
      }
      stmt.run();
    }
    {
      Statement stmt(
          c, "DELETE FROM edge_origins WHERE from_id IN (" + placeholders + ") OR to_id IN (" + placeholders + ")");
      int index = 1;
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = begin; i < end; ++i) stmt.bind_text(index++, kept[i]);
      }
      stmt.run();
    }
    {
      Statement stmt(c, "DELETE FROM nodes WHERE id IN (" + placeholders + ")");
      int index = 1;
      for (std::size_t i = begin; i < end; ++i) stmt.bind_text(index++, kept[i]);
      stmt.run();
    }
  }
  tx.commit();
  return static_cast<std::int64_t>(kept.size());
}

// The walk of the recursive statement that defines the neighbourhood (no visited set, repeated
// (id, hop) pairs dropped), run over the resident graph: a node's first appearance in that walk
// is its first discovery by a breadth-first walk, in the same order.
namespace {

// The neighbour traversal as a statement, for the calls made while the resident graph is being
// built: every hop within depth along the chosen direction (both ways for anything but "out"
// and "in"), each hop over an edge of the type when one is given; then `selection` over the
// distinct reached nodes other than the seed. Its results and their order are the resident
// graph's.
std::string neighbors_sql(const NeighborOptions& options, const char* selection) {
  const std::string predicate = options.edge_type ? " AND e.type = :etype" : "";
  const std::string forward =
      "SELECT e.to_id, t.d + 1 FROM traverse t JOIN edges e ON e.from_id = t.id WHERE t.d < :depth" + predicate;
  const std::string backward =
      "SELECT e.from_id, t.d + 1 FROM traverse t JOIN edges e ON e.to_id = t.id WHERE t.d < :depth" + predicate;
  std::string sql = "WITH RECURSIVE traverse(id, d) AS ( VALUES(:seed, 0) UNION ";
  if (options.direction == "out") {
    sql += forward;
  } else if (options.direction == "in") {
    sql += backward;
  } else {
    sql += forward + " UNION " + backward;
  }
  sql += " ) SELECT DISTINCT ";
  sql += selection;
  sql += " FROM traverse t JOIN nodes n ON n.id = t.id WHERE t.id != :seed";
  return sql;
}

// The ids of the first shortest path from `from_id` to `to_id` within `limit` hops, found by a
// breadth-first search of one-hop statements as the resident graph's search runs it.
std::optional<std::vector<std::string>> stored_chain(GraphConnection::Impl& c, const std::string& from_id,
                                                     const std::string& to_id, int limit) {
  std::unordered_map<std::string, std::string> parents{{from_id, ""}};
  std::unordered_map<std::string, int> depth_of{{from_id, 0}};
  std::deque<std::string> queue{from_id};
  bool found = false;
  // The depth-1 neighbour traversal in both directions, selecting ids only.
  const std::string one_hop = neighbors_sql(NeighborOptions{}, "n.id");
  while (!queue.empty() && !found) {
    std::string cur = std::move(queue.front());
    queue.pop_front();
    const int d = depth_of[cur];
    if (d >= limit) continue;
    Statement stmt(c, one_hop);
    stmt.bind_text(":seed", cur);
    stmt.bind_int(":depth", 1);
    while (stmt.step()) {
      std::string id = as_text(stmt.row()[0]);
      if (parents.count(id)) continue;
      parents.emplace(id, cur);
      depth_of.emplace(id, d + 1);
      if (id == to_id) {
        found = true;
        break;
      }
      queue.push_back(std::move(id));
    }
  }
  if (!found) return std::nullopt;
  std::vector<std::string> chain{to_id};
  while (chain.back() != from_id) chain.push_back(parents.at(chain.back()));
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace

std::vector<GraphNode> SqliteGraphStore::neighbors(const std::string& node_id, const NeighborOptions& options) {
  const auto g = ready_graph();
  if (!g) {
    Statement stmt(*conn().impl_, neighbors_sql(options, "n.id, n.type, n.label, n.attrs"));
    stmt.bind_text(":seed", node_id);
    stmt.bind_int(":depth", clamp(options.depth, 1, 5));
    if (options.edge_type) stmt.bind_text(":etype", *options.edge_type);
    return rows_to_nodes(stmt.rows());
  }
  const auto seed = g->find(node_id);
  if (!seed) return {};
  std::optional<std::int32_t> type;
  if (options.edge_type) type = g->edge_type(*options.edge_type).value_or(-1);
  const auto walk = options.direction == "out"  ? MemoryGraph::Walk::forwards
                    : options.direction == "in" ? MemoryGraph::Walk::backwards
                                                : MemoryGraph::Walk::both;
  const auto order = g->reach(*seed, clamp(options.depth, 1, 5), walk, type);
  std::vector<MemoryGraph::Index> found;
  found.reserve(order.size());
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (g->stored(order[i])) found.push_back(order[i]);
  }
  return g->records(found, conn());
}

std::optional<std::vector<GraphEdge>> SqliteGraphStore::path(const std::string& from_id, const std::string& to_id,
                                                             int max_depth) {
  if (from_id == to_id) return std::vector<GraphEdge>{};
  const int limit = clamp(max_depth, 1, 6);
  const auto g = ready_graph();
  if (!g) {
    auto& c = *conn().impl_;
    const auto chain = stored_chain(c, from_id, to_id, limit);
    if (!chain) return std::nullopt;
    std::vector<GraphEdge> edges;
    for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
      Statement stmt(c, kPairEdge);
      stmt.bind_text(1, (*chain)[i]);
      stmt.bind_text(2, (*chain)[i + 1]);
      stmt.bind_text(3, (*chain)[i + 1]);
      stmt.bind_text(4, (*chain)[i]);
      if (stmt.step()) edges.push_back(row_to_edge(stmt.row()));
    }
    if (edges.empty()) return std::nullopt;
    return edges;
  }
  const auto from = g->find(from_id);
  const auto to = g->find(to_id);
  if (!from || !to || !g->stored(*to)) return std::nullopt;
  const auto chain = g->shortest_chain(*from, *to, limit);
  if (!chain) return std::nullopt;

  // Each step's edge comes from the resident graph, the attrs from those it keeps; when the
  // database has changed since the graph was built, the step's edge is read as stored now.
  GraphConnection& connection = conn();
  std::vector<GraphEdge> edges;
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
    const auto u = (*chain)[i];
    const auto v = (*chain)[i + 1];
    if (const auto joining = g->joining(u, v)) {
      if (auto attrs = g->edge_attrs(joining->row, connection)) {
        edges.emplace_back(g->id(joining->from), g->id(joining->to), g->edge_type_name(joining->type),
                           std::move(*attrs));
        continue;
      }
    }
    Statement stmt(*connection.impl_, kPairEdge);
    stmt.bind_text(1, g->id(u));
    stmt.bind_text(2, g->id(v));
    stmt.bind_text(3, g->id(v));
    stmt.bind_text(4, g->id(u));
    if (stmt.step()) edges.push_back(row_to_edge(stmt.row()));
  }
  if (edges.empty()) return std::nullopt;
  return edges;
}

std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> SqliteGraphStore::subgraph(const std::string& node_id,
                                                                                     int depth) {
  const int d = clamp(depth, 0, 4);
  auto& c = *conn().impl_;
  if (d == 0) {
    Statement stmt(c, kNodeById);
    stmt.bind_text(1, node_id);
    if (stmt.step()) return {{row_to_node(stmt.row())}, {}};
    return {};
  }

  std::vector<GraphNode> nodes;
  {
    Statement stmt(c, kSubgraphNodes);
    stmt.bind_text(":seed", node_id);
    stmt.bind_int(":depth", d);
    nodes = rows_to_nodes(stmt.rows());
  }
  if (nodes.empty()) return {};

  Value ids = Value::array();
  for (const auto& n : nodes) ids.push_back(n.id());
  const std::string ids_json = json::dump(ids, json::Style{.ensure_ascii = false});
  std::vector<GraphEdge> edges;
  Statement stmt(c, kSubgraphEdges);
  stmt.bind_text(1, ids_json);
  while (stmt.step()) edges.push_back(row_to_edge(stmt.row()));
  return {std::move(nodes), std::move(edges)};
}

Metadata SqliteGraphStore::stats() {
  auto count_by_type = [](const MemoryGraph::Counts& counts, std::int64_t& total) {
    Metadata by_type = empty_metadata();
    for (const auto& [name, n] : counts) {
      const std::string type = name.empty() ? "<null>" : name;
      by_type[type] = (by_type.contains(type) ? by_type[type].get<std::int64_t>() : 0) + n;
      total += n;
    }
    return by_type;
  };
  // While the resident graph is being built, the counts come from the tables, in the same text
  // order of the types.
  auto stored_counts = [this](const char* sql) {
    MemoryGraph::Counts counts;
    Statement stmt(*conn().impl_, sql);
    while (stmt.step()) {
      Row row = stmt.row();
      counts.emplace_back(as_text(row[0]), row[1].is_number_integer() ? row[1].get<std::int64_t>() : 0);
    }
    return counts;
  };
  std::int64_t total_nodes = 0;
  std::int64_t total_edges = 0;
  Metadata nodes_by_type;
  Metadata edges_by_type;
  if (const auto g = ready_graph()) {
    nodes_by_type = count_by_type(g->node_counts(), total_nodes);
    edges_by_type = count_by_type(g->edge_counts(), total_edges);
  } else {
    // Both counts from one snapshot, as the graph's are.
    sqlite::Transaction snapshot(conn().impl_->db, sqlite::Transaction::Kind::deferred);
    nodes_by_type = count_by_type(stored_counts("SELECT type, COUNT(*) FROM nodes GROUP BY type"), total_nodes);
    edges_by_type = count_by_type(stored_counts("SELECT type, COUNT(*) FROM edges GROUP BY type"), total_edges);
    snapshot.commit();
  }

  Metadata out = empty_metadata();
  out["db_path"] = db_path_.string();
  out["read_only"] = read_only_;
  out["nodes_by_type"] = std::move(nodes_by_type);
  out["edges_by_type"] = std::move(edges_by_type);
  out["total_nodes"] = total_nodes;
  out["total_edges"] = total_edges;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Row converters

Metadata safe_json_loads(const Value& column) {
  if (!column.is_string() || column.get_ref<const std::string&>().empty()) return empty_metadata();
  try {
    Value v = json::parse(column.get_ref<const std::string&>(), json::ParseOptions{true});
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return empty_metadata();
}

GraphNode row_to_node(const Row& row) {
  Metadata attrs = row.size() > 3 ? safe_json_loads(row[3]) : empty_metadata();
  return GraphNode(row.size() > 0 ? as_text(row[0]) : "", row.size() > 1 ? as_text(row[1]) : "",
                   row.size() > 2 ? as_text(row[2]) : "", std::move(attrs));
}

std::vector<GraphNode> rows_to_nodes(const std::vector<Row>& rows) {
  std::vector<GraphNode> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row_to_node(row));
  return out;
}

GraphEdge row_to_edge(const Row& row) {
  Metadata attrs = row.size() > 3 ? safe_json_loads(row[3]) : empty_metadata();
  return GraphEdge(row.size() > 0 ? as_text(row[0]) : "", row.size() > 1 ? as_text(row[1]) : "",
                   row.size() > 2 ? as_text(row[2]) : "", std::move(attrs));
}

}  // namespace kesto::graph
