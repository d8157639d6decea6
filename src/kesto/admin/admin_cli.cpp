#include "kesto/admin/admin_cli.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "kesto/admin/commands.hpp"
#include "kesto/core/axis.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/env_file.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/templates_io.hpp"
#include "kesto/core/text.hpp"
#include "kesto/sources/writeback.hpp"
#include "kesto/system/registry.hpp"
#include "kesto/system/write_lock.hpp"

namespace kesto::admin {

namespace {

void add_env(args::Parser& p, std::optional<std::string> help = std::nullopt) {
  auto& env =
      p.add_argument("--env").dest("environment").metavar("ENV").converter("_env", system::environment_argument);
  if (help) env.help(*help);
}

void add_slug(args::Parser& p, const char* name) {
  p.add_argument(name).converter("_slug", system::slug_argument);
}

}  // namespace

const std::set<std::string>& canonical_node_types() {
  static const std::set<std::string> types{"WorkItem", "Spec", "Bug", "Adr", "File", "Person", "Epic", "Area"};
  return types;
}

const std::set<std::string>& canonical_edge_types() {
  static const std::set<std::string> types{"parent_of", "mentions",   "blocks",  "blocked_by", "implements",  "fixes",
                                           "touches",   "references", "affects", "depends_on", "derives_from"};
  return types;
}

Logger admin_logger() {
  return get_logger("kesto-admin");
}

void note_default_project(const Settings& settings) {
  if (env_text_any_case("KESTO_PROJECT")) return;
  const auto [home_file, local_file] = paths::env_file_chain();
  if (env_file::value_in_files({home_file, local_file}, "KESTO_PROJECT")) return;
  admin_logger().info(
      "No KESTO_PROJECT set: using project %s, environment %s. To pick another, set KESTO_PROJECT (and "
      "KESTO_ENVIRONMENT) in the environment or in ./.env; `kesto-admin list-projects` lists the registered ones.",
      settings.project, settings.environment);
}

std::optional<std::string> text_arg(const args::ParsedArgs& args, const std::string& dest) {
  if (!args.contains(dest) || !args.has(dest)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&args.get(dest))) return *s;
  return std::nullopt;
}

bool flag_arg(const args::ParsedArgs& args, const std::string& dest) {
  if (!args.contains(dest)) return false;
  if (const auto* b = std::get_if<bool>(&args.get(dest))) return *b;
  return false;
}

void hold_write_lock(const Settings& settings, const std::string& project, const args::ParsedArgs& args) {
  system::ProjectWriteLock::hold_for_process(settings.persist_dir, project, "kesto-admin " + args.subcommand());
}

bool confirmed(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO)) return true;
  std::cout << prompt << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) throw EOFError("EOF when reading a line");
  answer = text::lower(text::strip(answer));
  return answer == "y" || answer == "yes";
}

