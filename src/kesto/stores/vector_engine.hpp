#pragma once

// The embedded vector table engine: named tables of rows (id, doc_id, text, vector, metadata)
// kept in one SQLite database file inside a directory, with exhaustive nearest-neighbour
// search, an optional full-text index on `text`, and hybrid search that fuses the two
// rankings. Every process and connection that opens the same directory sees every committed
// write at once.
//
// Vector distance is the cosine distance, 1 - cos(query, row): 0 for the same direction, 1 for
// orthogonal vectors, 2 for opposite ones. A zero vector is orthogonal to everything. A row
// without a usable vector sorts after every other row.
//
// Thread safety: any thread may call any operation. A Database and every Table obtained from it
// share one writing connection, whose lock serialises writes and schema changes; every read
// runs on a read-only connection of its own (one per reading thread at a time), in a snapshot
// of the committed state, and waits for no write. Operations are atomic: a failed write leaves
// the table as it was.
//
// Vector search scans a copy of the table's vectors scaled to unit length. A write of this
// Database carries that copy along (only the blocks of rows it touched are copied), so a search
// after it loads nothing; a write by another connection or process is noticed by the table's
// generation, and the next search loads the table once. The copy of a generation is kept on
// disk too, as the table's vector map (see kVectorMapsDirName): a search that finds the map of
// the generation it reads scans the mapped file and loads nothing; one that loads the table has
// the map written in the background. A write carries the map it starts from along as it carries
// the cached copy, and a Database that wrote a table leaves the map of the table's latest
// generation when it closes.
//
// Errors: EngineError (a RuntimeError) for failures of the database itself, ValueError for a
// vector or name that does not fit, TableNotFoundError and TableExistsError as named, and
// MissingIndexError when a full-text query meets a table without the index.

#include <cstddef>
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

namespace kesto::stores::vectordb {

KESTO_ERROR_KIND(EngineError, RuntimeError);
KESTO_ERROR_KIND(TableNotFoundError, EngineError);
KESTO_ERROR_KIND(TableExistsError, EngineError);
// A full-text query met a table without the full-text index; callers catch it by type (its
// message, which says "INVERTED index", is for people).
KESTO_ERROR_KIND(MissingIndexError, EngineError);

// The file that holds every table of a directory.
inline constexpr const char* kDatabaseFileName = "vectors.sqlite3";
// The folder beside it that holds each table's vector map: the table's vectors at one
// generation, scaled to unit length, which a search scans where the file lies instead of
// loading the table. Derived data: the engine writes it again whenever it is missing or out of
// date, so copies and archives of a directory leave it out.
inline constexpr const char* kVectorMapsDirName = "vector-maps";

// One stored row. Only `id` is required; the other columns may hold no value when a row was
// written that way. An empty `vector` means the row holds no vector.
struct Row {
  std::string id;
  std::optional<std::string> doc_id;
  std::optional<std::string> text;
  std::vector<float> vector;
  std::optional<std::string> metadata;

  friend bool operator==(const Row&, const Row&) = default;
};

// A row as a query returns it, with its score: the cosine distance for a vector query (smaller
// is nearer), the fused relevance for a hybrid query (larger is better).
struct ScoredRow {
  Row row;
  std::optional<double> score;
};

// Reciprocal-rank fusion: each ranking adds 1 / (k + rank) to a row's relevance, ranks
// counted from 1.
struct ReciprocalRankFusion {
  double k = 60.0;
};

namespace detail {
struct Connection;
}

class Table {
 public:
  const std::string& name() const { return name_; }
  // The vector width fixed when the table was created.
  std::size_t dimension() const { return dimension_; }

  // In one transaction, inserts every row whose id is new and replaces every column of the
  // stored row for an id that exists. A row keeps its place in storage order when replaced.
  // When `rows` holds one id twice, the later row wins. Throws ValueError, before anything is
  // written, when a vector's length is not the table's width; EngineError on failure.
  void merge_insert(const std::vector<Row>& rows);

  // Makes sure the full-text index on `text` exists and covers the whole table; from then on
  // every write keeps it exact in the same transaction. Calling it again is cheap and changes
  // nothing a query can see. Unicode word splitting, case folding; no stemming and no stop
  // words. Throws EngineError when the index cannot be built.
  void create_fts_index();
  bool has_fts_index();

  // At most `limit` rows nearest to `query` first, each with its cosine distance; ties go in
  // storage order. Throws ValueError when the query's length is not the table's width.
  std::vector<ScoredRow> search(const std::vector<float>& query, std::size_t limit);

