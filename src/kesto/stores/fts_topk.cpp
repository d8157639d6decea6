#include "kesto/stores/fts_topk.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kesto/core/mutex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::stores::vectordb {

namespace {

using sqlite::quote_identifier;

// The index's BM25 constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// The rowid of the index record that holds the row count and the token total.
constexpr std::int64_t kAveragesRowid = 1;
// Word lists kept per table, counted in rows; past it the lists of other words are dropped.
constexpr std::size_t kMaxCachedPostings = 4'000'000;
// What all tables together keep, counted in rows of word lists and document lengths, and how
// many tables; past either the least recently ranked tables are dropped.
constexpr std::size_t kMaxCachedEntries = 8'000'000;
constexpr std::size_t kMaxCachedTables = 64;
// Below this share of the table, a word's document lengths are looked up one by one instead
// of reading every length of the table.
constexpr std::int64_t kSeekShare = 16;
constexpr const char* kHitCountFunction = "kesto_phrase_hits";

// The index does not hold what it should (a length missing for a matching row): the ranking
// is left to the index itself.
struct Inconsistent {};

// The index's variable-length integer, as it stores document lengths and totals.
std::optional<std::uint64_t> read_varint(const unsigned char*& p, const unsigned char* end) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (p >= end) return std::nullopt;
    unsigned char byte = *p++;
    v = (v << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return v;
  }
  if (p >= end) return std::nullopt;
  return (v << 8) | *p++;
}

// ---- the expression --------------------------------------------------------------------

// The quoted words of a plain-words expression, each as written (quotes included); none when
// the expression has another form.
std::optional<std::vector<std::string>> quoted_words(std::string_view expression) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < expression.size()) {
    if (!words.empty()) {
      if (expression.substr(i, 4) != " OR ") return std::nullopt;
      i += 4;
    }
    if (i >= expression.size() || expression[i] != '"') return std::nullopt;
    std::size_t start = i++;
    for (;;) {
      if (i >= expression.size()) return std::nullopt;
      if (expression[i] == '"') {
        if (i + 1 < expression.size() && expression[i + 1] == '"') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    words.emplace_back(expression.substr(start, i - start));
  }
  if (words.empty()) return std::nullopt;
  return words;
}

// ---- the hit-count function ------------------------------------------------------------

// The number of places where the query's phrase occurs in the current row, as the index's own
// phrase matching finds them.
void phrase_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  int count = 0;
  int rc = api->xInstCount(fts, &count);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, count);
}

SharedMutex registered_mutex;
std::unordered_set<sqlite3*> registered KESTO_GUARDED_BY(registered_mutex);

// Runs when the connection closes, so a later connection at the same address registers anew.
void forget_connection(void* handle) {
  WriterLock lock(registered_mutex);
  registered.erase(static_cast<sqlite3*>(handle));
}

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

// Makes the hit-count function known to the connection's full-text module; false when the
// module cannot take it.
bool ensure_hit_count_function(sqlite3* db) {
  {
    ReaderLock lock(registered_mutex);
    if (registered.count(db)) return true;
  }
  WriterLock lock(registered_mutex);
  if (registered.count(db)) return true;
  fts5_api* api = fts5_api_of(db);
  if (!api || api->iVersion < 2) return false;
  if (api->xCreateFunction(api, kHitCountFunction, db, phrase_hits, forget_connection) != SQLITE_OK) return false;
  registered.insert(db);
  return true;
}

// ---- the word lists --------------------------------------------------------------------

// The rows of one word as the index holds them, kept twice over without copying either whole
// on a write: by rowid, in blocks of about kBlockRows rows (ascending within and across
// blocks), each row with its class; and by class, a class being one (hits, length) pair, the
// number of places the word takes in a row and the row's length, each with its rows in
// ascending order. Every row of a class has the same share of the score, so a generation ranks
// the word by ordering its classes. Never changed once made; a later generation shares the
// blocks and classes a write did not touch.
constexpr std::size_t kBlockRows = 1024;

struct Block {
  std::vector<std::int64_t> rowids;
  std::vector<std::uint32_t> classes;
};

struct RowClass {
  std::uint32_t hits = 0;
  std::uint32_t length = 0;
  std::shared_ptr<const std::vector<std::int64_t>> rows;  // ascending; may be empty
};

std::uint64_t class_key(std::uint32_t hits, std::uint32_t length) {
  return (std::uint64_t{hits} << 32) | length;
}

// The classes of (hits, length) met so far, by key: open addressing, as a word of a million
// rows asks once per row and holds only a few hundred classes.
class ClassTable {
 public:
  ClassTable() { resize(64); }

