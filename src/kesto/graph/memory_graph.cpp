#include "kesto/graph/memory_graph.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "kesto/core/json.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/graph/sqlite_store.hpp"

namespace kesto::graph {

namespace {

using Index = MemoryGraph::Index;

std::string_view column_text(const sqlite::Statement& stmt, int column) {
  std::size_t size = 0;
  const auto* data = static_cast<const char*>(stmt.blob(column, size));
  return data ? std::string_view(data, size) : std::string_view();
}

// Per-thread visit marks over node indexes: a node is marked when its stamp equals the current
// epoch, so starting a new walk costs nothing however large the graph. Each walk that runs
// while another one's marks are still needed takes its own slot.
class Marks {
 public:
  // Starts a walk over a graph of `size` nodes; `with_values` when it keeps numbers per node.
  void begin(std::size_t size, bool with_values = false) {
    if (stamps_.size() < size) stamps_.resize(size, 0);
    if (with_values && values_.size() < size) values_.resize(size, 0);
    if (++epoch_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 1;
    }
  }
  bool test(Index i) const { return stamps_[static_cast<std::size_t>(i)] == epoch_; }
  // Marks i; true when it was not marked before.
  bool mark(Index i) {
    auto& s = stamps_[static_cast<std::size_t>(i)];
    if (s == epoch_) return false;
    s = epoch_;
    return true;
  }
  // A number kept per marked node (meaningful only for nodes marked in this walk).
  Index& value(Index i) { return values_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<std::uint32_t> stamps_;
  std::vector<Index> values_;
  std::uint32_t epoch_ = 0;
};

Marks& marks(int slot) {
  thread_local Marks slots[3];
  return slots[slot];
}

// Offsets of a compressed adjacency whose entries are grouped by `key_of` (one group per node).
template <class Key>
std::vector<std::int64_t> offsets_by(std::size_t nodes, std::size_t entries, Key key_of) {
  std::vector<std::int64_t> offsets(nodes + 1, 0);
  for (std::size_t e = 0; e < entries; ++e) ++offsets[static_cast<std::size_t>(key_of(e)) + 1];
  std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
  return offsets;
}

}  // namespace

MemoryGraph::~MemoryGraph() = default;

namespace {

std::size_t text_hash(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

}  // namespace

std::optional<Index> MemoryGraph::find(std::string_view id, std::size_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Index i = slots_[at];
    if (i < 0) return std::nullopt;
    if (hashes_[static_cast<std::size_t>(i)] == hash && ids_[static_cast<std::size_t>(i)] == id) return i;
  }
}

std::optional<Index> MemoryGraph::find(std::string_view id) const {
  return find(id, text_hash(id));
}

void MemoryGraph::grow_slots() {
  slots_.assign(std::max<std::size_t>(slots_.size() * 2, 1024), -1);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    std::size_t at = hashes_[i] & mask;
    while (slots_[at] >= 0) at = (at + 1) & mask;
    slots_[at] = static_cast<Index>(i);
  }
}

Index MemoryGraph::intern(std::string_view id) {
  const std::size_t hash = text_hash(id);
  if (auto found = find(id, hash)) return *found;
  if (ids_.size() >= static_cast<std::size_t>(std::numeric_limits<Index>::max())) {
    throw GraphDbError("the graph has too many nodes to hold in memory");
  }
  const auto index = static_cast<Index>(ids_.size());
  ids_.emplace_back(id);
  hashes_.push_back(hash);
  stored_.push_back(0);
  if ((ids_.size() + 1) * 2 > slots_.size()) {
    grow_slots();
  } else {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at] >= 0) at = (at + 1) & mask;
    slots_[at] = index;
  }
  return index;
}

std::optional<std::int32_t> MemoryGraph::edge_type(std::string_view type) const {
  auto it = std::lower_bound(edge_types_.begin(), edge_types_.end(), type,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == edge_types_.end() || *it != type) return std::nullopt;
  return static_cast<std::int32_t>(it - edge_types_.begin());
}