  // At most `limit` rows fused from the vector top `limit` and the full-text top `limit` for
  // `query_text`, most relevant first, each with its relevance. The query text is taken as
  // plain words (any of them may match), never as query syntax; a text without words leaves
  // only the vector side. Ties go by vector rank, then full-text rank, then storage order.
  // Throws MissingIndexError when the table has no full-text index; ValueError as search.
  std::vector<ScoredRow> hybrid_search(const std::vector<float>& query, std::string_view query_text, std::size_t limit,
                                       const ReciprocalRankFusion& fusion = {});

  // Deletes the rows whose doc_id is one of `doc_ids`, in one transaction. The ids are bound
  // as values, whatever characters they hold. Returns the number of rows deleted.
  std::int64_t delete_doc_ids(const std::vector<std::string>& doc_ids);
  // In one transaction, deletes the rows whose doc_id is one of `doc_ids` and then merges
  // `rows` as merge_insert does, so another connection sees either every old row of those
  // documents or every new one, never a table without them. Returns the number of rows
  // deleted. Throws ValueError as merge_insert, before anything is written; EngineError on
  // failure (nothing changed then).
  std::int64_t replace_doc_ids(const std::vector<std::string>& doc_ids, const std::vector<Row>& rows);

  // Every row whose doc_id is `doc_id`, in storage order, found through the table's doc_id
  // index (the whole table is never read).
  std::vector<Row> rows_of_doc(std::string_view doc_id);

  // Deletes every row whose id holds a value. Returns the number of rows deleted.
  std::int64_t delete_all();
  // In one transaction, deletes every row whose id holds a value and merges `rows` as
  // merge_insert does, so another connection sees the old rows or the new ones, never an empty
  // table, and a failure leaves the old rows. Returns the number of rows deleted. Throws
  // ValueError as merge_insert, before anything is written; EngineError on failure.
  std::int64_t replace_all(const std::vector<Row>& rows);

  std::int64_t count_rows();
  // Every row in storage order.
  std::vector<Row> to_rows();

  // The row id and metadata text, in storage order, of every row whose metadata member `key`
  // is a text that, leading blanks aside, sorts at or after `at_least`, and of every row whose
  // metadata is not strict JSON (for the caller to judge). Reads no text and no vector. Throws
  // ValueError for a key other than letters, digits and "_".
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> metadata_at_least(std::string_view key,
                                                                                     std::string_view at_least);
  // The rows with these row ids, in the order given; an id without a row (deleted meanwhile)
  // is left out.
  std::vector<Row> rows_at(const std::vector<std::int64_t>& rowids);

 private:
  friend class Database;
  Table(std::shared_ptr<detail::Connection> connection, std::string name, std::size_t dimension)
      : connection_(std::move(connection)), name_(std::move(name)), dimension_(dimension) {}

  std::shared_ptr<detail::Connection> connection_;
  std::string name_;
  std::size_t dimension_;
};

// How a Database meets a directory without a database file: `create` makes the directory and
// the file at once; `existing` creates nothing until the first create_table, and until then
// (or until another connection creates the file) answers as a database without tables.
enum class OpenMode { create, existing };

class Database {
 public:
  // Opens the engine's database in `directory`, in `create` mode creating the directory and the
  // database file when missing. Throws OSError when the directory cannot be created,
  // EngineError when the database cannot be opened (in `existing` mode, at the first operation
  // that finds the file).
  explicit Database(const std::filesystem::path& directory, OpenMode mode = OpenMode::create);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The table of that name (names ignore case). Throws TableNotFoundError.
  Table open_table(const std::string& name);
  // A new, empty table with vectors of `dimension` floats. Throws TableExistsError when the
  // name is taken, ValueError for a dimension of 0 or a name that is not 1-200 ASCII letters,
  // digits, "_" or "-" (or one reserved by the engine).
  Table create_table(const std::string& name, std::size_t dimension);
  // Removes the table with its rows and index. Throws TableNotFoundError.
  void drop_table(const std::string& name);
  bool has_table(const std::string& name);
  // Names of every table, in ascending order.
  std::vector<std::string> table_names();

  const std::filesystem::path& path() const { return path_; }

 private:
  // The open connection; none while the file is missing and `create` is false in `existing`
  // mode.
  std::shared_ptr<detail::Connection> connection(bool create);

  std::filesystem::path directory_;
  std::filesystem::path path_;
  OpenMode mode_;
  std::mutex open_mutex_;
  std::shared_ptr<detail::Connection> connection_;
};

// The full-text expression for plain words: `query_text` split at white space and control
// characters, each word
// quoted as a string (a double quote doubled), repeats dropped, at most 64 words, joined by
// " OR ". Empty when the text holds no word. Pure.
std::string fts_match_expression(std::string_view query_text);

// out[i] = dot(query, rows[i]) for `count` rows of `dimension` floats stored one after the
// other. Uses the widest vector instructions the processor offers. Pure; any thread.
void dot_products(const float* rows, std::size_t count, std::size_t dimension, const float* query, float* out);

}  // namespace kesto::stores::vectordb