  // The class of `key`, or `next` as a new one; whether it was added.
  std::pair<std::uint32_t, bool> find_or_add(std::uint64_t key, std::uint32_t next) {
    for (std::size_t at = slot(key);; at = (at + 1) & mask_) {
      if (!used_[at]) {
        used_[at] = 1;
        keys_[at] = key;
        values_[at] = next;
        if (++count_ * 2 > keys_.size()) resize(keys_.size() * 2);
        return {next, true};
      }
      if (keys_[at] == key) return {values_[at], false};
    }
  }

 private:
  std::size_t slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }

  void resize(std::size_t size) {
    std::vector<std::uint64_t> keys = std::move(keys_);
    std::vector<std::uint32_t> values = std::move(values_);
    std::vector<unsigned char> used = std::move(used_);
    keys_.assign(size, 0);
    values_.assign(size, 0);
    used_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) continue;
      std::size_t at = slot(keys[i]);
      while (used_[at]) at = (at + 1) & mask_;
      used_[at] = 1;
      keys_[at] = keys[i];
      values_[at] = values[i];
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::vector<unsigned char> used_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

struct Postings {
  std::vector<std::shared_ptr<const Block>> blocks;  // none empty
  // Of each block: its first rowid, and where its rows and classes lie, so that a look-up
  // reaches a block's rows in one step.
  std::vector<std::int64_t> firsts;
  struct Span {
    const std::int64_t* rowids;
    const std::uint32_t* classes;
    std::size_t size;
  };
  std::vector<Span> spans;
  std::vector<RowClass> classes;
  ClassTable class_of;
  std::size_t count = 0;

  void add_block(std::shared_ptr<const Block> block) {
    firsts.push_back(block->rowids.front());
    spans.push_back(Span{block->rowids.data(), block->classes.data(), block->rowids.size()});
    blocks.push_back(std::move(block));
  }

  // The class of `rowid`; none when the row does not hold the word.
  std::optional<std::uint32_t> class_of_row(std::int64_t rowid) const {
    auto b = std::upper_bound(firsts.begin(), firsts.end(), rowid);
    if (b == firsts.begin()) return std::nullopt;
    const Span& span = spans[static_cast<std::size_t>(b - firsts.begin()) - 1];
    const std::int64_t* it = std::lower_bound(span.rowids, span.rowids + span.size, rowid);
    if (it == span.rowids + span.size || *it != rowid) return std::nullopt;
    return span.classes[it - span.rowids];
  }
};

// The rows of one word at one generation: each class's share of the score worked out, and the
// rows by share, highest first (equal shares by ascending rowid), as runs of rows of one share.
struct WordRows {
  std::shared_ptr<const Postings> postings;
  std::vector<double> class_share;
  struct Run {
    double share;
    const std::int64_t* rows;  // ascending, never empty
    std::size_t size;
  };
  std::vector<Run> runs;
  // The rows of runs that join classes of equal share.
  std::vector<std::vector<std::int64_t>> joined;

  std::size_t size() const { return postings->count; }

  // The word's share of `rowid`'s score; 0 when the row does not hold the word.
  double share_of(std::int64_t rowid) const {
    auto c = postings->class_of_row(rowid);
    return c ? class_share[*c] : 0.0;
  }

  // A place in the rows by share.
  struct Cursor {
    std::size_t run = 0;
    std::size_t at = 0;
  };
  bool done(const Cursor& c) const { return c.run >= runs.size(); }
  std::int64_t rowid(const Cursor& c) const { return runs[c.run].rows[c.at]; }
  double share(const Cursor& c) const { return runs[c.run].share; }
  void next(Cursor& c) const {
    if (++c.at == runs[c.run].size) {
      ++c.run;
      c.at = 0;
    }
  }
};

// Document lengths of the whole table, by ascending rowid.
struct Lengths {
  std::vector<std::int64_t> rowids;
  std::vector<std::uint32_t> values;
};

// What a later generation takes over from an earlier one: the lists and lengths as they were,
// and the rows whose text the writes in between changed, which are read again when the list is
// first needed. Held only when every write in between is known (full_text_rows_written).
struct Inherited {
  std::shared_ptr<const Postings> postings;
  std::shared_ptr<const std::vector<std::int64_t>> changed;  // ascending
};

// What the ranking knows of one table at one generation.
struct TableState {
  std::int64_t generation = 0;
  std::int64_t row_count = 0;
  double average_length = 0.0;
  // Shared to look words up, exclusive to load them.
  SharedMutex mutex;
  std::shared_ptr<const Lengths> lengths KESTO_GUARDED_BY(mutex);
  // The lengths of an earlier generation and the rows changed since, when `lengths` is not read.
  std::shared_ptr<const Lengths> inherited_lengths KESTO_GUARDED_BY(mutex);
  std::shared_ptr<const std::vector<std::int64_t>> lengths_changed KESTO_GUARDED_BY(mutex);
  std::unordered_map<std::string, std::shared_ptr<const WordRows>> words KESTO_GUARDED_BY(mutex);
  std::unordered_map<std::string, Inherited> inherited KESTO_GUARDED_BY(mutex);
  std::size_t cached_postings KESTO_GUARDED_BY(mutex) = 0;
  // Everything this state holds, in entries, and when it was last ranked.
  std::atomic<std::size_t> entries{0};
  std::atomic<std::uint64_t> last_use{0};

