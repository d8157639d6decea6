#include "kesto/cli/ingest_incremental.hpp"

#include <utility>

#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_run.hpp"
#include "kesto/core/log.hpp"

namespace kesto::cli::ingest {

int run_incremental(const IncrementalTarget& target, ingestion::IncrementalPlan& plan, const FolderShare& share,
                    const IncrementalReader& reader) {
  Logger logger = get_logger("kesto");
  const std::string label(axis_name(reader.axis));
  if (plan.is_noop()) {
    // A record kept under another name (by an earlier version, or in the home this one was
    // copied from) is written under its own now, so it is mapped and told of only once.
    if (!target.scope.former.empty()) {
      settle_scopes(target.scope, target.scope.save(plan.next_manifest, target.settings.pipeline));
    }
    logger.info("%s up to date — %d file(s), 0 changed.", reader.title, share.shown);
    return 0;
  }
  if (refuses_to_empty(label, target.given, share.files, share.removed, target.yes)) return REFUSED_TO_EMPTY;
  std::vector<std::string> stale = plan.stale_doc_ids();
  if (reader.companions) {
    for (auto& id : reader.companions(plan.deleted_doc_ids)) stale.push_back(std::move(id));
  }
  const std::set<std::string> recorded = reader.recorded_ids();
  auto was_recorded = [&](const std::string& id) { return recorded.count(id) != 0; };
  const auto pruned = recorded_only(plan.stale_doc_ids(), was_recorded);
  std::size_t pruned_count = pruned.size();
  if (reader.companions) pruned_count += reader.companions(recorded_only(plan.deleted_doc_ids, was_recorded)).size();
  std::vector<Document> docs;
  for (const auto& path : plan.changed_paths) {
    ReadFile file = reader.read(path);
    if (file.retry) forget(plan.next_manifest, path, target.source);
    if (file.document) docs.push_back(std::move(*file.document));
  }
  logger.info("Incremental %s ingest: %d changed, %d removed (of %d file(s)).", label, plan.changed_paths.size(),
              plan.deleted_doc_ids.size(), plan.total_files);
  // The changed documents are stored first: a write that fails leaves the store and the graph
  // as they were, and the next run plans the same change again.
  const int rc = docs.empty() ? 0 : ingest_docs(target.pipeline, docs, label, true);
  if (rc == 0) {
    delete_unless_replaced(target.pipeline, stale, docs);
    maybe_prune_graph(target.system, target.settings, pruned, reader.axis);
    maybe_ingest_graph(target.system, target.settings, docs, reader.axis);
    settle_scopes(target.scope, target.scope.save(plan.next_manifest, target.settings.pipeline));
    logger.info("Manifest updated (%d stale doc(s) pruned).", pruned_count);
  }
  return rc;
}

}  // namespace kesto::cli::ingest
