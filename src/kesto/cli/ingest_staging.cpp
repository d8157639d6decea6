#include "kesto/cli/ingest_staging.hpp"

#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_run.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/process.hpp"
#include "kesto/core/text.hpp"
#include "kesto/preingest/source_index.hpp"

namespace kesto::cli::ingest {

namespace stdfs = std::filesystem;
using ingestion::PathFilter;

std::optional<stdfs::path> find_converter() {
  const stdfs::path scripts_dir = process::executable_dir();
  for (const char* name : {"kesto-convert", "kesto-convert.exe"}) {
    std::error_code ec;
    if (stdfs::exists(scripts_dir / name, ec)) return scripts_dir / name;
  }
  return std::nullopt;
}

namespace {

Logger logger() {
  return get_logger("kesto");
}

int run_auto_convert(const stdfs::path& source, const std::string& axis, const std::string& project,
                     const SettingsOverrides& scope) {
  const stdfs::path scripts_dir = process::executable_dir();
  const std::optional<stdfs::path> exe = find_converter();
  if (!exe) {
    logger().warning(
        "kesto-convert not found in %s — skipping auto-convert for '%s'. Install with: cmake --build <build dir> "
        "--target kesto-convert (the optional conversion component; it must sit beside kesto-ingest)",
        scripts_dir.string(), axis);
    return 0;
  }
  const std::vector<std::string> cmd{exe->string(), "--src", source.string(), "--axis", axis, "--project", project};
  logger().info("Auto-convert (%s): %s", axis, text::join(cmd, " "));
  process::RunOptions options;
  options.env = environment_with(scope);
  // The converter's report and messages appear in our own output, as it writes them.
  options.on_stdout_line = [](std::string_view line) { std::cout << line << '\n' << std::flush; };
  options.on_stderr_line = [](std::string_view line) { std::cerr << line << '\n' << std::flush; };
  return process::run(cmd, options).exit_code;
}

}  // namespace

FrontEnd auto_convert_if_needed(const stdfs::path& source, Axis which, const Settings& settings,
                                const SettingsOverrides& scope) {
  const std::string axis(axis_name(which));
  const stdfs::path staging = paths::staging_axis_dir(settings.project, axis);
  std::error_code ec;
  const stdfs::path source_resolved = resolved(source);
  const bool staging_exists = stdfs::exists(staging, ec);
  const stdfs::path staging_resolved = staging_exists ? resolved(staging) : staging;
  if (source_resolved == staging_resolved) return {.source = staging, .staged = true};
  if (staging_exists) {
    for (auto p = source_resolved.parent_path(); !p.empty(); p = p.parent_path()) {
      if (p == staging_resolved) {
        logger().info(
            "%s is inside the '%s' staging tree — ingesting from the axis root %s so doc ids stay stable across runs.",
            source.string(), axis, staging.string());
        return {.source = staging, .staged = true};
      }
      if (p == p.parent_path()) break;
    }
  }
  // Bug files are already the loader's JSON; converting them would rename them to Markdown,
  // which the bugs planner never sees, and an incremental run would then prune the whole axis.
  if (which == Axis::bugs) {
    logger().info("%s is outside the 'bugs' staging tree — reading its bug JSON files directly (no conversion).",
                  source.string());
    return {.source = source};
  }
  const int rc = run_auto_convert(source, axis, settings.project, scope);
  if (rc < 0) {
    // The converter died part way: its subtree holds only some files, and ingesting it would
    // drop the documents of the rest.
    logger().error("kesto-convert was killed by signal %s for '%s' axis \u2014 ingest aborted.",
                   process::signal_name(-rc), axis);
    return {.proceed = false, .source = source};
  }
  if (rc == 2) {
    logger().error("kesto-convert fatal (exit 2) for '%s' axis — ingest aborted.", axis);
    return {.proceed = false, .source = source};
  }
  if (rc == 1) {
    logger().warning(
        "kesto-convert flagged some '%s' files (low confidence) — proceeding with ingest (human review recommended).",
        axis);
  }
  if (stdfs::is_directory(staging, ec)) {
    return {.source = staging, .staged = true, .converted_key = preingest::source_index::source_key(source)};
  }
  logger().warning("Staging dir not found after kesto-convert — ingesting from %s", source.string());
  return {.source = source};
}

StagedFilter staged_filter(const stdfs::path& axis_root, const std::string& project, Axis which, bool staged) {
  const std::string axis(axis_name(which));
  if (!staged) return {};
  // Without a readable index every staged file would look foreign, and planning against the
  // manifest would delete every stored document of the axis; stop instead.
  if (!preingest::source_index::index_usable(project, axis)) {
    logger().error(
        "Staging source index missing or unreadable at %s — refusing to ingest from %s, since every stored '%s' "
        "document would be pruned. Re-run the convert step for the source (kesto-ingest re-runs it for you when "
        "--path is outside the staging tree).",
        preingest::source_index::index_path(project, axis).string(), axis_root.string(), axis);
    return {false, {}};
  }
  const auto keys = preingest::source_index::known_keys(project, axis);
  const auto orphans = preingest::source_index::orphan_paths(axis_root, keys);
  if (!orphans.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < orphans.size() && i < 3; ++i) names.push_back(orphans[i].filename().string());
    logger().warning(
        "Skipping %d staging entr(ies) under %s that belong to no registered source (residue of the pre-partition "
        "layout): %s%s. Remove them with: kesto-convert --axis %s --project %s --prune-orphans",
        orphans.size(), axis_root.string(), text::join(names, ", "), orphans.size() > 3 ? "…" : "", axis, project);
  }
  if (keys.empty()) {
    logger().warning(
        "No registered sources for '%s' under %s — nothing will be ingested. Re-run the convert step (kesto-ingest "
        "re-runs it for you when --path is outside the staging tree).",
        axis, axis_root.string());
  } else {
    std::vector<std::string> sorted(keys.begin(), keys.end());
    logger().info("Staged sources for '%s': %d (%s)", axis, keys.size(), text::join(sorted, ", "));
  }
  return {true, preingest::source_index::staged_path_filter(axis_root, keys)};
}

namespace {

std::int64_t count_staged_files(const stdfs::path& axis_root, const PathFilter& path_filter) {
  std::error_code ec;
  if (!stdfs::is_directory(axis_root, ec)) return 0;
  std::int64_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(axis_root, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!stdfs::is_regular_file(it->path(), sec)) continue;
    if (!path_filter || path_filter(it->path())) ++n;
  }
  return n;
}

}  // namespace

std::int64_t check_full_threshold(const stdfs::path& axis_root, const PathFilter& path_filter, Axis which, bool yes) {
  const std::string axis(axis_name(which));
  const auto accepted = count_staged_files(axis_root, path_filter);
  const auto total = count_staged_files(axis_root, {});
  logger().info("staging %s: %d file(s) will be ingested (%d accepted, %d orphan/ignored)", axis_root.string(), total,
                accepted, total - accepted);
  if (accepted > FULL_WARN_THRESHOLD && !yes) {
    logger().error(
        "--full would ingest %d files from staging %s. If this is intentional, add --yes to proceed. Otherwise check "
        "the staging tree for leftover residue (kesto-convert --status --axis %s --project <proj>).",
        accepted, axis_root.string(), axis);
    return -1;
  }
  return accepted;
}

}  // namespace kesto::cli::ingest
