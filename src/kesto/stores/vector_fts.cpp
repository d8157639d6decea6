// The full-text index of a table: its triggers for other writers, its write settings, the
// index changes of this engine's own writes, and its creation.

#include <algorithm>
#include <map>
#include <set>

#include "kesto/stores/vector_engine_detail.hpp"

namespace kesto::stores::vectordb {

using namespace detail;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr std::size_t kMaxQueryWords = 64;

// The full-text index's own write settings, kept in the index itself (so later writes, small
// ones and other programs' too, keep them). No query result depends on them.
// - "hashsize": the most it holds of a write's new entries in memory before it writes them out
//   as a segment of its own. Its default (1 MB) cuts a batch of a few thousand rows into many
//   small segments, which it then spends most of the write merging again.
// - "automerge": off. Merging whenever four segments meet on a level (the default) rewrites
//   every entry once per fourfold growth of the index, which at a million rows written in
//   batches is a third of the whole write. Off, a level is merged when it holds 16 segments
//   (the index's "crisismerge"), so entries are rewritten about once per sixteenfold growth and
//   a query meets at most 15 segments a level.
constexpr std::pair<const char*, std::int64_t> kFtsWriteSettings[] = {{"hashsize", std::int64_t{64} << 20},
                                                                      {"automerge", 0}};

}  // namespace

namespace detail {

bool has_schema_object(const sqlite::Connection& db, const char* type, const std::string& name) {
  Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  st.bind(1, std::string_view(type)).bind(2, std::string_view(name));
  return st.step();
}

// Makes the three triggers that keep `table`'s full-text index exact for other writers, each
// standing aside while this engine writes (see kFtsOwner); replaces triggers of older files,
// which fire for every row.
void create_fts_triggers(Connection& c, const std::string& table) {
  const std::string t = quote_identifier(table);
  const std::string f = quote_identifier(fts_name(table));
  const std::string raw = fts_name(table);
  const std::string when = std::string(" WHEN NOT EXISTS (SELECT 1 FROM ") + quote_identifier(kFtsOwner) + ")";
  c.exec(std::string("CREATE TABLE IF NOT EXISTS ") + quote_identifier(kFtsOwner) + "(owner INTEGER)");
  for (const char* suffix : {"_ai", "_ad", "_au"}) c.exec("DROP TRIGGER IF EXISTS " + quote_identifier(raw + suffix));
  c.exec("CREATE TRIGGER " + quote_identifier(raw + "_ai") + " AFTER INSERT ON " + t + when + " BEGIN INSERT INTO " +
         f + "(rowid, text) VALUES (new.rowid, new.text); END");
  c.exec("CREATE TRIGGER " + quote_identifier(raw + "_ad") + " AFTER DELETE ON " + t + when + " BEGIN INSERT INTO " +
         f + "(" + f + ", rowid, text) VALUES ('delete', old.rowid, old.text); END");
  c.exec("CREATE TRIGGER " + quote_identifier(raw + "_au") + " AFTER UPDATE OF text ON " + t + when +
         " BEGIN INSERT INTO " + f + "(" + f + ", rowid, text) VALUES ('delete', old.rowid, old.text); INSERT INTO " +
         f + "(rowid, text) VALUES (new.rowid, new.text); END");
}

// Inside a write transaction: the triggers of `table` are the ones that stand aside for this
// engine, made anew when they are not.
void ensure_fts_triggers(Connection& c, const std::string& table) {
  bool current = has_schema_object(c.db, "table", kFtsOwner);
  for (const char* suffix : {"_ai", "_ad", "_au"}) {
    if (!current) break;
    Statement st(c.db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
    st.bind(1, std::string_view(fts_name(table) + suffix));
    current = st.step() && st.text(0).find(kFtsOwner) != std::string::npos;
  }
  if (!current) create_fts_triggers(c, table);
}

// Inside a write transaction: gives `table`'s full-text index the write settings above, once
// per connection and table. A file that cannot take them (an older SQLite) is written as before.
void tune_fts(Connection& c, const std::string& table) {
  const std::string key = text::ascii_lower(table);
  if (c.tuned_fts.count(key)) return;
  std::map<std::string, std::int64_t, std::less<>> stored;
  {
    Statement st(c.db, "SELECT k, v FROM " + quote_identifier(fts_name(table) + "_config") +
                           " WHERE k IN ('hashsize', 'automerge')");
    while (st.step()) stored[st.text(0)] = st.int64(1);
  }
  const std::string f = quote_identifier(fts_name(table));
  for (const auto& [name, value] : kFtsWriteSettings) {
    auto it = stored.find(name);
    if (it != stored.end() && it->second == value) continue;
    c.db.try_exec("INSERT INTO " + f + "(" + f + ", rank) VALUES ('" + name + "', " + std::to_string(value) + ")");
  }
  c.tuned_fts.insert(key);
}

// Applies the full-text changes of a write at its end, in ascending row order with a row's old
// text removed before its new text goes in: the index then keeps the whole batch in memory
// and writes it out once, at commit. (It writes out what it holds whenever a row comes out of
// order, and at the start of every statement that may need undoing halfway, which is why
// nothing else runs between these.)
void index_text(Connection& c, VectorChanges& changes) {
  if (changes.text_changes.empty()) return;
  auto& list = changes.text_changes;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.rowid != b.rowid) return a.rowid < b.rowid;
    return !a.insert && b.insert;
  });
  Statement insert(c.db, "INSERT INTO " + changes.fts + "(rowid, text) VALUES (?, ?)");
  Statement remove(c.db, "INSERT INTO " + changes.fts + "(" + changes.fts + ", rowid, text) VALUES ('delete', ?, ?)");
  for (const auto& change : list) {
    Statement& st = change.insert ? insert : remove;
    st.bind(1, change.rowid);
    bind_optional(st, 2, change.text);
    st.run();
    st.reset();
    changes.indexed.push_back(change.rowid);
  }
  list.clear();
}

}  // namespace detail

