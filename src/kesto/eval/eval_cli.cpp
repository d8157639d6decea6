#include "kesto/eval/eval_cli.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "kesto/core/config.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/front_matter.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::eval {

namespace {

const Logger& logger() {
  static const Logger instance = get_logger("kesto.eval");
  return instance;
}

constexpr const char* DEFAULT_GOLDEN = "eval/golden";

// A floating-point option value read the way Python's float() reads it: surrounding white
// space, a sign, "_" between digits, exponents, nan and inf/infinity in any case. The text is
// kept; the handler reads the number from it.
args::Value float_value(const std::string& raw) {
  const std::string s = text::strip(raw);
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      const bool between_digits = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                                  std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!between_digits) throw ValueError("could not convert string to float: " + quote(raw));
      continue;
    }
    // strtod also reads hexadecimal numbers and "nan(...)", which are not float texts.
    if (c == 'x' || c == 'X' || c == '(' || c == ')')
      throw ValueError("could not convert string to float: " + quote(raw));
    digits += c;
  }
  if (digits.empty()) throw ValueError("could not convert string to float: " + quote(raw));
  char* end = nullptr;
  errno = 0;
  std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) throw ValueError("could not convert string to float: " + quote(raw));
  return digits;
}

double read_float(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

std::string one_line(const Value& value) {
  json::Style style;
  style.ensure_ascii = true;
  return json::dump(value, style);
}

const Value& member(const Value& map, const std::string& key) {
  if (!map.is_object() || !map.contains(key)) throw KeyError(quote(key));
  return map.at(key);
}

// The golden set's path: a missing, invalid or empty set ends the run with 2 before any
// setting is read or system assembled.
std::vector<GoldenQuery> load_or_exit(const std::string& set) {
  std::vector<GoldenQuery> golden;
  try {
    golden = load_golden(set);
  } catch (const ingestion::YamlError&) {
    throw;  // malformed YAML is not a golden-set error: it is reported as any other failure
  } catch (const FileNotFoundError& e) {
    logger().error("Could not load golden set: %s", e);
    throw ExitRequest{2};
  } catch (const ValueError& e) {
    logger().error("Could not load golden set: %s", e);
    throw ExitRequest{2};
  }
  if (golden.empty()) {
    logger().error("Golden set at %s is empty.", normal_path(set));
    throw ExitRequest{2};
  }
  return golden;
}

void write_report(const std::string& output, const Value& report) {
  if (!json::write_report_file(output, report)) throw FileNotFoundError("No such file or directory: " + quote(output));
}

int cmd_run(const args::ParsedArgs& a) {
  const std::string set = a.get_string("set");
  const std::vector<GoldenQuery> golden = load_or_exit(set);
  const int k = static_cast<int>(a.get_int("k"));
  const Retriever retriever = system_retriever();
  const Value report = run_eval(retriever, golden, k);

  if (auto output = a.get_optional_string("output"); output && !output->empty()) {
    write_report(*output, report);
    logger().info("Wrote report → %s", *output);
  }
  std::cout << format_summary(report) << std::flush;

  auto floor_text = a.get_optional_string("fail_under");
  if (!floor_text) return 0;
  const Value& overall = report.at("aggregate").at("overall");
  if (!overall.contains("recall_at_k")) return 0;
  const double recall = overall.at("recall_at_k").get<double>();
  const double floor = read_float(*floor_text);
  if (recall < floor) {  // false for a NaN floor: it never fails the gate
    logger().error("recall@%d %.4f < --fail-under %.4f", k, recall, floor);
    return 1;
  }
  return 0;
}

Value read_report(const std::string& path) {
  return json::parse(fs::read_utf8(path), json::ParseOptions{true, 0});
}

int cmd_compare(const args::ParsedArgs& a) {
  const Value baseline = read_report(a.get_string("baseline"));
  const Value candidate = read_report(a.get_string("candidate"));
  std::cout << format_comparison(baseline, candidate) << std::flush;
  return 0;
}

}  // namespace