std::shared_ptr<MemoryGraph> MemoryGraph::load(sqlite::Connection& db) {
  auto g = std::make_shared<MemoryGraph>();
  std::map<std::string, std::int64_t, std::less<>> node_types;
  {
    sqlite::Statement stmt(db, "SELECT id, type FROM nodes ORDER BY rowid");
    while (stmt.step()) {
      const Index i = g->intern(column_text(stmt, 0));
      g->stored_[static_cast<std::size_t>(i)] = 1;
      const std::string_view type = column_text(stmt, 1);
      auto it = node_types.find(type);
      if (it == node_types.end()) it = node_types.emplace(std::string(type), 0).first;
      ++it->second;
    }
  }

  // The edges in row order, their types numbered as met until all types are known.
  std::vector<Index> from, to;
  std::vector<std::int32_t> type_met;
  std::map<std::string, std::int32_t, std::less<>> types_met;
  std::vector<std::string> type_names;
  {
    sqlite::Statement stmt(db, "SELECT from_id, to_id, type FROM edges ORDER BY rowid");
    while (stmt.step()) {
      from.push_back(g->intern(column_text(stmt, 0)));
      to.push_back(g->intern(column_text(stmt, 1)));
      const std::string_view type = column_text(stmt, 2);
      auto it = types_met.find(type);
      if (it == types_met.end()) {
        it = types_met.emplace(std::string(type), static_cast<std::int32_t>(type_names.size())).first;
        type_names.emplace_back(type);
      }
      type_met.push_back(it->second);
    }
  }
  const std::size_t n = g->ids_.size();
  const std::size_t m = from.size();
  if (m > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw GraphDbError("the graph has too many edges to hold in memory");
  }
  g->edge_rows_ = m;

  // Types by rank in text order, and the counts per type.
  std::vector<std::int32_t> by_rank(type_names.size());
  std::iota(by_rank.begin(), by_rank.end(), 0);
  std::sort(by_rank.begin(), by_rank.end(), [&](auto a, auto b) { return type_names[a] < type_names[b]; });
  std::vector<std::int32_t> rank_of(type_names.size());
  std::vector<std::int64_t> per_type(type_names.size(), 0);
  for (std::size_t r = 0; r < by_rank.size(); ++r) {
    rank_of[static_cast<std::size_t>(by_rank[r])] = static_cast<std::int32_t>(r);
    g->edge_types_.push_back(type_names[static_cast<std::size_t>(by_rank[r])]);
  }
  std::vector<std::int32_t> type(m);
  for (std::size_t e = 0; e < m; ++e) {
    type[e] = rank_of[static_cast<std::size_t>(type_met[e])];
    ++per_type[static_cast<std::size_t>(type[e])];
  }
  for (std::size_t r = 0; r < g->edge_types_.size(); ++r) g->edge_counts_.emplace_back(g->edge_types_[r], per_type[r]);
  for (auto& [name, count] : node_types) g->node_counts_.emplace_back(name, count);

  // Every id's position in text order.
  {
    std::vector<Index> sorted(n);
    std::iota(sorted.begin(), sorted.end(), 0);
    std::sort(sorted.begin(), sorted.end(), [&](Index a, Index b) { return g->id(a) < g->id(b); });
    g->text_rank_.assign(n, 0);
    for (std::size_t r = 0; r < n; ++r)
      g->text_rank_[static_cast<std::size_t>(sorted[r])] = static_cast<std::int32_t>(r);
  }

  // Both directions, each filled in row order and then put in its adjacency order.
  auto fill = [&](std::vector<std::int64_t>& offsets, std::vector<Entry>& entries, const std::vector<Index>& key,
                  const std::vector<Index>& other) {
    offsets = offsets_by(n, m, [&](std::size_t e) { return key[e]; });
    entries.resize(m);
    std::vector<std::int64_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t e = 0; e < m; ++e) {
      entries[static_cast<std::size_t>(next[static_cast<std::size_t>(key[e])]++)] =
          Entry{other[e], type[e], static_cast<std::int32_t>(e)};
    }
  };
  fill(g->out_offsets_, g->out_, from, to);
  fill(g->in_offsets_, g->in_, to, from);
  for (std::size_t v = 0; v < n; ++v) {
    auto out_begin = g->out_.begin() + g->out_offsets_[v];
    auto out_end = g->out_.begin() + g->out_offsets_[v + 1];
    std::sort(out_begin, out_end, [&](const Entry& a, const Entry& b) {
      const auto ra = g->text_rank_[static_cast<std::size_t>(a.node)];
      const auto rb = g->text_rank_[static_cast<std::size_t>(b.node)];
      return ra != rb ? ra < rb : a.type < b.type;
    });
    std::sort(g->in_.begin() + g->in_offsets_[v], g->in_.begin() + g->in_offsets_[v + 1],
              [](const Entry& a, const Entry& b) { return a.type != b.type ? a.type < b.type : a.row < b.row; });
  }

  g->steps_.resize(n);
  g->step_nodes_.reserve(2 * m);
  for (std::size_t v = 0; v < n; ++v) {
    const auto vi = static_cast<Index>(v);
    g->steps_[v] = Steps{static_cast<std::int64_t>(g->step_nodes_.size()), static_cast<std::int32_t>(g->out(vi).size()),
                         static_cast<std::int32_t>(g->in(vi).size())};
    for (const Entry& e : g->out(vi)) g->step_nodes_.push_back(e.node);
    for (const Entry& e : g->in(vi)) g->step_nodes_.push_back(e.node);
  }

  // One simple edge per ordered pair, from the pair's first row: the edges of one pair lie side
  // by side in the out-adjacency.
  std::vector<char> first_of_pair(m, 0);
  for (std::size_t v = 0; v < n; ++v) {
    for (auto i = g->out_offsets_[v]; i < g->out_offsets_[v + 1];) {
      auto j = i;
      std::int32_t first = g->out_[static_cast<std::size_t>(i)].row;
      while (j < g->out_offsets_[v + 1] &&
             g->out_[static_cast<std::size_t>(j)].node == g->out_[static_cast<std::size_t>(i)].node) {
        first = std::min(first, g->out_[static_cast<std::size_t>(j)].row);
        ++j;
      }
      first_of_pair[static_cast<std::size_t>(first)] = 1;
      i = j;
    }
  }
  auto simple = [&](std::vector<std::int64_t>& offsets, std::vector<Index>& items, const std::vector<Index>& key,
                    const std::vector<Index>& other) {
    offsets.assign(n + 1, 0);
    for (std::size_t e = 0; e < m; ++e) {
      if (first_of_pair[e]) ++offsets[static_cast<std::size_t>(key[e]) + 1];
    }
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    items.resize(static_cast<std::size_t>(offsets[n]));
    std::vector<std::int64_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t e = 0; e < m; ++e) {
      if (first_of_pair[e]) items[static_cast<std::size_t>(next[static_cast<std::size_t>(key[e])]++)] = other[e];
    }
  };
  simple(g->succ_offsets_, g->succ_, from, to);
  simple(g->pred_offsets_, g->pred_, to, from);

  return g;
}