std::string fts_match_expression(std::string_view query_text) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  std::u32string current;
  auto flush = [&] {
    if (current.empty()) return;
    std::string word = text::encode(current);
    current.clear();
    if (words.size() >= kMaxQueryWords || !seen.insert(word).second) return;
    words.push_back(std::move(word));
  };
  for (char32_t cp : text::decode(query_text)) {
    // A NUL would end the expression early inside the full-text parser; all control
    // characters separate words.
    if (text::is_space(cp) || cp < 0x20 || cp == 0x7F) {
      flush();
    } else {
      current.push_back(cp);
    }
  }
  flush();
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char ch : word) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

void Table::create_fts_index() {
  std::lock_guard lock(connection_->mutex);
  Connection& c = *connection_;
  // Every upsert asks; an index that exists answers without a write transaction.
  if (c.require_entry(name_).fts) return;
  Transaction tx(c.db, Transaction::Kind::immediate);
  auto entry = c.require_entry(name_);
  // Once the index exists, every write keeps it exact inside its own transaction (this engine
  // itself, other writers through the triggers), so it already covers the whole table and
  // nothing needs rebuilding.
  if (entry.fts) return;
  const std::string f = quote_identifier(fts_name(name_));
  std::string content_literal = "'";
  for (char ch : name_) {
    if (ch == '\'') content_literal += '\'';
    content_literal += ch;
  }
  content_literal += "'";
  c.exec("CREATE VIRTUAL TABLE " + f + " USING fts5(text, content=" + content_literal +
         ", content_rowid='rowid', tokenize='unicode61 remove_diacritics 0')");
  create_fts_triggers(c, name_);
  tune_fts(c, name_);
  BulkCache bulk(c, BulkCache::kRows);
  c.exec("INSERT INTO " + f + "(" + f + ") VALUES ('rebuild')");
  {
    Statement st(c.db, std::string("UPDATE ") + quote_identifier(kCatalog) + " SET fts = 1 WHERE name = ?");
    st.bind(1, std::string_view(name_)).run();
  }
  tx.commit();
}

bool Table::has_fts_index() {
  Reader reader(*connection_);
  return detail::require_entry(reader.db(), name_).fts;
}

}  // namespace kesto::stores::vectordb
