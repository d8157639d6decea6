#include "kesto/stores/lance_store.hpp"

#include <algorithm>
#include <system_error>

#include "kesto/core/clock.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"

namespace kesto::stores {

namespace {

Logger logger() {
  return get_logger("kesto.stores.lance_store");
}

constexpr std::string_view kChunkMarker = "::chunk-";

}  // namespace

// Document ids come from file paths and front matter, so any printable text is allowed; the
// ids are bound as values, never spliced into a statement. A chunk id is refused because
// deleting by it would silently delete nothing.
bool is_acceptable_doc_id(std::string_view id) {
  if (id.empty() || !text::is_valid_utf8(id)) return false;
  std::u32string cps = text::decode(id);
  if (cps.size() > kMaxDocIdLength) return false;
  for (char32_t c : cps) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  }
  auto marker = id.rfind(kChunkMarker);
  if (marker != std::string_view::npos) {
    std::string_view digits = id.substr(marker + kChunkMarker.size());
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return true;
}

namespace {

// The predicate a batch stands for, in SQL literal form, for the debug log only.
std::string predicate_text(const std::vector<std::string>& ids) {
  std::string out = "doc_id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '\'';
    for (char c : ids[i]) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
  out += ')';
  return out;
}

std::size_t fetch_size(const SearchOptions& options) {
  if (options.k < 0) throw ValueError("k must not be negative, got " + std::to_string(options.k));
  auto k = static_cast<std::size_t>(options.k);
  return options.where ? std::max<std::size_t>(4 * k, 20) : k;
}

// Keeps the hits that pass the filter, judged on their metadata with the row's own ids.
std::vector<Hit> apply_filter(std::vector<Hit> hits, const std::optional<MetadataFilter>& where) {
  if (!where || where->empty()) return hits;
  std::vector<Hit> kept;
  for (auto& hit : hits) {
    Metadata extended = hit.metadata();
    extended["doc_id"] = hit.doc_id();
    extended["id"] = hit.chunk_id();
    if (matches_where(extended, *where)) kept.push_back(std::move(hit));
  }
  return kept;
}

std::vector<Hit> first(std::vector<Hit> hits, std::size_t k) {
  if (hits.size() > k) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end());
  return hits;
}

}  // namespace

Metadata parse_stored_metadata(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return empty_metadata();
  // The writer spells not-a-number and the infinities as the bare words NaN, Infinity and
  // -Infinity (front matter such as ".nan" gives them), so the reader takes them back.
  Value parsed = json::parse(*stored, json::ParseOptions{.allow_nonfinite = true});
  if (parsed.is_null()) return empty_metadata();
  if (!parsed.is_object()) throw TypeError("stored metadata is not a JSON object: " + quote(*stored));
  return parsed;
}

std::string LanceStore::table_name_for(const std::string& collection) {
  return collection + "_" + kTableSuffix;
}

LanceStore::LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, Dimension dimension)
    : db_(persist_dir), dimension_(std::move(dimension)), table_name_(table_name_for(collection)) {
  table_ = ensure_table();
}

LanceStore::LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, OpenExisting)
    : db_(persist_dir, vectordb::OpenMode::existing), table_name_(table_name_for(collection)) {
  try {
    table_ = db_.open_table(table_name_);
  } catch (const vectordb::TableNotFoundError&) {
  }
}

std::unique_ptr<LanceStore> LanceStore::open_existing(const std::filesystem::path& persist_dir,
                                                      const std::string& collection) {
  return std::unique_ptr<LanceStore>(new LanceStore(persist_dir, collection, OpenExisting{}));
}

std::size_t LanceStore::resolve_dimension() const {
  if (!dimension_) throw RuntimeError("no vector width is known for a new table " + quote(table_name_));
  return dimension_->resolve();
}

vectordb::Table LanceStore::ensure_table(std::optional<std::size_t> width) {
  try {
    return db_.open_table(table_name_);
  } catch (const vectordb::TableNotFoundError&) {
  }
  std::size_t w = width ? *width : resolve_dimension();
  try {
    return db_.create_table(table_name_, w);
  } catch (const vectordb::TableExistsError&) {
    // Another store object or process created it in between.
    return db_.open_table(table_name_);
  }
}

vectordb::Table* LanceStore::table() {
  std::lock_guard lock(table_mutex_);
  return table_locked();
}