std::span<const Index> MemoryGraph::steps(Index v, Walk walk) const {
  const Steps& at = steps_[static_cast<std::size_t>(v)];
  const Index* first = step_nodes_.data() + at.begin;
  switch (walk) {
    case Walk::forwards:
      return {first, static_cast<std::size_t>(at.outs)};
    case Walk::backwards:
      return {first + at.outs, static_cast<std::size_t>(at.ins)};
    case Walk::both:
      break;
  }
  return {first, static_cast<std::size_t>(at.outs) + static_cast<std::size_t>(at.ins)};
}

std::vector<Index> MemoryGraph::reach(Index seed, int depth, Walk walk, std::optional<std::int32_t> type) const {
  Marks& seen = marks(0);
  seen.begin(size());
  std::vector<Index> order{seed};
  seen.mark(seed);
  auto step = [&](std::span<const Entry> entries) {
    for (const Entry& e : entries) {
      if (type && e.type != *type) continue;
      if (seen.mark(e.node)) order.push_back(e.node);
    }
  };
  std::size_t begin = 0;
  for (int d = 0; d < depth && begin < order.size(); ++d) {
    const std::size_t end = order.size();
    for (std::size_t i = begin; i < end; ++i) {
      if (type) {
        if (walk != Walk::backwards) step(out(order[i]));
        if (walk != Walk::forwards) step(in(order[i]));
        continue;
      }
      if (i + 4 < end) __builtin_prefetch(&steps_[static_cast<std::size_t>(order[i + 4])]);
      for (const Index w : steps(order[i], walk)) {
        if (seen.mark(w)) order.push_back(w);
      }
    }
    begin = end;
  }
  return order;
}

