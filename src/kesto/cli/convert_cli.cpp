#include "kesto/cli/convert_cli.hpp"

#include <cstdlib>
#include <iostream>

#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/process.hpp"
#include "kesto/llm/runner_factory.hpp"
#include "kesto/preingest/conversion_record.hpp"
#include "kesto/preingest/convert.hpp"
#include "kesto/preingest/report.hpp"
#include "kesto/preingest/review.hpp"
#include "kesto/preingest/source_index.hpp"
#include "kesto/preingest/staging.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::cli {

namespace stdfs = std::filesystem;
using namespace kesto::preingest;

namespace {

Logger logger() {
  return get_logger("kesto");
}

std::set<std::string> keys_of(const Value& index) {
  std::set<std::string> keys;
  for (auto it = index.begin(); it != index.end(); ++it) keys.insert(it.key());
  return keys;
}

std::string entry_text(const Value& entry, const char* field) {
  if (!entry.is_object() || !entry.contains(field) || entry[field].is_null()) return "?";
  const Value& v = entry[field];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

int show_status(const std::string& project, const std::string& axis, const stdfs::path& axis_dir, const Value& index,
                const std::optional<std::string>& staging) {
  const auto orphans = preingest::source_index::orphan_paths(axis_dir, keys_of(index));
  if (index.empty() && orphans.empty()) {
    std::cout << "No sources staged for '" << axis << "' under " << axis_dir.string() << "\n";
    return 0;
  }
  std::cout << "Staging: " << axis_dir.string() << "\n";
  for (const auto& key : keys_of(index)) {
    const Value& entry = index[key];
    const Value manifest = load_staging_manifest(staging_manifest_path(project, axis, key, staging));
    std::cout << "  " << key << "\n";
    std::cout << "    source      : " << entry_text(entry, "path") << "\n";
    std::cout << "    last convert: " << entry_text(entry, "last_convert") << "\n";
    std::cout << "    staged files: "
              << (manifest.empty() ? entry_text(entry, "file_count") : std::to_string(manifest.size())) << "\n";
  }
  if (!orphans.empty()) {
    std::cout << "\n  " << orphans.size() << " orphan entr(ies) belonging to no registered source:\n";
    for (std::size_t i = 0; i < orphans.size() && i < 10; ++i) {
      std::cout << "    " << orphans[i].filename().string() << "\n";
    }
    if (orphans.size() > 10) std::cout << "    \u2026 and " << (orphans.size() - 10) << " more\n";
    std::cout << "  These are NOT ingested. Remove them with --prune-orphans.\n";
  }
  return 0;
}

void prune(const stdfs::path& axis_dir, const Value& index) {
  const auto orphans = preingest::source_index::orphan_paths(axis_dir, keys_of(index));
  for (const auto& orphan : orphans) {
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(orphan, ec))) {
      stdfs::remove_all(orphan, ec);
    } else {
      stdfs::remove(orphan, ec);
    }
  }
  std::cout << "Pruned " << orphans.size() << " orphan entr(ies) from " << axis_dir.string() << "\n";
}

int dry_run(const std::optional<std::string>& src) {
  std::error_code ec;
  if (!src || !stdfs::is_directory(*src, ec)) {
    logger().error("--src must be a valid directory in --dry-run mode");
    return 2;
  }
  const stdfs::path root(*src);
  std::vector<stdfs::path> entries;
  for (stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  std::size_t convert = 0;
  std::size_t skip = 0;
  for (const auto& path : entries) {
    if (!stdfs::is_regular_file(path, ec)) continue;
    const std::string rel = path.lexically_relative(root).string();
    if (is_supported(path)) {
      std::cout << "  would convert: " << rel << "\n";
      ++convert;
    } else {
      std::cout << "  would skip:    " << rel << " (ext not supported)\n";
      ++skip;
    }
  }
  std::cout << "\nDry-run: " << convert << " would be converted, " << skip << " skipped.\n";
  return 0;
}

}  // namespace