vectordb::Table* LanceStore::table_locked() {
  if (!table_ && !dimension_) {
    try {
      table_ = db_.open_table(table_name_);
    } catch (const vectordb::TableNotFoundError&) {
    }
  }
  return table_ ? &*table_ : nullptr;
}

vectordb::Table* LanceStore::set_table(vectordb::Table t) {
  std::lock_guard lock(table_mutex_);
  table_ = std::move(t);
  return &*table_;
}

std::optional<vectordb::Table> LanceStore::reading_table() {
  std::lock_guard lock(table_mutex_);
  vectordb::Table* t = table_locked();
  return t ? std::optional<vectordb::Table>(*t) : std::nullopt;
}

void LanceStore::rebuild_index(vectordb::Table& t) {
  try {
    t.create_fts_index();
  } catch (const std::exception& e) {
    logger().warning("FTS index creation failed — hybrid search unavailable: %s", e);
  }
}

namespace {

std::vector<vectordb::Row> rows_for(const std::vector<Chunk>& chunks, const std::vector<Vector>& embeddings) {
  if (chunks.size() != embeddings.size()) throw ValueError("chunks and embeddings length mismatch");
  for (const Chunk& c : chunks) {
    if (!is_acceptable_doc_id(c.doc_id())) throw ValueError("invalid doc_id in upsert: " + quote(c.doc_id()));
  }
  std::vector<vectordb::Row> rows;
  rows.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    rows.push_back(vectordb::Row{c.id(), c.doc_id(), c.text(), embeddings[i], json::dump(c.metadata())});
  }
  return rows;
}

}  // namespace

std::int64_t LanceStore::replace_docs(const std::vector<std::string>& doc_ids, const std::vector<Chunk>& chunks,
                                      const std::vector<Vector>& embeddings) {
  std::vector<vectordb::Row> rows = rows_for(chunks, embeddings);
  for (const auto& id : doc_ids) {
    if (!is_acceptable_doc_id(id)) throw ValueError("invalid doc_id in delete_docs: " + quote(id));
  }
  std::lock_guard lock(lock_);
  vectordb::Table* t = table();
  if (!t) {
    if (rows.empty()) return 0;  // no table: nothing to delete, nothing to write
    t = set_table(ensure_table(rows.front().vector.size()));
  }
  const std::int64_t deleted = t->replace_doc_ids(doc_ids, rows);
  if (!rows.empty()) rebuild_index(*t);
  return deleted;
}

std::vector<Hit> LanceStore::document_chunks(const std::string& doc_id) {
  std::vector<vectordb::Row> rows;
  if (auto t = reading_table()) rows = t->rows_of_doc(doc_id);
  std::vector<vectordb::ScoredRow> scored;
  scored.reserve(rows.size());
  for (auto& row : rows) scored.push_back(vectordb::ScoredRow{std::move(row), 0.0});
  return to_hits(scored, false);
}

void LanceStore::upsert(const std::vector<Chunk>& chunks, const std::vector<Vector>& embeddings) {
  if (chunks.size() != embeddings.size()) throw ValueError("chunks and embeddings length mismatch");
  if (chunks.empty()) return;
  std::vector<vectordb::Row> rows = rows_for(chunks, embeddings);
  std::lock_guard lock(lock_);
  vectordb::Table* t = table();
  if (!t) {
    t = set_table(ensure_table(rows.front().vector.size()));
  }
  t->merge_insert(rows);
  rebuild_index(*t);
}

std::vector<Hit> LanceStore::to_hits(const std::vector<vectordb::ScoredRow>& rows, bool invert_distance) {
  std::vector<Hit> hits;
  hits.reserve(rows.size());
  for (const auto& scored : rows) {
    const auto& row = scored.row;
    if (!row.doc_id) throw KeyError("'doc_id'");
    if (!row.text) throw KeyError("'text'");
    double value = scored.score.value_or(0.0);
    double score = invert_distance ? 1.0 - value : value;
    hits.emplace_back(row.id, *row.doc_id, *row.text, score, parse_stored_metadata(row.metadata));
  }
  return hits;
}

std::vector<Hit> LanceStore::search(const Vector& embedding, const SearchOptions& options) {
  std::size_t fetch = fetch_size(options);
  std::vector<vectordb::ScoredRow> rows;
  if (auto t = reading_table()) rows = t->search(embedding, fetch);
  auto hits = apply_filter(to_hits(rows, true), options.where);
  return first(std::move(hits), static_cast<std::size_t>(options.k));
}