  TableState() = default;
  TableState(const TableState&) = delete;
  TableState& operator=(const TableState&) = delete;
  ~TableState();

  void hold(std::size_t n);
  void release(std::size_t n);
};

std::atomic<std::size_t> cached_entries{0};
std::atomic<std::uint64_t> use_clock{0};

TableState::~TableState() {
  cached_entries -= entries.load();
}

void TableState::hold(std::size_t n) {
  entries += n;
  cached_entries += n;
}

void TableState::release(std::size_t n) {
  entries -= n;
  cached_entries -= n;
}

SharedMutex states_mutex;
// By file and table.
std::unordered_map<std::string, std::shared_ptr<TableState>> states KESTO_GUARDED_BY(states_mutex);

// Drops the least recently ranked tables other than `keep` while the cache is over its bounds.
// A ranking that still holds a dropped state finishes with it; its memory goes after that.
void trim_states(const TableState* keep) {
  WriterLock lock(states_mutex);
  std::size_t total = cached_entries.load();
  while (total > kMaxCachedEntries || states.size() > kMaxCachedTables) {
    auto victim = states.end();
    for (auto it = states.begin(); it != states.end(); ++it) {
      if (it->second.get() == keep) continue;
      if (victim == states.end() || it->second->last_use < victim->second->last_use) victim = it;
    }
    if (victim == states.end()) break;
    const std::size_t held = victim->second->entries.load();
    total = total > held ? total - held : 0;
    states.erase(victim);
  }
}

// ---- the writes this process made --------------------------------------------------------

// What one committed write changed: the table went from generation `from` to `from + 1`, and
// the indexed text of exactly `rowids` changed.
struct Written {
  std::int64_t from;
  std::shared_ptr<const std::vector<std::int64_t>> rowids;  // ascending
};

// Writes kept per table, and the most rows a write or a run of writes may have changed for the
// lists to be brought up to date rather than read again.
constexpr std::size_t kKeptWrites = 16;
constexpr std::size_t kMaxChangedRows = 512;

Mutex written_mutex;
// By file and table, oldest first.
std::unordered_map<std::string, std::deque<Written>> written KESTO_GUARDED_BY(written_mutex);

std::optional<std::string> key_of(sqlite::Connection& db, const std::string& fts_table) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (!file || !*file) return std::nullopt;
  return std::string(file) + '\x1f' + text::ascii_lower(fts_table);
}

std::shared_ptr<const std::vector<std::int64_t>> merged(const std::vector<std::int64_t>& a,
                                                        const std::vector<std::int64_t>& b) {
  auto out = std::make_shared<std::vector<std::int64_t>>();
  out->reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(*out));
  return out;
}

// The rows changed from generation `from` to `to`, when every write in between is known and
// they changed few enough rows; none otherwise.
std::shared_ptr<const std::vector<std::int64_t>> changed_between(const std::string& key, std::int64_t from,
                                                                 std::int64_t to) {
  if (to <= from || to - from > static_cast<std::int64_t>(kKeptWrites)) return nullptr;
  MutexLock lock(written_mutex);
  auto it = written.find(key);
  if (it == written.end()) return nullptr;
  std::shared_ptr<const std::vector<std::int64_t>> out;
  for (std::int64_t g = from; g < to; ++g) {
    auto w = std::find_if(it->second.begin(), it->second.end(), [&](const Written& x) { return x.from == g; });
    if (w == it->second.end()) return nullptr;
    out = out ? merged(*out, *w->rowids) : w->rowids;
    if (out->size() > kMaxChangedRows) return nullptr;
  }
  return out;
}

// ---- one table at one generation ---------------------------------------------------------