args::Parser build_convert_parser() {
  args::Parser parser("kesto-convert",
                      "Convert a source directory to Markdown staging for kesto-ingest. Formats other than Markdown "
                      "and plain text need the document tools installed (pandoc, poppler-utils, LibreOffice "
                      "headless, exiftool: scripts/install-deps.sh).");
  parser.add_argument("--src").metavar("DIR").help("Source directory of raw documents to convert.");
  parser.add_argument("--axis").choices(VALID_AXES).required().help("Target knowledge axis.");
  // The project names folders that --clean and --prune-orphans delete, so only a valid slug
  // may reach a path.
  parser.add_argument("--project")
      .metavar("SLUG")
      .required()
      .converter("_slug", system::slug_argument)
      .help("Project slug (used to namespace the staging directory).");
  parser.add_argument("--staging").metavar("DIR").help("Override the default staging root (~/.kesto/staging/).");
  parser.add_argument("--clean").store_true().help(
      "Without --src: wipe the whole axis staging dir and its source index. With --src: redundant (that source's "
      "subtree is always rebuilt).");
  parser.add_argument("--prune-orphans")
      .store_true()
      .dest("prune_orphans")
      .help("Delete entries under the axis dir that belong to no registered source (residue of the old flat layout).");
  parser.add_argument("--dry-run").store_true().help("Print what would be converted without writing any files.");
  parser.add_argument("--status").store_true().help("Print the current staging manifest without converting.");
  parser.add_argument("--agentic")
      .metavar("BACKEND")
      .help(
          "Enable LLM review gate for flagged files. Accepts: 'copilot', a model alias (gpt/claude/sonnet/opus), or "
          "a full model id. Governance: use only governed backends for proprietary content.");
  parser.add_argument("--env")
      .default_value(std::string("dev"))
      .help("Environment tag (default: dev).  Not used for staging path.");
  parser.add_argument("--fail-threshold")
      .integer()
      .metavar("N")
      .default_value(std::int64_t{-1})
      .help(
          "Exit 2 (not 1) when more than N files remain flagged after conversion (and optionally LLM review).  "
          "Useful in scheduled pipelines that should block ingest on too many low-quality files. -1 (default) "
          "disables the threshold.");
  parser.add_argument("-v", "--verbose").store_true().help("Enable debug logging.");
  return parser;
}