args::Parser build_admin_parser() {
  args::Parser parser("kesto-admin", "Kesto admin CLI — manage the project registry.");
  auto& commands = parser.add_subparsers("command", true);

  commands.add_parser("list-projects", "List all registered projects.").set_handler(cmd_list);

  auto& seed =
      commands.add_parser("seed-help", "Ingest the bundled user guide into the reserved 'kesto-help' project.");
  seed.add_argument("--docs").help("Override docs dir (default: the bundled kesto.help guide).");
  seed.add_argument("--force").store_true().help("Re-ingest even if already seeded.");
  seed.set_handler(cmd_seed_help);

  auto& rename = commands.add_parser("rename-project", "Rename a project slug.");
  add_slug(rename, "old_slug");
  add_slug(rename, "new_slug");
  rename.set_handler(cmd_rename);

  auto& drop = commands.add_parser("drop-project", "Drop a project (registry entry + underlying collections).");
  add_slug(drop, "slug");
  add_env(drop, "Drop only this environment (default: drop all). Standard: dev, col, pre, prd.");
  drop.set_handler(cmd_drop);

  auto& flush = commands.add_parser("flush", "Clear ONE memory zone (axis) for a project/env; others intact.");
  add_slug(flush, "slug");
  flush.add_argument("--axis").required().choices(axis_name_texts(PROSE_AXES));
  add_env(flush);
  flush.add_argument("--with-graph").store_true().help("Also clear the graph zone.");
  flush.set_handler(cmd_flush);

  auto& reset = commands.add_parser("reset", "Reset all zones of a project, or wipe everything with --all.");
  reset.add_argument("slug").nargs(args::Nargs::Optional).converter("_slug", system::slug_argument);
  add_env(reset);
  reset.add_argument("--all").store_true().help("Wipe the entire persist dir.");
  reset.add_argument("--confirm").store_true().help("Required — destructive.");
  reset.set_handler(cmd_reset);

  auto& rollback = commands.add_parser("rollback", "Roll a single zone back to its previous snapshot version.");
  add_slug(rollback, "slug");
  std::vector<std::string> zones = axis_name_texts(PROSE_AXES);
  zones.insert(zones.end(), {"graph", "meta"});
  rollback.add_argument("--zone").required().choices(std::move(zones));
  add_env(rollback);
  rollback.set_handler(cmd_rollback);

  auto& show =
      commands.add_parser("show-collection-names", "Resolve the effective collection names for a project/env.");
  add_slug(show, "slug");
  add_env(show);
  show.set_handler(cmd_show);

  auto& spec = commands.add_parser("new-spec", "Scaffold a new spec from a canonical template (story|adr|epic).");
  std::vector<std::string> kinds(templates::TEMPLATE_KINDS.begin(), templates::TEMPLATE_KINDS.end());
  spec.add_argument("kind").choices(kinds).help("Template kind to instantiate.");
  spec.add_argument("--id").required().help("Spec identifier, e.g. US-205 or ADR-007.");
  spec.add_argument("--title").required().help("One-line title to place in the heading.");
  spec.add_argument("-o", "--output").help("Write to this file path. If omitted, print to stdout.");
  spec.add_argument("--force").store_true().help("Overwrite the output file if it already exists.");
  spec.set_handler(cmd_new_spec);

  commands.add_parser("list-models", "List configured family aliases + short-names + live catalog cross-check.")
      .set_handler(cmd_list_models);

  auto& runtime = commands.add_parser("test-runtime",
                                      "Send a sanity prompt through the selected runtime; report latency + tokens.");
  runtime.add_argument("--agentic")
      .nargs(args::Nargs::Optional)
      .const_value(std::monostate{})
      .metavar("MODEL")
      .help(
          "Runtime to test. Without value: uses KESTO_GHMODELS_MODEL. `copilot`: subprocess CLI. Or any short-name / "
          "family alias / full id.");
  runtime.add_argument("--reasoning-effort")
      .choices({"minimal", "low", "medium", "high"})
      .help("Override reasoning_effort for this test call.");
  runtime.set_handler(cmd_test_runtime);

  commands
      .add_parser("graph-check",
                  "Diagnose the knowledge graph (non-canonical types, empty graph). Exits non-zero on issues so a "
                  "scheduled task can trigger rebuild.")
      .set_handler(cmd_graph_check);

  auto& rebuild = commands.add_parser("rebuild-graph",
                                      "Drop the graph DB and re-extract from source folders. Vector store is "
                                      "untouched. Use --force to skip the prompt.");
  rebuild.add_argument("--force").store_true().help("Skip the interactive confirmation. Required for scheduled tasks.");
  rebuild.add_argument("--drop-unreadable")
      .store_true()
      .help("Let the graph lose the axes whose sources cannot be read (default: carry them over).");
  rebuild.set_handler(cmd_rebuild_graph);

  auto& reindex = commands.add_parser("reindex",
                                      "Drop + re-ingest all vector collections for a (project, env). Required after "
                                      "changing KESTO_EMBED_MODEL. Graph untouched.");
  reindex.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Target project slug (default: from env/.env).");
  add_env(reindex, "Target environment (default: from env/.env). Standard: dev, col, pre, prd.");
  reindex.add_argument("--force").store_true().help("Skip the interactive confirmation (for scripts).");
  reindex.set_handler(cmd_reindex);

  auto& promote =
      commands.add_parser("promote-memory", "Ingest staged write-back items (F26) into the store and archive them.");
  promote.add_argument("--axis")
      .choices({sources::writeback::WRITEBACK_AXES.begin(), sources::writeback::WRITEBACK_AXES.end()})
      .help("Only promote this axis (default: all).");
  promote.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project for items that record none (an item that records its project goes there).");
  add_env(promote, "Environment for items that record none (default: from env/.env).");
  promote.set_handler(cmd_promote_memory);

  return parser;
}

int run_admin(const std::vector<std::string>& argv) {
  const args::Parser parser = build_admin_parser();
  const args::ParsedArgs args = parser.parse(argv);
  return args.handler()(args);
}

Program admin_program() {
  return Program{"kesto-admin", LogFormat::bare, LogLevel::info, [](int argc, char** argv) {
                   return run_admin(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
                 }};
}

}  // namespace kesto::admin