std::shared_ptr<TableState> state_for(sqlite::Connection& db, const std::string& fts_table, std::int64_t generation) {
  auto key = key_of(db, fts_table);
  if (!key) return nullptr;
  std::shared_ptr<TableState> previous;
  {
    ReaderLock lock(states_mutex);
    auto it = states.find(*key);
    if (it != states.end()) {
      if (it->second->generation == generation) return it->second;
      previous = it->second;
    }
  }
  auto state = std::make_shared<TableState>();
  state->generation = generation;
  std::int64_t token_count = 0;
  {
    sqlite::Statement st(db, "SELECT block FROM " + quote_identifier(fts_table + "_data") + " WHERE id = ?");
    st.bind(1, kAveragesRowid);
    if (st.step()) {
      std::size_t size = 0;
      const auto* p = static_cast<const unsigned char*>(st.blob(0, size));
      const unsigned char* end = p + size;
      auto rows = read_varint(p, end);
      auto tokens = read_varint(p, end);
      if (!rows || !tokens) throw Inconsistent{};
      state->row_count = static_cast<std::int64_t>(*rows);
      token_count = static_cast<std::int64_t>(*tokens);
    }
  }
  // As the index works it out; a table without rows has no matching row to score.
  state->average_length = static_cast<double>(token_count) / static_cast<double>(state->row_count);
  // The lists of an earlier generation carry over when this process made every write since.
  if (previous) {
    if (auto changed = changed_between(*key, previous->generation, generation)) {
      ReaderLock lock(previous->mutex);
      // Free, as the state is not published yet; held for the members it guards.
      WriterLock filling(state->mutex);
      // The words carried over before mostly share one list of changed rows; each distinct list
      // is merged with this write's rows once.
      std::map<const std::vector<std::int64_t>*, std::shared_ptr<const std::vector<std::int64_t>>> merged_lists;
      auto merged_once = [&](const std::shared_ptr<const std::vector<std::int64_t>>& earlier) {
        auto& slot = merged_lists[earlier.get()];
        if (!slot) slot = merged(*earlier, *changed);
        return slot;
      };
      std::size_t held = 0;
      for (const auto& [word, rows] : previous->words) {
        state->inherited.emplace(word, Inherited{rows->postings, changed});
        held += rows->size();
      }
      for (const auto& [word, old] : previous->inherited) {
        auto both = merged_once(old.changed);
        if (both->size() > kMaxChangedRows) continue;
        state->inherited.emplace(word, Inherited{old.postings, std::move(both)});
        held += old.postings->count;
      }
      if (previous->lengths) {
        state->inherited_lengths = previous->lengths;
        state->lengths_changed = changed;
      } else if (previous->inherited_lengths) {
        auto both = merged_once(previous->lengths_changed);
        if (both->size() <= kMaxChangedRows) {
          state->inherited_lengths = previous->inherited_lengths;
          state->lengths_changed = std::move(both);
        }
      }
      state->cached_postings = held;
      if (state->inherited_lengths) held += state->inherited_lengths->values.size();
      state->hold(held);
    }
  }
  WriterLock lock(states_mutex);
  auto& slot = states[*key];
  // Each state answers only for its own generation, so a reader of another one (a newer write,
  // or an older snapshot still open elsewhere) simply takes the slot.
  slot = state;
  return state;
}

std::uint32_t decode_length(const sqlite::Statement& st, int column) {
  std::size_t size = 0;
  const auto* p = static_cast<const unsigned char*>(st.blob(column, size));
  auto v = read_varint(p, p + size);
  if (!v) throw Inconsistent{};
  return static_cast<std::uint32_t>(*v);
}

// The length of each of `rowids` (ascending) as the index holds it now; none for a row it does
// not hold.
std::vector<std::optional<std::uint32_t>> lengths_now(sqlite::Connection& db, const std::string& fts_table,
                                                      const std::vector<std::int64_t>& rowids) {
  sqlite::Statement st(db, "SELECT sz FROM " + quote_identifier(fts_table + "_docsize") + " WHERE id = ?");
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(rowids.size());
  for (std::int64_t rowid : rowids) {
    st.bind(1, rowid);
    out.push_back(st.step() ? std::optional<std::uint32_t>(decode_length(st, 0)) : std::nullopt);
    st.reset();
  }
  return out;
}

void load_lengths(sqlite::Connection& db, const std::string& fts_table, TableState& state) KESTO_REQUIRES(state.mutex) {
  auto lengths = std::make_shared<Lengths>();
  if (state.inherited_lengths) {
    // The earlier generation's lengths with the changed rows read again.
    const Lengths& old = *state.inherited_lengths;
    const std::vector<std::int64_t>& changed = *state.lengths_changed;
    const auto now = lengths_now(db, fts_table, changed);
    lengths->rowids.reserve(old.rowids.size() + changed.size());
    lengths->values.reserve(old.rowids.size() + changed.size());
    std::size_t j = 0;
    auto add_changed = [&](std::optional<std::int64_t> below) {
      for (; j < changed.size() && (!below || changed[j] < *below); ++j) {
        if (now[j]) {
          lengths->rowids.push_back(changed[j]);
          lengths->values.push_back(*now[j]);
        }
      }
    };
    for (std::size_t i = 0; i < old.rowids.size(); ++i) {
      // Leaves j at the first changed row not below this one.
      add_changed(old.rowids[i]);
      if (j < changed.size() && changed[j] == old.rowids[i]) continue;  // as it is now, from the rows read again
      lengths->rowids.push_back(old.rowids[i]);
      lengths->values.push_back(old.values[i]);
    }
    add_changed(std::nullopt);
    state.release(old.values.size());
    state.inherited_lengths.reset();
    state.lengths_changed.reset();
  } else {
    sqlite::Statement st(db, "SELECT id, sz FROM " + quote_identifier(fts_table + "_docsize") + " ORDER BY id");
    lengths->rowids.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, state.row_count)));
    lengths->values.reserve(lengths->rowids.capacity());
    while (st.step()) {
      lengths->rowids.push_back(st.int64(0));
      lengths->values.push_back(decode_length(st, 1));
    }
  }
  state.hold(lengths->values.size());
  state.lengths = std::move(lengths);
}