int run_convert(const std::vector<std::string>& args, const RunnerFactory& factory) {
  const args::ParsedArgs parsed = build_convert_parser().parse(args);
  configure_logging(LogFormat::level_message, parsed.get_bool("verbose") ? LogLevel::debug : LogLevel::info);

  // The staging root of this run, in place of KESTO_STAGING_DIR when given.
  const std::optional<std::string> staging = parsed.get_optional_string("staging");
  const std::string project = parsed.get_string("project");
  const std::string axis = parsed.get_string("axis");
  const std::optional<std::string> src = parsed.get_optional_string("src");
  const stdfs::path axis_dir = axis_staging_dir(project, axis, staging);
  const Value index = preingest::source_index::load_index(project, axis, staging);

  if (parsed.get_bool("status")) return show_status(project, axis, axis_dir, index, staging);
  if (parsed.get_bool("prune_orphans")) {
    // Under the axis's lock, so that the subtree a conversion is filling, not registered yet,
    // is no orphan.
    const fs::FileLock sources_lock(preingest::source_index::lock_path(project, axis, staging));
    prune(axis_dir, preingest::source_index::load_index(project, axis, staging));
    if (!src) return 0;
  }
  if (parsed.get_bool("clean") && !src) {
    const fs::FileLock sources_lock(preingest::source_index::lock_path(project, axis, staging));
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(axis_dir, ec))) stdfs::remove_all(axis_dir);
    preingest::source_index::save_index(project, axis, Value::object(), staging);
    std::cout << "Wiped staging for '" << axis << "': " << axis_dir.string() << "\n";
    return 0;
  }
  if (parsed.get_bool("dry_run")) return dry_run(src);
  if (!src) {
    logger().error("--src is required unless --status or --dry-run is set");
    return 2;
  }
  std::error_code ec;
  if (!stdfs::is_directory(*src, ec)) {
    logger().error("source directory not found: %s", *src);
    return 2;
  }

  const std::string key = preingest::source_index::source_key(*src);
  const stdfs::path staging_dir = preingest::source_index::source_staging_dir(project, axis, key, staging);
  const stdfs::path manifest_path = staging_manifest_path(project, axis, key, staging);
  // From the first staged file to the registration, the axis's list of sources is this run's:
  // an ingest reading the staging tree meanwhile would see a subtree of no registered source.
  const fs::FileLock sources_lock(preingest::source_index::lock_path(project, axis, staging));
  logger().info("Staging '%s' -> %s", *src, staging_dir);
  StagingReport report;
  try {
    report = convert_directory(*src, staging_dir, true, conversion_record_path(project, axis, key, staging));
  } catch (const ImportError& e) {
    logger().error("%s", e.what());
    return 2;
  } catch (const FileNotFoundError& e) {
    logger().error("%s", e.what());
    return 2;
  }

  const std::optional<std::string> agentic = parsed.get_optional_string("agentic");
  if (agentic && !agentic->empty() && report.flagged() > 0) {
    // The settings as the review gate sees them: field defaults, ./.env and the environment.
    const Settings settings = Settings::build(SettingsSources{});
    std::unique_ptr<LlmRunner> runner;
    try {
      runner = factory ? factory(*agentic, settings) : llm::build_runner(*agentic, settings);
    } catch (const std::exception& e) {
      logger().error("could not build LLM runner (%s): %s", *agentic, e.what());
      return 2;
    }
    logger().info("running LLM review gate (%s) on %d flagged file(s)\u2026", runner->describe(),
                  static_cast<long long>(report.flagged()));
    report.review_results = review_flagged(report, *runner);
  }

  std::cout << report.render() << "\n";
  if (report.total() > 0) {
    // The clean conversion left exactly the files whose digests it gives; a review may have
    // rewritten some since.
    if (report.review_results.empty()) {
      save_staging_manifest(manifest_path, report.staged_digests);
    } else {
      save_staging_manifest(manifest_path, staging_dir);
    }
    std::cout << "\nStaging manifest saved: " << manifest_path.string() << "\n";
  } else {
    // The subtree was emptied; a manifest of an earlier run would make --status show old counts.
    stdfs::remove(manifest_path, ec);
  }
  // After the clean conversion the subtree holds exactly the files it staged.
  const std::string registered = preingest::source_index::record_source_held(
      project, axis, *src, static_cast<std::int64_t>(report.staged_digests.size()), staging);
  std::cout << "Source registered as '" << registered << "' in "
            << preingest::source_index::index_path(project, axis, staging).string() << "\n"
            << std::flush;

  const std::int64_t threshold = parsed.get_int("fail_threshold");
  const auto still = static_cast<std::int64_t>(report.still_flagged());
  if (threshold >= 0 && still > threshold) {
    logger().error(
        "Threshold exceeded: %d file(s) still flagged (--fail-threshold %d) \u2014 ingest blocked. Review the report "
        "above before ingesting.",
        static_cast<long long>(still), static_cast<long long>(threshold));
    return 2;
  }
  return report.has_issues() ? 1 : 0;
}

Program convert_program() {
  return {"kesto-convert", LogFormat::level_message, LogLevel::info, [](int argc, char** argv) {
            // Stopped, the converter takes the document tool it runs along.
            process::stop_children_on_termination();
            return run_convert(std::vector<std::string>(argv + 1, argv + argc));
          }};
}

}  // namespace kesto::cli
