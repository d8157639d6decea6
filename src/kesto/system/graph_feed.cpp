#include "kesto/system/graph_feed.hpp"

#include <memory>
#include <mutex>

#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/graph/canonicalize.hpp"
#include "kesto/graph/extractor.hpp"
#include "kesto/graph/ingest.hpp"
#include "kesto/llm/runner_factory.hpp"

namespace kesto::system {

namespace {

Logger logger() {
  return get_logger("kesto");
}

std::unique_ptr<graph::GraphExtractor> build_graph_extractor(const Settings& settings) {
  if (settings.graph_agentic_model.empty()) return std::make_unique<graph::GraphExtractor>();
  std::shared_ptr<LlmRunner> runner;
  try {
    runner = llm::build_runner(settings.graph_agentic_model, settings, std::string(GRAPH_RUNNER_EFFORT));
  } catch (const llm::RunnerBuildError& e) {
    logger().warning("Graph agentic runner unavailable (%s); deterministic-only graph extraction.", e);
    return std::make_unique<graph::GraphExtractor>();
  }
  // Which runner the graph step uses is the same for every batch and every axis of a run: said
  // once, as information, since a missing token is the usual local set-up rather than a fault.
  static std::once_flag told;
  if (!runner->is_available()) {
    std::call_once(told, [&] {
      logger().info(
          "Graph extraction stays deterministic: the language-model runner for %s is not ready (a token, endpoint or "
          "program it needs is missing; `kesto-admin test-runtime --agentic %s` says which).",
          settings.graph_agentic_model, settings.graph_agentic_model);
    });
    return std::make_unique<graph::GraphExtractor>();
  }
  std::call_once(told,
                 [&] { logger().info("Graph extraction asks the language model %s.", settings.graph_agentic_model); });
  return std::make_unique<graph::GraphExtractor>(
      [runner](const std::string& prompt) { return runner->run_json(prompt); });
}

// Documents whose id names no node type (a file path, say, for a file without front matter) stay
// out of the graph; says so once per batch, with what a usable id looks like and where it is set.
void hint_canonical_ids(const std::vector<Document>& docs, const std::string& label) {
  std::vector<std::string> odd;
  for (const Document& doc : docs) {
    if (!makes_graph_node(doc.id(), Axis::specs)) odd.push_back(doc.id());
  }
  if (odd.empty()) return;
  logger().info(
      "%d %s document(s) have no canonical id and stay out of the graph (first: %r). A canonical id is a prefix in "
      "capitals, a dash and a number, such as US-101, ADR-003, EPIC-7, BUG-2291 or WI-88; give a document one with an "
      "`id:` line in its front matter (a first line `---`, then `id: ADR-003`, then `---`).",
      odd.size(), label, odd.front());
}

}  // namespace

bool makes_graph_node(const std::string& doc_id, Axis axis) {
  return axis == Axis::code || graph::infer_type_from_id(doc_id).has_value();
}

graph::GraphIngestSummary feed_graph(const KestoSystem& system, const Settings& settings,
                                     const std::vector<Document>& docs, Axis axis) {
  if (!settings.graph_enabled || !system.graph || docs.empty()) return {};
  const std::string label(axis_name(axis));
  if (axis != Axis::code) hint_canonical_ids(docs, label);
  auto extractor = axis == Axis::code ? std::make_unique<graph::GraphExtractor>() : build_graph_extractor(settings);
  const auto summary = graph::ingest_into_graph(*system.graph, *extractor, docs, label);
  logger().info("Graph (%s): %d nodes, %d edges from %d doc(s); %d failed", label, summary.nodes, summary.edges,
                summary.docs, summary.failed);
  return summary;
}

void maybe_ingest_graph(const KestoSystem& system, const Settings& settings, const std::vector<Document>& docs,
                        Axis axis) {
  try {
    feed_graph(system, settings, docs, axis);
  } catch (const std::exception& e) {
    logger().error("Graph step failed for %s: %s\n%s", std::string(axis_name(axis)), e, error_chain(e));
  }
}

void maybe_prune_graph(const KestoSystem& system, const Settings& settings, const std::vector<std::string>& doc_ids,
                       Axis axis) {
  if (!settings.graph_enabled || !system.graph || doc_ids.empty()) return;
  const std::string label(axis_name(axis));
  try {
    std::vector<std::string> nodes;
    nodes.reserve(doc_ids.size());
    for (const auto& id : doc_ids) nodes.push_back(axis == Axis::code ? "FILE-" + id : id);
    const auto removed = system.graph->prune_documents(label, nodes);
    logger().info("Graph prune (%s): %d node(s) removed.", label, removed);
  } catch (const std::exception& e) {
    logger().error("Graph prune failed for %s: %s\n%s", label, e, error_chain(e));
  }
}

}  // namespace kesto::system