// The document lengths of `rowids` (ascending), from the loaded lengths or one look-up each.
std::vector<std::uint32_t> lengths_of(sqlite::Connection& db, const std::string& fts_table, TableState& state,
                                      const std::vector<std::int64_t>& rowids) KESTO_REQUIRES(state.mutex) {
  std::vector<std::uint32_t> out;
  out.reserve(rowids.size());
  const bool few = static_cast<std::int64_t>(rowids.size()) * kSeekShare < state.row_count;
  if (!state.lengths && few) {
    for (const auto& length : lengths_now(db, fts_table, rowids)) {
      if (!length) throw Inconsistent{};
      out.push_back(*length);
    }
    return out;
  }
  if (!state.lengths) load_lengths(db, fts_table, state);
  const Lengths& all = *state.lengths;
  std::size_t j = 0;
  for (std::int64_t rowid : rowids) {
    while (j < all.rowids.size() && all.rowids[j] < rowid) ++j;
    if (j == all.rowids.size() || all.rowids[j] != rowid) throw Inconsistent{};
    out.push_back(all.values[j]);
  }
  return out;
}

// The word's rows ranked at `state`'s generation: every share is the very double the index's
// bm25() adds for this word, by the same operations in the same order.
std::shared_ptr<const WordRows> rank_word(const TableState& state, std::shared_ptr<const Postings> postings) {
  auto word = std::make_shared<WordRows>();
  word->postings = std::move(postings);
  const Postings& p = *word->postings;
  if (p.count == 0) return word;
  const auto rows = state.row_count;
  const auto matched = static_cast<std::int64_t>(p.count);
  double idf = std::log((static_cast<double>(rows - matched) + 0.5) / (static_cast<double>(matched) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  word->class_share.resize(p.classes.size());
  std::vector<std::uint32_t> order;
  order.reserve(p.classes.size());
  for (std::size_t c = 0; c < p.classes.size(); ++c) {
    const double freq = static_cast<double>(p.classes[c].hits);
    const double length = static_cast<double>(p.classes[c].length);
    word->class_share[c] = idf * ((freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * length / state.average_length)));
    if (!p.classes[c].rows->empty()) order.push_back(static_cast<std::uint32_t>(c));
  }
  const auto& share = word->class_share;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return share[a] > share[b]; });
  // Classes of equal share (different hits and lengths can give the same double) make one run
  // of equal shares, which goes in rowid order.
  std::size_t joins = 0;
  for (std::size_t k = 1; k < order.size(); ++k) joins += share[order[k]] == share[order[k - 1]] ? 1 : 0;
  word->joined.reserve(joins);
  for (std::size_t k = 0; k < order.size();) {
    std::size_t end = k + 1;
    while (end < order.size() && share[order[end]] == share[order[k]]) ++end;
    if (end - k == 1) {
      const auto& only = *p.classes[order[k]].rows;
      word->runs.push_back(WordRows::Run{share[order[k]], only.data(), only.size()});
    } else {
      std::vector<std::int64_t> all;
      for (std::size_t j = k; j < end; ++j) {
        const auto& r = *p.classes[order[j]].rows;
        all.insert(all.end(), r.begin(), r.end());
      }
      std::sort(all.begin(), all.end());
      word->joined.push_back(std::move(all));
      word->runs.push_back(WordRows::Run{share[order[k]], word->joined.back().data(), word->joined.back().size()});
    }
    k = end;
  }
  return word;
}

// The word's rows of ascending `rowids`, with the places it takes in each and each row's
// length, in blocks and classes.
std::shared_ptr<const Postings> build_postings(const std::vector<std::int64_t>& rowids,
                                               const std::vector<std::uint32_t>& hits,
                                               const std::vector<std::uint32_t>& lengths) {
  auto out = std::make_shared<Postings>();
  const std::size_t n = rowids.size();
  out->count = n;
  std::vector<std::vector<std::int64_t>> class_rows;
  std::shared_ptr<Block> block;
  for (std::size_t i = 0; i < n; ++i) {
    auto [c, added] =
        out->class_of.find_or_add(class_key(hits[i], lengths[i]), static_cast<std::uint32_t>(out->classes.size()));
    if (added) {
      out->classes.push_back(RowClass{hits[i], lengths[i], nullptr});
      class_rows.emplace_back();
    }
    class_rows[c].push_back(rowids[i]);
    if (!block) {
      block = std::make_shared<Block>();
      block->rowids.reserve(std::min(kBlockRows, n - i));
      block->classes.reserve(block->rowids.capacity());
    }
    block->rowids.push_back(rowids[i]);
    block->classes.push_back(c);
    if (block->rowids.size() == kBlockRows || i + 1 == n) {
      out->add_block(std::move(block));
      block.reset();
    }
  }
  for (std::size_t c = 0; c < class_rows.size(); ++c) {
    out->classes[c].rows = std::make_shared<const std::vector<std::int64_t>>(std::move(class_rows[c]));
  }
  return out;
}

