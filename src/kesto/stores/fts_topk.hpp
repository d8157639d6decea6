#pragma once

// The full-text ranking of the vector table engine: the best `limit` rows of a full-text index
// for a plain-words expression (quoted words joined by " OR ", as fts_match_expression makes
// it), ranked by the index's own BM25 (k1 1.2, b 0.75, the one column weighted 1), the most
// relevant first, equal scores in ascending rowid order.
//
// Two ways give the same rows in the same order with the same scores:
// - full_text_ranking_exact asks the index to score every matching row and sort them;
// - full_text_top_k keeps, per table and per word, the rows holding the word grouped by their
//   share of the score (the shares worked out once per group), and walks them from the highest
//   share down until no unseen row can enter the result, so a common word costs about `limit`
//   rows, not every row that holds it. The lists are read from the index itself (its own
//   tokenizer, its own phrase matching) the first time a word is asked for. When the table's
//   generation changes, the lists are read again, unless every write in between was made in
//   this process and told of (full_text_rows_written): then each list is carried over and only
//   the rows those writes changed are read again, when the word is next asked for; the new list
//   shares with the old one every block of rows and every group those rows do not fall in. A
//   committed write by any connection is seen at once either way.
//
// Both run inside the caller's read transaction on `db` and read only; `fts_table` is the name
// of the full-text table (not quoted). Errors: the connection's own error kind, as any
// statement of it raises. Thread safety: as the connection; the shared lists are guarded
// internally, so any number of connections and threads may rank at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/sqlite.hpp"

namespace kesto::stores::vectordb {

struct FullTextHit {
  std::int64_t rowid;
  // The index's bm25() value: negative, smaller is more relevant.
  double bm25;

  friend bool operator==(const FullTextHit&, const FullTextHit&) = default;
};

std::vector<FullTextHit> full_text_ranking_exact(sqlite::Connection& db, const std::string& fts_table,
                                                 std::string_view expression, std::size_t limit);

// `generation` identifies the table's content: any write changes it. An expression that is
// not a plain-words expression is ranked by full_text_ranking_exact.
std::vector<FullTextHit> full_text_top_k(sqlite::Connection& db, const std::string& fts_table, std::int64_t generation,
                                         std::string_view expression, std::size_t limit);

// Tells the ranking that a write just committed through `db` took the table of `fts_table`
// from generation `from` to `from + 1` and changed the indexed text of the rows `rowids` (any
// order, repeats allowed) and of no other row. Only a write that is told of exactly may be
// told of; one that is not is met by reading the lists again.
void full_text_rows_written(sqlite::Connection& db, const std::string& fts_table, std::int64_t from,
                            std::vector<std::int64_t> rowids);

}  // namespace kesto::stores::vectordb