std::string format_metric(const Value* value) {
  if (!value || value->is_null()) return "—";
  if (!value->is_number()) throw TypeError("a metric must be a number, not " + repr(*value));
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.4f", value->get<double>());
  return buffer;
}

std::string format_summary(const Value& report) {
  std::string out =
      "\nRetrieval eval — " + one_line(report.at("n")) + " queries @ k=" + one_line(report.at("k")) + "\n\n";
  const Value& agg = report.at("aggregate");
  out += "overall: " + one_line(agg.at("overall")) + "\n";
  for (const auto& [axis, means] : agg.at("by_axis").items())
    out += "  " + text::ljust(axis, 8) + " " + one_line(means) + "\n";
  return out;
}

std::string format_comparison(const Value& baseline, const Value& candidate) {
  const Value& b = member(member(baseline, "aggregate"), "overall");
  const Value& c = member(member(candidate, "aggregate"), "overall");
  if (!b.is_object() || !c.is_object()) throw TypeError("a report's overall metrics must be a map");
  std::string out = text::ljust("metric", 14) + text::rjust("baseline", 12) + text::rjust("candidate", 12) +
                    text::rjust("delta", 12) + "\n";
  out += std::string(50, '-') + "\n";
  for (const std::string& metric : METRICS) {
    const Value* bv = b.contains(metric) ? &b.at(metric) : nullptr;
    const Value* cv = c.contains(metric) ? &c.at(metric) : nullptr;
    if (!bv && !cv) continue;
    std::string delta(12, ' ');
    const std::string bs = format_metric(bv);
    const std::string cs = format_metric(cv);
    if (bv && cv && !bv->is_null() && !cv->is_null()) {
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "%+.4f", cv->get<double>() - bv->get<double>());
      delta = text::rjust(buffer, 12);
    }
    out += text::ljust(metric, 14) + text::rjust(bs, 12) + text::rjust(cs, 12) + delta + "\n";
  }
  return out;
}

std::string report_json(const Value& report) {
  return json::dump(report, json::report_file_style());
}

Retriever system_retriever() {
  const Settings settings = load_settings();
  auto built = std::make_shared<system::KestoSystem>(
      system::build_system(settings, system::BuildOptions{.graph_read_only = true}));
  return [built](const std::string& axis, const std::string& query, int k) {
    std::vector<std::string> ids;
    if (k <= 0) return ids;  // nothing to score, so nothing is asked
    const auto& pipeline = system::axis_pipeline(*built, parse_axis(axis).value());
    const QueryResult result = pipeline->query(query, SearchOptions{k, std::nullopt});
    for (const Hit& hit : result.hits()) ids.push_back(hit.doc_id());
    return ids;
  };
}

args::Parser build_eval_parser() {
  args::Parser parser("kesto-eval", "Retrieval-quality eval on a golden set (recall@k / MRR / hit@1).");
  auto& commands = parser.add_subparsers("command", true);

  args::Parser& run = commands.add_parser("run", "Run the eval against the active system.");
  run.add_argument("--set").default_value(std::string(DEFAULT_GOLDEN)).help("Golden set file or dir.");
  run.add_argument("-k").integer().default_value(std::int64_t{5}).help("Cutoff k (default 5).");
  run.add_argument("-o", "--output").help("Write JSON report here.");
  run.add_argument("--fail-under")
      .converter("float", float_value)
      .help("Exit 1 if overall recall@k is below this (CI gate).");
  run.set_handler(cmd_run);

  args::Parser& compare = commands.add_parser("compare", "Compare two JSON reports.");
  compare.add_argument("--baseline").required();
  compare.add_argument("--candidate").required();
  compare.set_handler(cmd_compare);
  return parser;
}

int run_eval_cli(const std::vector<std::string>& argv) {
  const args::Parser parser = build_eval_parser();
  const args::ParsedArgs parsed = parser.parse(argv);
  return parsed.handler()(parsed);
}

Program eval_program() {
  return Program{"kesto-eval", LogFormat::level_name, LogLevel::info, [](int argc, char** argv) {
                   return run_eval_cli(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
                 }};
}

}  // namespace kesto::eval