std::string hits_query(const std::string& fts_table, bool one_row) {
  const std::string f = quote_identifier(fts_table);
  return std::string("SELECT rowid, ") + kHitCountFunction + "(" + f + ") FROM " + f + " WHERE " + f + " MATCH ?" +
         (one_row ? " AND rowid = ?" : " ORDER BY rowid");
}

// The word's rows read from the index.
std::shared_ptr<const Postings> load_postings(sqlite::Connection& db, const std::string& fts_table, TableState& state,
                                              const std::string& quoted_word) KESTO_REQUIRES(state.mutex) {
  std::vector<std::int64_t> rowids;
  std::vector<std::uint32_t> hits;
  {
    sqlite::Statement st(db, hits_query(fts_table, false));
    st.bind(1, std::string_view(quoted_word));
    while (st.step()) {
      rowids.push_back(st.int64(0));
      hits.push_back(static_cast<std::uint32_t>(st.int64(1)));
    }
  }
  std::vector<std::uint32_t> lengths;
  if (!rowids.empty()) lengths = lengths_of(db, fts_table, state, rowids);
  return build_postings(rowids, hits, lengths);
}

// An earlier generation's rows of the word with the changed rows read again, each as the index
// holds it now: only the blocks and classes those rows fall in are copied.
std::shared_ptr<const Postings> patch_postings(sqlite::Connection& db, const std::string& fts_table, TableState& state,
                                               const std::string& quoted_word, const Inherited& from)
    KESTO_REQUIRES(state.mutex) {
  const Postings& old = *from.postings;
  const std::vector<std::int64_t>& changed = *from.changed;
  std::vector<std::int64_t> now_rowids;
  std::vector<std::uint32_t> now_hits;
  {
    sqlite::Statement st(db, hits_query(fts_table, true));
    for (std::int64_t rowid : changed) {
      st.bind(1, std::string_view(quoted_word)).bind(2, rowid);
      if (st.step()) {
        now_rowids.push_back(rowid);
        now_hits.push_back(static_cast<std::uint32_t>(st.int64(1)));
      }
      st.reset();
    }
  }
  const std::vector<std::uint32_t> now_lengths = lengths_of(db, fts_table, state, now_rowids);
  auto out = std::make_shared<Postings>();
  out->classes = old.classes;
  out->class_of = old.class_of;
  out->count = old.count;
  // The classes of the rows read again; the rows each class loses and gains (ascending).
  std::vector<std::uint32_t> now_classes(now_rowids.size());
  for (std::size_t k = 0; k < now_rowids.size(); ++k) {
    auto [c, added] = out->class_of.find_or_add(class_key(now_hits[k], now_lengths[k]),
                                                static_cast<std::uint32_t>(out->classes.size()));
    if (added) {
      out->classes.push_back(
          RowClass{now_hits[k], now_lengths[k], std::make_shared<const std::vector<std::int64_t>>()});
    }
    now_classes[k] = c;
  }
  std::unordered_map<std::uint32_t, std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> moves;
  // The blocks in order, each block a changed row falls in made again. A changed row falls in
  // the last block starting at or before it (the first block when none does).
  const std::size_t blocks = old.blocks.size();
  out->blocks.reserve(blocks + 1);
  out->firsts.reserve(blocks + 1);
  out->spans.reserve(blocks + 1);
  auto keep = [&](std::shared_ptr<const Block> block) { out->add_block(std::move(block)); };
  std::size_t next_block = 0;
  std::size_t c = 0;  // into the changed rows
  std::size_t k = 0;  // into the rows read again
  while (c < changed.size()) {
    std::size_t b = static_cast<std::size_t>(std::upper_bound(old.firsts.begin(), old.firsts.end(), changed[c]) -
                                             old.firsts.begin());
    b = b == 0 ? 0 : b - 1;
    for (; next_block < std::min(b, blocks); ++next_block) keep(old.blocks[next_block]);
    // The changed rows up to the next block's first row.
    const bool last = b + 1 >= blocks;
    const std::int64_t limit = last ? 0 : old.firsts[b + 1];
    std::size_t c_end = c;
    while (c_end < changed.size() && (last || changed[c_end] < limit)) ++c_end;
    static const Block kEmpty;
    const Block& from_block = b < blocks ? *old.blocks[b] : kEmpty;
    Block made;
    made.rowids.reserve(from_block.rowids.size() + (c_end - c));
    made.classes.reserve(made.rowids.capacity());
    std::size_t i = 0;
    for (; c < c_end; ++c) {
      const std::int64_t rowid = changed[c];
      for (; i < from_block.rowids.size() && from_block.rowids[i] < rowid; ++i) {
        made.rowids.push_back(from_block.rowids[i]);
        made.classes.push_back(from_block.classes[i]);
      }
      if (i < from_block.rowids.size() && from_block.rowids[i] == rowid) {
        moves[from_block.classes[i]].first.push_back(rowid);
        --out->count;
        ++i;
      }
      if (k < now_rowids.size() && now_rowids[k] == rowid) {
        made.rowids.push_back(rowid);
        made.classes.push_back(now_classes[k]);
        moves[now_classes[k]].second.push_back(rowid);
        ++out->count;
        ++k;
      }
    }
    for (; i < from_block.rowids.size(); ++i) {
      made.rowids.push_back(from_block.rowids[i]);
      made.classes.push_back(from_block.classes[i]);
    }
    if (b < blocks) next_block = b + 1;
    // A block grown to twice its size is split; one emptied is dropped.
    const std::size_t parts = made.rowids.size() >= 2 * kBlockRows ? 2 : 1;
    const std::size_t per = (made.rowids.size() + parts - 1) / parts;
    for (std::size_t at = 0; at < made.rowids.size(); at += per) {
      const auto f = static_cast<std::ptrdiff_t>(at);
      const auto t = static_cast<std::ptrdiff_t>(std::min(at + per, made.rowids.size()));
      auto part = std::make_shared<Block>();
      part->rowids.assign(made.rowids.begin() + f, made.rowids.begin() + t);
      part->classes.assign(made.classes.begin() + f, made.classes.begin() + t);
      keep(std::move(part));
    }
  }
  for (; next_block < blocks; ++next_block) keep(old.blocks[next_block]);
  for (auto& [cls, move] : moves) {
    const std::vector<std::int64_t>& was = *out->classes[cls].rows;
    std::vector<std::int64_t> kept;
    kept.reserve(was.size());
    std::set_difference(was.begin(), was.end(), move.first.begin(), move.first.end(), std::back_inserter(kept));
    auto rows = std::make_shared<std::vector<std::int64_t>>();
    rows->reserve(kept.size() + move.second.size());
    std::set_union(kept.begin(), kept.end(), move.second.begin(), move.second.end(), std::back_inserter(*rows));
    out->classes[cls].rows = std::move(rows);
  }
  return out;
}