std::optional<std::vector<Index>> MemoryGraph::shortest_chain(Index from, Index to, int limit) const {
  // Each node's parent is kept with its mark; the queue holds the nodes of one hop count after
  // another, so a node's hop count is that of its stretch of the queue.
  Marks& seen = marks(0);
  seen.begin(size(), true);
  // Kept per thread, as the marks are, so that a search allocates nothing once warm.
  thread_local std::vector<Index> queue;
  queue.assign(1, from);
  seen.mark(from);
  bool found = false;
  std::size_t hop_end = 1;
  int hops = 0;
  for (std::size_t head = 0; head < queue.size() && !found; ++head) {
    if (head == hop_end) {
      hop_end = queue.size();
      ++hops;
    }
    if (hops >= limit) break;
    const Index cur = queue[head];
    for (const Index w : steps(cur, Walk::both)) {
      if (!stored(w) || !seen.mark(w)) continue;
      seen.value(w) = cur;
      if (w == to) {
        found = true;
        break;
      }
      queue.push_back(w);
    }
  }
  if (!found) return std::nullopt;
  std::vector<Index> chain{to};
  while (chain.back() != from) chain.push_back(seen.value(chain.back()));
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<Index> MemoryGraph::reachable_within(Index seed, const std::vector<Index>& among, bool forwards) const {
  Marks& inside = marks(1);
  Marks& reached = marks(2);
  inside.begin(size());
  reached.begin(size());
  for (Index v : among) inside.mark(v);
  if (!inside.test(seed)) return {};
  std::vector<Index> todo{seed};
  reached.mark(seed);
  while (!todo.empty()) {
    const Index v = todo.back();
    todo.pop_back();
    for (const Index w : steps(v, forwards ? Walk::forwards : Walk::backwards)) {
      if (inside.test(w) && reached.mark(w)) todo.push_back(w);
    }
  }
  std::vector<Index> found;
  for (Index v : among) {
    if (v != seed && reached.test(v)) found.push_back(v);
  }
  return found;
}

std::vector<std::pair<Index, Index>> MemoryGraph::edges_among(const std::vector<Index>& nodes) const {
  Marks& inside = marks(1);
  inside.begin(size());
  std::vector<Index> by_text;
  for (Index v : nodes) {
    if (inside.mark(v)) by_text.push_back(v);
  }
  std::sort(by_text.begin(), by_text.end(), [&](Index a, Index b) { return text_rank(a) < text_rank(b); });
  std::vector<std::pair<Index, Index>> edges;
  std::vector<Entry> leaving;
  for (Index v : by_text) {
    leaving.clear();
    for (const Entry& e : out(v)) {
      if (inside.test(e.node)) leaving.push_back(e);
    }
    std::sort(leaving.begin(), leaving.end(),
              [](const Entry& a, const Entry& b) { return a.type != b.type ? a.type < b.type : a.row < b.row; });
    for (const Entry& e : leaving) edges.emplace_back(v, e.node);
  }
  return edges;
}

std::optional<MemoryGraph::Joining> MemoryGraph::joining(Index u, Index v) const {
  // The edges of one pair lie side by side in the out-adjacency, the first of them of the first
  // type.
  auto first_to = [&](Index from, Index to) -> std::optional<Joining> {
    for (const Entry& e : out(from)) {
      if (e.node == to) return Joining{from, to, e.type, e.row};
    }
    return std::nullopt;
  };
  if (auto forwards = first_to(u, v)) return forwards;
  return first_to(v, u);
}

std::optional<Metadata> MemoryGraph::edge_attrs(std::int32_t row, GraphConnection& conn) const {
  if (edge_attrs_kept_.load(std::memory_order_acquire) == Kept::unread) {
    std::lock_guard lock(edge_attrs_mutex_);
    if (edge_attrs_kept_.load(std::memory_order_relaxed) == Kept::unread) {
      // The endpoints and type of each row as this graph holds them, to tell whether the rows
      // read now are still those it was built from.
      const std::size_t m = edge_rows_;
      std::vector<Index> row_from(m), row_to(m);
      std::vector<std::int32_t> row_type(m);
      for (std::size_t v = 0; v < size(); ++v) {
        for (const Entry& e : out(static_cast<Index>(v))) {
          const auto r = static_cast<std::size_t>(e.row);
          row_from[r] = static_cast<Index>(v);
          row_to[r] = e.node;
          row_type[r] = e.type;
        }
      }
      std::vector<std::size_t> offsets{0};
      offsets.reserve(m + 1);
      std::string text;
      bool same = true;
      sqlite::Statement stmt(conn.database(), "SELECT from_id, to_id, type, attrs FROM edges ORDER BY rowid");
      while (same && stmt.step()) {
        const std::size_t r = offsets.size() - 1;
        same = r < m && column_text(stmt, 0) == id(row_from[r]) && column_text(stmt, 1) == id(row_to[r]) &&
               column_text(stmt, 2) == edge_type_name(row_type[r]);
        text += column_text(stmt, 3);
        offsets.push_back(text.size());
      }
      if (same && offsets.size() == m + 1) {
        edge_attr_offsets_ = std::move(offsets);
        edge_attr_text_ = std::move(text);
        edge_attrs_kept_.store(Kept::kept, std::memory_order_release);
      } else {
        edge_attrs_kept_.store(Kept::outdated, std::memory_order_release);
      }
    }
  }
  if (edge_attrs_kept_.load(std::memory_order_acquire) != Kept::kept) return std::nullopt;
  const auto r = static_cast<std::size_t>(row);
  const std::string_view text = std::string_view(edge_attr_text_)
                                    .substr(edge_attr_offsets_[r], edge_attr_offsets_[r + 1] - edge_attr_offsets_[r]);
  // Most edges carry no attrs.
  if (text == "{}") return empty_metadata();
  return safe_json_loads(Value(std::string(text)));
}

std::vector<GraphNode> MemoryGraph::records(const std::vector<Index>& wanted, GraphConnection& conn) const {
  if (!records_kept_.load(std::memory_order_acquire)) {
    std::lock_guard lock(records_mutex_);
    if (!records_kept_.load(std::memory_order_relaxed)) {
      std::vector<std::optional<GraphNode>> kept(size());
      for (const auto& row : conn.fetch_all("SELECT id, type, label, attrs FROM nodes")) {
        GraphNode node = row_to_node(row);
        if (auto i = find(node.id())) kept[static_cast<std::size_t>(*i)].emplace(std::move(node));
      }
      records_ = std::move(kept);
      records_kept_.store(true, std::memory_order_release);
    }
  }
  // A copy of a kept record counts one more holder of its shared fields, which lie scattered in
  // memory: the slot and then the fields of the records some places ahead are fetched early, so
  // the cache misses of many records overlap.
  const std::size_t n = wanted.size();
  auto record = [&](std::size_t k) -> const std::optional<GraphNode>& {
    return records_[static_cast<std::size_t>(wanted[k])];
  };
  std::vector<GraphNode> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 16 < n) __builtin_prefetch(&record(k + 16));
    if (k + 8 < n) {
      if (const auto& ahead = record(k + 8)) __builtin_prefetch(&ahead->id(), 1);
    }
    if (const auto& r = record(k)) out.push_back(*r);
  }
  return out;
}

}  // namespace kesto::graph
