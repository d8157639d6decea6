#include "kesto/cli/ingest_commands.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kesto/cli/ingest_args.hpp"
#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_folders.hpp"
#include "kesto/cli/ingest_incremental.hpp"
#include "kesto/cli/ingest_open.hpp"
#include "kesto/cli/ingest_repairs.hpp"
#include "kesto/cli/ingest_run.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/code_loader.hpp"
#include "kesto/ingestion/code_summary.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/ingestion/manifest.hpp"
#include "kesto/ingestion/vanished_files.hpp"
#include "kesto/system/axes.hpp"
#include "kesto/system/stored_tables.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;
using ingestion::IncrementalPlan;

namespace {

Logger logger() {
  return get_logger("kesto");
}

bool blank(const std::optional<Document>& doc) {
  return !doc || text::is_blank(doc->text());
}

// The stored summaries of the code documents.
std::vector<std::string> summaries_of(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id + "#summary");
  return out;
}

// The stored ids of files that are gone: their code documents and their summaries.
std::vector<std::string> with_summaries(const std::vector<std::string>& ids) {
  std::vector<std::string> out = ids;
  for (auto& id : summaries_of(ids)) out.push_back(std::move(id));
  return out;
}

// One changed file of an incremental code run; a blank file is left out.
ReadFile read_code_file(const stdfs::path& path, const stdfs::path& source) {
  ReadFile file;
  try {
    file.document = ingestion::parse_code_checked(path, source);
  } catch (const OSError& e) {
    // Its signature comes from a status call and says nothing of whether it can be read:
    // left out of the manifest, it is read again on the next run.
    logger().warning("skipping %s: %s — it will be retried on the next run", path.filename().string(), e);
    file.retry = true;
    return file;
  } catch (const ingestion::DocumentSkipped& e) {
    logger().warning("skipping %s: %s — skipped until it changes", path.filename().string(), e.what());
    return file;
  }
  if (!file.document) {
    logger().warning("skipping %s: not UTF-8 text — skipped until it changes", path.filename().string());
    return file;
  }
  if (blank(file.document)) file.document.reset();
  return file;
}

// "a, b, c" of the first `shown` items, then ", and N more".
std::string some_of(const std::vector<std::string>& items, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > shown) out += ", and " + std::to_string(items.size() - shown) + " more";
  return out;
}

// What a code run left out of the tree at `source`, by reason, logged at the end of the run so
// that a tree of mostly unsupported files never reads as done in silence. Nothing when the run
// read every file.
void log_code_skips(const stdfs::path& source) {
  const ingestion::CodeTreeSkips skips = ingestion::survey_code_tree(source);
  std::vector<std::string> reasons;
  if (!skips.by_extension.empty()) {
    std::vector<std::pair<std::string, std::size_t>> counts(skips.by_extension.begin(), skips.by_extension.end());
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::size_t files = 0;
    std::vector<std::string> named;
    for (const auto& [ext, count] : counts) {
      files += count;
      named.push_back((ext.empty() ? std::string("(no extension)") : ext) + " " + std::to_string(count));
    }
    reasons.push_back("not a code language " + std::to_string(files) + " (" + some_of(named, 12) + ")");
  }
  if (!skips.oversized.empty()) {
    reasons.push_back("over the size limit of " + std::to_string(ingestion::MAX_FILE_BYTES) + " bytes " +
                      std::to_string(skips.oversized.size()) + " (" + some_of(skips.oversized, 10) + ")");
  }
  if (skips.excluded_endings) {
    reasons.push_back("generated, minified or test file " + std::to_string(skips.excluded_endings));
  }
  if (skips.not_regular) {
    reasons.push_back("link out of the tree or not a regular file " + std::to_string(skips.not_regular));
  }
  if (skips.inner_links) {
    reasons.push_back("link to a file read under its own name " + std::to_string(skips.inner_links));
  }
  if (!skips.empty.empty()) {
    reasons.push_back("empty " + std::to_string(skips.empty.size()) + " (" + some_of(skips.empty, 10) + ")");
  }
  if (!reasons.empty()) {
    std::string joined;
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
    logger().info("Skipped %d file(s) of %s: %s.", skips.files(), source.string(), joined);
  }
  if (!skips.excluded_folders.empty()) {
    logger().info("Excluded folder(s) not read: %s.", some_of(skips.excluded_folders, 10));
  }
}

}  // namespace