// The ranked rows of the word at the state's generation, from what is known of it or read.
std::shared_ptr<const WordRows> load_word(sqlite::Connection& db, const std::string& fts_table, TableState& state,
                                          const std::string& quoted_word) KESTO_REQUIRES(state.mutex) {
  auto it = state.inherited.find(quoted_word);
  std::shared_ptr<const Postings> postings;
  if (it != state.inherited.end()) {
    postings = patch_postings(db, fts_table, state, quoted_word, it->second);
    const std::size_t held = it->second.postings->count;
    state.release(held);
    state.cached_postings -= std::min(state.cached_postings, held);
    state.inherited.erase(it);
  } else {
    postings = load_postings(db, fts_table, state, quoted_word);
  }
  return rank_word(state, std::move(postings));
}

// ---- ranking ---------------------------------------------------------------------------

struct Candidate {
  double score;
  std::int64_t rowid;
};

bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.rowid < b.rowid;
}

// The best `limit` rows over the words' lists, `lists` in the expression's order. A row's score
// adds the words' shares in that order starting from 0, as the index does. The walk reads each
// list from its highest share down; every row not yet seen scores at most the sum of the shares
// under the read positions (floating-point addition is monotone, so summing those in the same
// order bounds it exactly), and the walk stops once the result's last row scores above that.
std::vector<Candidate> best_rows(const std::vector<const WordRows*>& lists, std::size_t limit) {
  std::vector<Candidate> best;
  if (lists.empty() || limit == 0) return best;
  if (lists.size() == 1) {
    const WordRows& only = *lists[0];
    best.reserve(std::min(limit, only.size()));
    for (WordRows::Cursor at; !only.done(at) && best.size() < limit; only.next(at)) {
      best.push_back(Candidate{0.0 + only.share(at), only.rowid(at)});
    }
    return best;
  }
  // The row's score, its share of list `from` known from the walk.
  auto score_of = [&](std::int64_t rowid, std::size_t from, double known) {
    double score = 0.0;
    for (std::size_t j = 0; j < lists.size(); ++j) score += j == from ? known : lists[j]->share_of(rowid);
    return score;
  };
  // A heap whose front is the worst row kept.
  std::vector<Candidate> heap;
  std::unordered_set<std::int64_t> seen;
  std::vector<WordRows::Cursor> read(lists.size());
  for (;;) {
    bool advanced = false;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const WordRows& list = *lists[i];
      if (list.done(read[i])) continue;
      advanced = true;
      const std::int64_t rowid = list.rowid(read[i]);
      const double share = list.share(read[i]);
      list.next(read[i]);
      if (!seen.insert(rowid).second) continue;
      Candidate c{score_of(rowid, i, share), rowid};
      if (heap.size() < limit) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), ranks_before);
      } else if (ranks_before(c, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), ranks_before);
        heap.back() = c;
        std::push_heap(heap.begin(), heap.end(), ranks_before);
      }
    }
    if (!advanced) break;
    if (heap.size() == limit) {
      double bound = 0.0;
      for (std::size_t i = 0; i < lists.size(); ++i) {
        const WordRows& list = *lists[i];
        bound += list.done(read[i]) ? 0.0 : list.share(read[i]);
      }
      if (heap.front().score > bound) break;
    }
  }
  std::sort(heap.begin(), heap.end(), ranks_before);
  return heap;
}

}  // namespace

