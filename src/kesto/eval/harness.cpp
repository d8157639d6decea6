#include "kesto/eval/harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/ingestion/front_matter.hpp"

namespace kesto::eval {

namespace stdfs = std::filesystem;
using ingestion::YamlValue;

namespace {

// Path components as a folder walk compares them: each by its bytes, so "a/z.yaml" sorts
// before "a-b.yaml".
std::vector<std::string> components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) out.push_back(part.string());
  return out;
}

bool name_ends_with(const stdfs::path& p, std::string_view suffix) {
  const std::string name = p.filename().string();
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every entry below `root` whose name ends in `suffix`, folders included (reading one fails
// later, as it should: it was named like a golden file).
std::vector<stdfs::path> walk(const stdfs::path& root, std::string_view suffix) {
  std::vector<stdfs::path> found;
  // Links to folders are not followed, so a link cycle cannot make the walk endless; folders
  // that cannot be listed are passed over.
  for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied);
       it != stdfs::recursive_directory_iterator(); ++it) {
    if (name_ends_with(it->path(), suffix)) found.push_back(it->path().lexically_relative(root));
  }
  std::sort(found.begin(), found.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return components(a) < components(b); });
  return found;
}

std::string join_normal(const std::string& folder, const stdfs::path& relative) {
  return normal_path(folder + "/" + relative.string());
}

std::string entry_prefix(const std::string& file, std::size_t index) {
  return file + "[" + std::to_string(index) + "]";
}

void append_queries(const std::string& file, std::vector<GoldenQuery>& out) {
  const std::string text = fs::read_utf8(file);
  YamlValue doc;
  try {
    doc = ingestion::parse_yaml(text);
  } catch (const ingestion::YamlError& e) {
    throw ingestion::YamlError(file + ": " + e.what());
  }
  if (!ingestion::is_set(doc)) return;
  if (!doc.is_sequence()) throw ValueError(file + ": expected a top-level list of queries.");
  for (std::size_t i = 0; i < doc.items().size(); ++i) {
    const YamlValue& entry = doc.items()[i];
    if (!entry.is_mapping() || !entry.contains("q") || !entry.contains("axis")) {
      throw ValueError(entry_prefix(file, i) + ": each entry needs at least `q` and `axis`.");
    }
    std::string axis = ingestion::text_form(*entry.find("axis"));
    if (std::find(AXES.begin(), AXES.end(), axis) == AXES.end()) {
      throw ValueError(entry_prefix(file, i) + ": axis " + quote(axis) +
                       " must be one of ('specs', 'bugs', 'devops').");
    }
    GoldenQuery query{ingestion::text_form(*entry.find("q")), std::move(axis), {}, std::nullopt};
    if (const YamlValue* relevant = entry.find("relevant"); relevant && ingestion::is_set(*relevant)) {
      // A lone text or number is refused rather than walked: as a list it would be read one
      // character at a time, which is never what the author meant.
      if (!relevant->is_sequence()) {
        throw ValueError(entry_prefix(file, i) + ": `relevant` must be a list of document ids.");
      }
      for (const YamlValue& id : relevant->items()) query.relevant.push_back(ingestion::text_form(id));
    }
    if (const YamlValue* exact = entry.find("exact"); exact && ingestion::is_set(*exact)) {
      query.exact = ingestion::text_form(*exact);
    }
    out.push_back(std::move(query));
  }
}

// Mean of one metric over the rows that have it, or nothing when none has.
std::optional<double> mean_of(const Value& rows, const std::string& metric) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const Value& row : rows) {
    if (!row.contains(metric)) continue;
    sum += row.at(metric).get<double>();
    ++count;
  }
  if (count == 0) return std::nullopt;
  return round4(sum / static_cast<double>(count));
}

Value means_with_count(const Value& rows) {
  Value out = Value::object();
  for (const std::string& metric : METRICS) {
    if (auto mean = mean_of(rows, metric)) out[metric] = *mean;
  }
  out["n"] = rows.size();
  return out;
}

}  // namespace

std::string normal_path(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::vector<GoldenQuery> load_golden(const stdfs::path& given) {
  // An empty path names the current folder, as "." does.
  const stdfs::path path = given.empty() ? stdfs::path(".") : given;
  const std::string shown = normal_path(path.string());
  std::vector<std::string> files;
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) {
    for (const auto& rel : walk(path, ".yaml")) files.push_back(join_normal(shown, rel));
    for (const auto& rel : walk(path, ".yml")) files.push_back(join_normal(shown, rel));
  } else if (stdfs::is_regular_file(path, ec)) {
    files.push_back(shown);
  } else {
    throw FileNotFoundError("golden set not found: " + shown);
  }
  std::vector<GoldenQuery> out;
  for (const auto& file : files) append_queries(file, out);
  return out;
}

Value score_query(const std::vector<std::string>& relevant, const std::vector<std::string>& retrieved,
                  const std::optional<std::string>& exact, int k) {
  const std::size_t cut = k > 0 ? std::min(retrieved.size(), static_cast<std::size_t>(k)) : 0;
  const std::vector<std::string> top(retrieved.begin(), retrieved.begin() + static_cast<std::ptrdiff_t>(cut));
  const std::set<std::string> wanted(relevant.begin(), relevant.end());
  Value metrics = Value::object();
  if (!wanted.empty()) {
    const std::set<std::string> seen(top.begin(), top.end());
    std::size_t found = 0;
    for (const auto& id : wanted) found += seen.count(id);
    metrics["recall_at_k"] = static_cast<double>(found) / static_cast<double>(wanted.size());
    double mrr = 0.0;
    for (std::size_t i = 0; i < top.size(); ++i) {
      if (wanted.count(top[i])) {
        mrr = 1.0 / static_cast<double>(i + 1);
        break;
      }
    }
    metrics["mrr"] = mrr;
  }
  if (exact) metrics["hit_at_1"] = (!top.empty() && top.front() == *exact) ? 1.0 : 0.0;
  return metrics;
}

Value run_eval(const Retriever& retriever, const std::vector<GoldenQuery>& golden, int k) {
  Value rows = Value::array();
  for (const GoldenQuery& query : golden) {
    const std::vector<std::string> answer = retriever(query.axis, query.q, k);
    const std::size_t cut = k > 0 ? std::min(answer.size(), static_cast<std::size_t>(k)) : 0;
    Value row = Value::object();
    row["q"] = query.q;
    row["axis"] = query.axis;
    row["retrieved"] = std::vector<std::string>(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut));
    const Value metrics = score_query(query.relevant, answer, query.exact, k);
    for (const auto& [key, value] : metrics.items()) row[key] = value;
    rows.push_back(std::move(row));
  }
  Value report = Value::object();
  report["k"] = k;
  report["n"] = golden.size();
  report["aggregate"] = aggregate(rows);
  report["queries"] = std::move(rows);
  return report;
}

Value aggregate(const Value& rows) {
  Value out = Value::object();
  out["overall"] = means_with_count(rows);
  Value by_axis = Value::object();
  for (const std::string& axis : AXES) {
    Value group = Value::array();
    for (const Value& row : rows) {
      if (row.contains("axis") && row.at("axis") == axis) group.push_back(row);
    }
    if (!group.empty()) by_axis[axis] = means_with_count(group);
  }
  out["by_axis"] = std::move(by_axis);
  return out;
}

double round4(double value) {
  // printf rounds from the double's exact binary value, ties to even, which is the rounding
  // asked for; scaling by 1e4 first would round an already rounded product.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  return std::strtod(buffer, nullptr);
}

}  // namespace kesto::eval