int cmd_code(const args::ParsedArgs& args) {
  int stopped = 0;
  std::optional<AxisRun> opened = open_run(args, Axis::code, stopped);
  if (!opened) return stopped;
  AxisRun& run = *opened;
  const Settings& settings = run.settings;
  const system::KestoSystem& system = run.system;
  const stdfs::path& source = run.source;
  RagPipeline& pipeline = *run.pipeline;

  if (run.runner) {
    std::vector<Document> docs = ingestion::load_code(source);
    const std::string language = given_text(args, "summary_lang").value_or(settings.code_summary_language);
    std::vector<Document> summaries = ingestion::summarize_code_docs(docs, *run.runner, language);
    std::vector<Document> all = docs;
    all.insert(all.end(), summaries.begin(), summaries.end());
    const int rc = ingest_docs(pipeline, all, "code");
    if (rc == 0) maybe_ingest_graph(system, settings, docs, Axis::code);
    log_code_skips(source);
    return rc;
  }

  const FolderScope& scope = *run.scope;
  auto listed = [&] { return scope.previous().size(); };
  const bool full = flag(args, "full");
  const bool switched = !full && pipeline_switched(scope, settings.pipeline, run.collection, listed);
  const bool lost = !full && !switched && store_lost_documents(run.tables_before, run.collection, pipeline, listed);
  if (!full && !lost && !switched) {
    IncrementalPlan plan = ingestion::plan_code_ingest(source, scope.planned_path());
    if (scope.migrating) plan.deleted_doc_ids.clear();
    respect_other_folders(plan, scope, source, false);
    const IncrementalReader reader{
        .axis = Axis::code,
        .title = "Code axis",
        .read = [&](const stdfs::path& path) { return read_code_file(path, source); },
        // Files new to this run have nothing stored to prune.
        .recorded_ids = [&] { return scope.previous().doc_ids(); },
        // A deleted file's summary goes with it; a changed file keeps its summary until re-summarised.
        .companions = summaries_of,
    };
    const FolderShare share{static_cast<std::size_t>(plan.total_files), plan.deleted_doc_ids.size(), plan.total_files};
    const int rc =
        run_incremental({system, settings, pipeline, scope, source, source, flag(args, "yes")}, plan, share, reader);
    if (rc != REFUSED_TO_EMPTY) log_code_skips(source);
    return rc;
  }

  logger().info("Full code ingest: streaming from %s", source.string());
  Value signatures = ingestion::scan_signatures(source);
  drop_held(signatures, scope);
  if (signatures.empty()) {
    logger().warning("No code files found at %s — nothing to ingest.", source.string());
    log_code_skips(source);
    return 1;
  }
  const auto total = signatures.size();
  // Files of the previous run that are gone: their chunks, summaries and graph nodes go now,
  // before the checkpoints replace the manifest that names them.
  {
    // A folder planned against the manifest of earlier versions does not know which of its
    // entries were its own, so it lets none of them go.
    const Value previous =
        scope.migrating ? Value::object() : ingestion::manifest_files(Axis::code, scope.previous().entries());
    std::vector<std::string> gone = ingestion::vanished_code_files(previous, signatures);
    std::erase_if(gone, [&](const std::string& id) { return scope.held.count(id) != 0; });
    if (!gone.empty()) {
      const auto deleted = delete_docs(pipeline, with_summaries(gone));
      maybe_prune_graph(system, settings, gone, Axis::code);
      logger().info("--full: pruned %d stale doc(s).", deleted);
    }
  }
  logger().info("Source tree: %d file(s) to embed (checkpoint every %d)", total, CODE_CHECKPOINT_FILES);
  ingestion::ManifestWriter checkpoint(scope.record.file(),
                                       {ingestion::recorded_folder_text(scope.record.folder()), settings.pipeline});
  std::vector<Document> batch;
  std::vector<std::pair<std::string, std::string>> batch_signatures;
  std::size_t stored = 0;
  auto store_batch = [&]() {
    pipeline.ingest(documents_from(batch));
    maybe_ingest_graph(system, settings, batch, Axis::code);
    for (const auto& [rel, signature] : batch_signatures) checkpoint.record(rel, signature);
    stored += batch.size();
    batch.clear();
    batch_signatures.clear();
  };
  for (const auto& item : signatures.items()) {
    std::optional<Document> doc;
    try {
      doc = ingestion::parse_code_checked(ingestion::join_rel(source, item.key()), source);
    } catch (const OSError& e) {
      // Not recorded: the next incremental run retries it.
      logger().warning("skipping %s: %s — it will be retried on the next run", item.key(), e);
      continue;
    } catch (const ingestion::DocumentSkipped& e) {
      logger().warning("skipping %s: %s — skipped until it changes", item.key(), e.what());
      checkpoint.record(item.key(), item.value().get<std::string>());
      continue;
    }
    if (!doc) logger().warning("skipping %s: not UTF-8 text — skipped until it changes", item.key());
    if (blank(doc)) {
      checkpoint.record(item.key(), item.value().get<std::string>());
      continue;
    }
    batch.push_back(std::move(*doc));
    batch_signatures.emplace_back(item.key(), item.value().get<std::string>());
    if (batch.size() >= CODE_CHECKPOINT_FILES) {
      store_batch();
      checkpoint.save();
      logger().info("Checkpoint: %d/%d file(s) ingested", stored, total);
    }
  }
  if (!batch.empty()) store_batch();
  checkpoint.save();
  std::error_code ec;
  for (const auto& former : scope.former) stdfs::remove(former, ec);
  settle_scopes(scope, ingestion::FolderRecord::read(Axis::code, scope.record.file()));
  logger().info("Done: %d/%d file(s) ingested, manifest saved.", stored, total);
  log_code_skips(source);
  return 0;
}

}  // namespace kesto::cli::ingest