std::vector<FullTextHit> full_text_ranking_exact(sqlite::Connection& db, const std::string& fts_table,
                                                 std::string_view expression, std::size_t limit) {
  const std::string f = quote_identifier(fts_table);
  sqlite::Statement st(db, "SELECT rowid, rank FROM " + f + " WHERE " + f + " MATCH ? ORDER BY rank, rowid LIMIT ?");
  const auto bounded = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  st.bind(1, expression).bind(2, bounded);
  std::vector<FullTextHit> hits;
  while (st.step()) hits.push_back(FullTextHit{st.int64(0), st.real(1)});
  return hits;
}

std::vector<FullTextHit> full_text_top_k(sqlite::Connection& db, const std::string& fts_table, std::int64_t generation,
                                         std::string_view expression, std::size_t limit) {
  if (limit == 0) return {};
  auto words = quoted_words(expression);
  if (!words || !ensure_hit_count_function(db.handle())) {
    return full_text_ranking_exact(db, fts_table, expression, limit);
  }
  try {
    auto state = state_for(db, fts_table, generation);
    if (!state) return full_text_ranking_exact(db, fts_table, expression, limit);
    state->last_use = ++use_clock;
    std::vector<std::shared_ptr<const WordRows>> held(words->size());
    bool missing = false;
    {
      ReaderLock lock(state->mutex);
      for (std::size_t i = 0; i < words->size(); ++i) {
        auto it = state->words.find((*words)[i]);
        if (it != state->words.end()) {
          held[i] = it->second;
        } else {
          missing = true;
        }
      }
    }
    bool loaded = false;
    if (missing) {
      // One loader per table at a time; a word another loader just read is taken as it is.
      WriterLock lock(state->mutex);
      for (std::size_t i = 0; i < words->size(); ++i) {
        if (held[i]) continue;
        const std::string& word = (*words)[i];
        auto it = state->words.find(word);
        if (it != state->words.end()) {
          held[i] = it->second;
          continue;
        }
        auto rows = load_word(db, fts_table, *state, word);
        loaded = true;
        if (state->cached_postings + rows->size() > kMaxCachedPostings) {
          state->words.clear();
          state->inherited.clear();
          state->release(state->cached_postings);
          state->cached_postings = 0;
        }
        state->cached_postings += rows->size();
        state->hold(rows->size());
        state->words.emplace(word, rows);
        held[i] = std::move(rows);
      }
    }
    if (loaded) trim_states(state.get());
    std::vector<const WordRows*> lists;
    for (const auto& w : held) {
      if (w->size() != 0) lists.push_back(w.get());
    }
    std::vector<FullTextHit> hits;
    for (const auto& c : best_rows(lists, limit)) hits.push_back(FullTextHit{c.rowid, -1.0 * c.score});
    return hits;
  } catch (const Inconsistent&) {
    return full_text_ranking_exact(db, fts_table, expression, limit);
  }
}

void full_text_rows_written(sqlite::Connection& db, const std::string& fts_table, std::int64_t from,
                            std::vector<std::int64_t> rowids) {
  auto key = key_of(db, fts_table);
  if (!key) return;
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  MutexLock lock(written_mutex);
  auto& kept = written[*key];
  // A write too large to carry the lists over is kept as a gap: nothing is carried across it.
  if (rowids.size() > kMaxChangedRows) {
    kept.clear();
    return;
  }
  kept.push_back(Written{from, std::make_shared<const std::vector<std::int64_t>>(std::move(rowids))});
  while (kept.size() > kKeptWrites) kept.pop_front();
}

}  // namespace kesto::stores::vectordb