std::vector<Hit> LanceStore::hybrid_search(const Vector& embedding, const std::string& query_text,
                                           const SearchOptions& options) {
  std::size_t fetch = fetch_size(options);
  std::vector<Hit> hits;
  if (auto t = reading_table()) {
    try {
      hits = to_hits(t->hybrid_search(embedding, query_text, fetch, reranker_), false);
    } catch (const vectordb::MissingIndexError& e) {
      logger().warning("FTS index not found, falling back to vector-only search: %s", e);
      hits = to_hits(t->search(embedding, fetch), true);
    }
  }
  hits = apply_filter(std::move(hits), options.where);
  return first(std::move(hits), static_cast<std::size_t>(options.k));
}

namespace {

// Rows read per request while a recency listing fills its limit.
constexpr std::size_t kRecentBatch = 256;

// The rows `changed_after` admits, most recent first (ties in storage order), then those that
// pass `where`, cut to `limit`. Only the metadata of the rows the text bound lets through is
// read whole; the rows themselves are read in batches until the limit is reached.
std::vector<Hit> recent_rows(vectordb::Table& table, const ChangedAfter& changed,
                             const std::optional<MetadataFilter>& where, std::optional<std::size_t> limit) {
  // Every form parse_instant reads begins with the date, and no offset moves an instant by a
  // day: whatever changed after `after` names a date from the day before it on.
  const std::string bound = utc_timestamp(static_cast<std::time_t>(changed.after) - 86400).substr(0, 10);
  std::vector<std::pair<double, std::int64_t>> admitted;  // instant, row id
  for (const auto& [rowid, metadata] : table.metadata_at_least(changed.field, bound)) {
    Metadata meta;
    try {
      meta = parse_stored_metadata(metadata);
    } catch (const std::exception&) {
      continue;  // unreadable metadata names no change
    }
    auto member = meta.find(changed.field);
    if (member == meta.end() || !member->is_string()) continue;
    auto instant = parse_instant(member->get_ref<const std::string&>());
    if (instant && *instant > changed.after) admitted.emplace_back(*instant, rowid);
  }
  std::stable_sort(admitted.begin(), admitted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Hit> out;
  for (std::size_t start = 0; start < admitted.size() && (!limit || out.size() < *limit); start += kRecentBatch) {
    std::vector<std::int64_t> rowids;
    for (std::size_t i = start; i < std::min(admitted.size(), start + kRecentBatch); ++i) {
      rowids.push_back(admitted[i].second);
    }
    std::vector<vectordb::ScoredRow> scored;
    for (auto& row : table.rows_at(rowids)) scored.push_back(vectordb::ScoredRow{std::move(row), 0.0});
    for (auto& hit : apply_filter(LanceStore::to_hits(scored, false), where)) {
      if (limit && out.size() >= *limit) break;
      out.push_back(std::move(hit));
    }
  }
  return out;
}

}  // namespace

std::vector<Hit> LanceStore::list(const ListOptions& options) {
  if (options.limit && *options.limit < 0) {
    throw ValueError("limit must not be negative, got " + std::to_string(*options.limit));
  }
  if (options.changed_after) {
    auto t = reading_table();
    if (!t) return {};
    std::optional<std::size_t> limit;
    if (options.limit && *options.limit != 0) limit = static_cast<std::size_t>(*options.limit);
    return recent_rows(*t, *options.changed_after, options.where, limit);
  }
  std::vector<vectordb::Row> rows;
  if (auto t = reading_table()) rows = t->to_rows();
  std::vector<vectordb::ScoredRow> scored;
  scored.reserve(rows.size());
  for (auto& row : rows) scored.push_back(vectordb::ScoredRow{std::move(row), 0.0});
  auto hits = apply_filter(to_hits(scored, false), options.where);
  if (options.limit && *options.limit != 0) hits = first(std::move(hits), static_cast<std::size_t>(*options.limit));
  return hits;
}

std::int64_t LanceStore::delete_docs(const std::string& doc_id) {
  return delete_docs(std::vector<std::string>{doc_id});
}

std::int64_t LanceStore::delete_docs(const std::vector<std::string>& doc_ids) {
  for (const auto& id : doc_ids) {
    if (!is_acceptable_doc_id(id)) throw ValueError("invalid doc_id in delete_docs: " + quote(id));
  }
  if (doc_ids.empty()) return 0;
  std::lock_guard lock(lock_);
  vectordb::Table* t = table();
  for (std::size_t start = 0; start < doc_ids.size(); start += kDeleteBatch) {
    std::vector<std::string> batch(
        doc_ids.begin() + static_cast<std::ptrdiff_t>(start),
        doc_ids.begin() + static_cast<std::ptrdiff_t>(std::min(doc_ids.size(), start + kDeleteBatch)));
    if (logger().enabled_for(LogLevel::debug)) {
      logger().debug("delete_docs: %d ids from %s: %s", batch.size(), table_name_, predicate_text(batch));
    }
    if (t) t->delete_doc_ids(batch);
  }
  return static_cast<std::int64_t>(doc_ids.size());
}

void LanceStore::clear_zone() {
  std::lock_guard lock(lock_);
  vectordb::Table* t = table();
  if (!t) return;  // no table: the zone is already empty
  try {
    t->delete_all();
    return;
  } catch (const std::exception& first_error) {
    std::string cause = first_error.what();
    std::size_t old_width = t->dimension();
    try {
      db_.drop_table(table_name_);
    } catch (const std::exception&) {
      // The check below decides whether the zone is empty after all.
    }
    std::int64_t left =
        set_table(ensure_table(dimension_ ? std::nullopt : std::optional<std::size_t>(old_width)))->count_rows();
    if (left != 0) {
      throw RuntimeError("could not clear " + quote(table_name_) + ": " + std::to_string(left) +
                         " rows remain after: " + cause);
    }
  }
}

ZoneBundle LanceStore::export_zone() {
  std::vector<vectordb::Row> rows;
  if (auto t = reading_table()) rows = t->to_rows();
  ZoneBundle bundle;
  bundle.ids.reserve(rows.size());
  for (auto& row : rows) {
    Metadata meta = parse_stored_metadata(row.metadata);
    meta["doc_id"] = row.doc_id ? Value(*row.doc_id) : Value();
    bundle.ids.push_back(std::move(row.id));
    bundle.embeddings.push_back(std::move(row.vector));
    bundle.documents.push_back(row.text.value_or(std::string()));
    bundle.metadatas.push_back(std::move(meta));
  }
  return bundle;
}

namespace {

// The bundle's rows for the engine, each document id taken out of its metadata's "doc_id".
std::vector<vectordb::Row> bundle_rows(const ZoneBundle& data) {
  const std::size_t n = data.ids.size();
  auto check = [n](std::size_t size, int position, const char* name) {
    if (size != n) {
      throw ValueError("zone bundle list " + std::to_string(position) + " (" + quote(name) + ") holds " +
                       std::to_string(size) + " elements but 'ids' holds " + std::to_string(n));
    }
  };
  check(data.embeddings.size(), 2, "embeddings");
  check(data.documents.size(), 3, "documents");
  check(data.metadatas.size(), 4, "metadatas");
  std::vector<vectordb::Row> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& element = data.metadatas[i];
    if (!element.is_null() && !element.is_object()) {
      throw TypeError("zone bundle metadata " + std::to_string(i) + " is not a map");
    }
    Metadata meta = element.is_object() ? element : empty_metadata();
    std::string doc_id;
    if (auto found = meta.find("doc_id"); found != meta.end()) {
      doc_id = str(*found);
      meta.erase(found);
    }
    rows.push_back(vectordb::Row{data.ids[i], doc_id, data.documents[i], data.embeddings[i], json::dump(meta)});
  }
  return rows;
}

}  // namespace

void LanceStore::import_zone(const ZoneBundle& data) {
  if (data.ids.empty()) return;
  const std::vector<vectordb::Row> rows = bundle_rows(data);
  std::lock_guard lock(lock_);
  vectordb::Table* t = table();
  if (!t) {
    t = set_table(ensure_table(rows.front().vector.size()));
  }
  t->merge_insert(rows);
  rebuild_index(*t);
}

void LanceStore::replace_zone(const ZoneBundle& data) {
  const std::vector<vectordb::Row> rows = bundle_rows(data);
  std::lock_guard lock(lock_);
  vectordb::Table* t = table();
  if (!t) {
    if (rows.empty()) return;  // no table and nothing to hold: the zone is already so
    t = set_table(ensure_table(rows.front().vector.size()));
  }
  t->replace_all(rows);
  if (!rows.empty()) rebuild_index(*t);
}

std::int64_t LanceStore::count_rows() {
  auto t = reading_table();
  return t ? t->count_rows() : 0;
}

}  // namespace kesto::stores
