#include "kesto/cli/ingest_repairs.hpp"

#include <set>

#include "kesto/cli/ingest_cli.hpp"
#include "kesto/core/kill_point.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/system/axes.hpp"

namespace kesto::cli {

namespace {

constexpr std::size_t CODE_GRAPH_BATCH = 200;

Logger logger() {
  return get_logger("kesto");
}

std::string looked_at(const ingestion::AxisSources& found) {
  std::vector<std::string> places = found.unusable;
  for (const auto& source : found.sources) places.push_back(source.shown);
  return places.empty() ? std::string("nothing") : text::join(places, ", ");
}

void mend_prose_axis(const system::KestoSystem& system, const Settings& settings, SupportsFeedRecord& store,
                     const ingestion::ProseAxisReader& reader) {
  const std::string label(axis_name(reader.axis));
  const std::string collection = system::axis_collection(system, reader.axis);
  // Only documents whose ids make graph nodes: a corpus without canonical ids has nothing to lose.
  if (!store.lacks_scope(label) ||
      !ingestion::records_list_documents(settings.persist_dir, collection, reader.axis, [](const std::string& id) {
        return system::makes_graph_node(id, Axis::specs);
      })) {
    return;
  }
  const auto found =
      ingestion::prose_axis_sources(std::string(source_setting_name(reader.axis)), settings.*source_member(reader.axis),
                                    settings.persist_dir, collection, settings.project, label);
  auto loaded = ingestion::load_axis_documents(found.sources, reader.load);
  if (loaded.documents.empty()) {
    logger().error(
        "The graph holds nothing of %s although %s lists ingested documents, and no source of it can be read (looked "
        "at: %s) — run `kesto-admin rebuild-graph --force` once the folders are back.",
        label, collection, looked_at(found));
    return;
  }
  logger().warning(
      "The graph holds nothing of %s although %s lists ingested documents (emptied, or left by a graph build that "
      "did not finish) — feeding it again from %s.",
      label, collection, ingestion::shown_sources(found.sources));
  maybe_ingest_graph(system, settings, loaded.documents, reader.axis);
  store.record_full_feed(label, static_cast<std::int64_t>(loaded.documents.size()));
}

void mend_code_axis(const system::KestoSystem& system, const Settings& settings, SupportsFeedRecord& store) {
  const std::string collection = system::axis_collection(system, Axis::code);
  if (!store.lacks_scope(std::string(axis_name(Axis::code))) ||
      !ingestion::records_list_documents(settings.persist_dir, collection, Axis::code)) {
    return;
  }
  const auto found = ingestion::code_axis_sources(std::string(source_setting_name(Axis::code)),
                                                  settings.code_source_dir, settings.persist_dir, collection);
  if (found.sources.empty()) {
    logger().error(
        "The graph holds nothing of code although %s lists ingested documents, and no source of it can be read (looked "
        "at: %s) — run `kesto-admin rebuild-graph --force` once the folders are back.",
        collection, looked_at(found));
    return;
  }
  logger().warning(
      "The graph holds nothing of code although %s lists ingested documents (emptied, or left by a graph build that "
      "did not finish) — feeding it again from %s.",
      collection, ingestion::shown_sources(found.sources));
  const std::size_t fed = feed_code_graph(system, settings, found.sources);
  store.record_full_feed(std::string(axis_name(Axis::code)), static_cast<std::int64_t>(fed));
}

}  // namespace

bool finish_interrupted_reindex(const Settings& settings, const system::KestoSystem& system, Axis axis,
                                const std::string& collection) {
  if (!ingestion::reindex_pending(settings.persist_dir, collection)) return false;
  const std::string label(axis_name(axis));
  const auto found =
      ingestion::prose_axis_sources(std::string(source_setting_name(axis)), settings.*source_member(axis),
                                    settings.persist_dir, collection, settings.project, label);
  auto loaded = ingestion::load_axis_documents(found.sources, ingestion::prose_axis_reader(axis).load);
  if (found.sources.empty() || loaded.failures.size() == found.sources.size()) {
    logger().error(
        "A reindex of %s was interrupted before it refilled the collection, and no folder of it can be read (looked "
        "at: %s); the collection stays incomplete until one can be.",
        collection, looked_at(found));
    return false;
  }
  for (const auto& [shown, error] : loaded.failures) logger().warning("[skip] %s: %s (%s)", label, shown, error);
  logger().warning(
      "A reindex of %s was interrupted before it refilled the collection — ingesting its %d document(s) again from %s.",
      collection, loaded.documents.size(), ingestion::shown_sources(found.sources));
  if (!loaded.documents.empty())
    system::axis_pipeline(system, axis)->ingest_replacing(documents_from(loaded.documents));
  ingestion::keep_records_to_stored(settings.persist_dir, collection, axis, settings.project, found.sources, loaded);
  ingestion::clear_reindex_pending(settings.persist_dir, collection);
  return true;
}

void mend_graph(const system::KestoSystem& system, const Settings& settings) {
  if (!settings.graph_enabled || !system.graph) return;
  SupportsFeedRecord* store = system.graph->feed_record();
  if (store == nullptr) return;
  try {
    for (const auto& reader : ingestion::prose_axis_readers()) mend_prose_axis(system, settings, *store, reader);
    mend_code_axis(system, settings, *store);
  } catch (const std::exception& e) {
    logger().error("Graph check failed: %s — continuing.", e);
  }
}

std::size_t feed_code_graph(const system::KestoSystem& system, const Settings& settings,
                            const std::vector<ingestion::AxisSource>& sources, bool strict) {
  auto feed = [&](const std::vector<Document>& docs) {
    if (strict) {
      feed_graph(system, settings, docs, Axis::code);
    } else {
      maybe_ingest_graph(system, settings, docs, Axis::code);
    }
  };
  std::vector<Document> batch;
  std::set<std::string> ids;
  std::size_t total = 0;
  for (const auto& source : sources) {
    auto code = ingestion::iter_code_docs(source.folder);
    while (auto doc = code.next()) {
      if (!ids.insert(doc->id()).second) continue;
      batch.push_back(std::move(*doc));
      if (batch.size() >= CODE_GRAPH_BATCH) {
        feed(batch);
        total += batch.size();
        batch.clear();
        kill_point("graph-feed:code-batch");
      }
    }
  }
  if (!batch.empty()) {
    feed(batch);
    total += batch.size();
  }
  return total;
}

}  // namespace kesto::cli
