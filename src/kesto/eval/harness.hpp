#pragma once

// Retrieval evaluation on a golden set: labelled queries read from YAML, each answered by a
// retriever and scored with recall at k, MRR at k and hit at 1, then averaged overall and per
// axis. The harness knows nothing of the assembled system; the retriever is a function, so the
// live pipelines and test fakes plug in the same way. The report holds no time, setting or
// system identity: the same retriever answers always give the same report.
//
// Everything is synchronous and stateless; the functions are thread safe as far as the
// retriever they are given is.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/value.hpp"

namespace kesto::eval {

// The evaluated axes, in the order of the per-axis means. The code axis is not evaluated.
inline const std::vector<std::string> AXES = axis_name_texts(PROSE_AXES);

// The metric keys, in the order of every metrics and means map.
inline const std::array<std::string, 3> METRICS = {"recall_at_k", "mrr", "hit_at_1"};

// One labelled query. `relevant` feeds recall and MRR (order and repeats as listed); `exact` is
// the one id expected at rank 1, for hit at 1.
struct GoldenQuery {
  std::string q;
  std::string axis;
  std::vector<std::string> relevant;
  std::optional<std::string> exact;

  friend bool operator==(const GoldenQuery&, const GoldenQuery&) = default;
};

// (axis, query, k) -> the document ids of the hits, best first; repeats allowed, any length.
using Retriever = std::function<std::vector<std::string>(const std::string& axis, const std::string& query, int k)>;

// Reads a golden set: one YAML file (whatever its name), or every "*.yaml" then every "*.yml"
// file at any depth below a folder, each group in component-wise path order. Each file holds a
// list of entries with "q" and "axis" (one of AXES), and optionally "relevant" (a list of ids)
// and "exact" (one id); integers become their decimal text. The first fault ends the load:
//   FileNotFoundError "golden set not found: <path>" when the path is neither folder nor file;
//   ValueError "<file>: expected a top-level list of queries.",
//              "<file>[<i>]: each entry needs at least `q` and `axis`.",
//              "<file>[<i>]: axis '<axis>' must be one of ('specs', 'bugs', 'devops').",
//              "<file>[<i>]: `relevant` must be a list of document ids.";
//   UnicodeDecodeError for a file that is not UTF-8;
//   ingestion::YamlError "<file>: <fault> (line N, column M)" for YAML that is malformed or
//   holds several documents (it derives from ValueError, so a caller that treats the kinds
//   above as load errors must catch it first);
//   OSError kinds for a file that cannot be read.
// Paths in messages are in normal form (see normal_path).
std::vector<GoldenQuery> load_golden(const std::filesystem::path& path);

// The path as messages print it: repeated separators, "." components and a trailing separator
// dropped, ".." kept; "." for nothing left of a relative path.
std::string normal_path(const std::string& path);

// The metrics map of one query over the first k retrieved ids (k below 1 gives an empty top):
// "recall_at_k" and "mrr" when `relevant` names an id, "hit_at_1" when `exact` is given.
// Unrounded values.
Value score_query(const std::vector<std::string>& relevant, const std::vector<std::string>& retrieved,
                  const std::optional<std::string>& exact, int k);

// Asks the retriever every query in order and returns the report
// {"k", "n", "aggregate", "queries": [{"q", "axis", "retrieved", <metrics>...}]}.
// Errors of the retriever pass through.
Value run_eval(const Retriever& retriever, const std::vector<GoldenQuery>& golden, int k = 5);

// {"overall": <means of all rows>, "by_axis": {<axis with rows>: <means>}}; a means map holds
// the mean of each metric that some row has (rounded to 4 places), then "n", the row count.
Value aggregate(const Value& rows);

// `value` rounded to 4 decimal places from its exact binary value, a tie going to the even digit.
double round4(double value);

}  // namespace kesto::eval
