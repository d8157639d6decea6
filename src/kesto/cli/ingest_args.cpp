#include "kesto/cli/ingest_args.hpp"

#include <string>

#include "kesto/cli/ingest_cli.hpp"
#include "kesto/cli/ingest_commands.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/program.hpp"
#include "kesto/core/text.hpp"
#include "kesto/llm/models_catalog.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::cli::ingest {

std::optional<std::string> opt(const args::ParsedArgs& args, const std::string& dest) {
  if (!args.contains(dest) || !args.has(dest)) return std::nullopt;
  const auto& v = args.get(dest);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::optional<std::string> given_text(const args::ParsedArgs& args, const std::string& dest) {
  auto v = opt(args, dest);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> source_path(const args::ParsedArgs& args) {
  auto given = given_text(args, "path");
  if (!given) return given;
  if (auto reason = paths::broad_folder_reason(*given)) {
    get_logger("kesto").error("--path %s is %s; give the folder of the documents or the code to ingest", *given,
                              *reason);
    throw ExitRequest{2};
  }
  return given;
}

bool flag(const args::ParsedArgs& args, const std::string& dest) {
  if (!args.contains(dest)) return false;
  const auto& v = args.get(dest);
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return false;
}

std::int64_t integer(const args::ParsedArgs& args, const std::string& dest, std::int64_t fallback) {
  if (!args.contains(dest) || !args.has(dest)) return fallback;
  return args.get_int(dest);
}

namespace {

struct CommonFlagOptions {
  bool hide_path = false;  // --path stays accepted but is left out of the help
};

void add_common_flags(args::Parser& p, CommonFlagOptions options = {}) {
  auto& path = p.add_argument("--path").help("Override the source dir for this run.");
  if (options.hide_path) path.hide();
  p.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug (lowercase, [a-z0-9-], max 32 chars). Default: from env/.env (or 'demo-project').");
  p.add_argument("--persist-dir")
      .metavar("DIR")
      .help(
          "Store location (vectors + projects.json + graph). Default: ~/.kesto/data, or KESTO_PERSIST_DIR / "
          "KESTO_HOME when set. Point this at the SAME dir the MCP server uses, or the ingest lands in a store "
          "nothing reads.");
  p.add_argument("--env")
      .dest("environment")
      .metavar("ENV")
      .converter("_env", system::environment_argument)
      .help(
          "Environment slug (default: from env/.env or 'dev'). Standard: dev, col, pre, prd. Custom slugs also "
          "accepted.");
  p.add_argument("--agentic")
      .nargs(args::Nargs::Optional)
      .const_value(std::string("gpt-5-mini"))
      .metavar("MODEL")
      .help(
          "Use an LLM-powered ingestion agent. Without a value: uses GitHub Models with gpt-5-mini. With `copilot`: "
          "uses the local subprocess Copilot CLI in auto-model mode. With a model name or full id: uses GitHub "
          "Models with that model. Supported short-names: " +
          text::join(llm::list_shortnames(), ", ") +
          ". Family aliases: gpt, claude, sonnet, opus (resolved via KESTO_FAMILY_* settings). Or pass a full id "
          "(e.g. openai/gpt-5).");
  p.add_argument("--reasoning-effort")
      .choices({"minimal", "low", "medium", "high"})
      .help(std::string("Override reasoning_effort for this run. Default for ingestion: ") + INGEST_DEFAULT_EFFORT +
            " (structured extraction benefits little from heavier reasoning).");
}

void add_full_yes(args::Parser& p) {
  const std::string threshold = std::to_string(FULL_WARN_THRESHOLD);
  p.add_argument("--full").store_true().help(
      "Force a full re-ingest of every file, ignoring the incremental manifest. Stale docs (files that disappeared "
      "from source) are pruned from the store and the manifest is updated. Default: incremental — only "
      "changed/new files are re-embedded and deleted files are pruned. When staging has more than " +
      threshold + " files, --yes is required.");
  p.add_argument("--yes").store_true().help(
      "Proceed without confirmation when --full would ingest more than " + threshold +
      " files, or when the folder holds no file to ingest although the manifest lists documents from it (they are "
      "then pruned). Required to guard against accidental mass-ingest from staging residue and against emptying "
      "the axis from an empty or wrong folder.");
}

}  // namespace

}  // namespace kesto::cli::ingest

namespace kesto::cli {

args::Parser build_ingest_parser() {
  args::Parser parser("kesto-ingest", std::string("Kesto ingestion CLI."));
  auto& commands = parser.add_subparsers("command", true);

  auto& specs = commands.add_parser("specs", std::string("Ingest specs from a folder mirror."));
  ingest::add_common_flags(specs);
  ingest::add_full_yes(specs);
  specs.set_handler(ingest::cmd_specs);

  auto& bugs = commands.add_parser("bugs", std::string("Ingest resolved bugs from a folder mirror."));
  ingest::add_common_flags(bugs);
  ingest::add_full_yes(bugs);
  bugs.set_handler(ingest::cmd_bugs);

  auto& devops = commands.add_parser(
      "devops", std::string("Ingest DevOps work items (Features/PBI/open bugs) from a folder mirror."));
  ingest::add_common_flags(devops);
  ingest::add_full_yes(devops);
  devops.set_handler(ingest::cmd_devops);

  auto& code = commands.add_parser("code", std::string("Ingest source code (symbol-aware chunking). LOCAL-only corpus "
                                                       "— run against a local instance with snapshots off."));
  ingest::add_common_flags(code);
  code.add_argument("--summary-lang")
      .help(
          "Language for LLM code summaries when --agentic is used (D2 enrichment). Default: "
          "KESTO_CODE_SUMMARY_LANGUAGE (or 'English').");
  code.add_argument("--full").store_true().help(
      "Force a full re-embed of every file, ignoring the incremental manifest (F29b). Default: incremental — only "
      "changed/new files are re-embedded and deleted files are pruned.");
  code.add_argument("--yes").store_true().help(
      "Proceed without confirmation when the source tree holds no code file although the manifest lists documents "
      "from it; they are then pruned. Required to guard against emptying the axis from an empty or wrong folder.");
  code.set_handler(ingest::cmd_code);

  auto& all = commands.add_parser("all", std::string("Ingest all axes (specs + bugs + devops)."));
  ingest::add_common_flags(all, {.hide_path = true});
  all.set_handler(ingest::cmd_all);

  auto& link_code = commands.add_parser(
      "link-code", std::string("Register a code-axis source binding so the LOCAL scheduler drives incremental syncs."));
  link_code.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug. Default: from env/.env.");
  link_code.add_argument("--path").required().help("Absolute path to the source tree.");
  link_code.add_argument("--interval")
      .integer()
      .default_value(std::int64_t{3600})
      .help("Sync interval in seconds (default 3600). 0 = manual only.");
  link_code.set_handler(ingest::cmd_link_code);

  auto& link_devops = commands.add_parser(
      "link-devops", std::string("Register an Azure DevOps source binding (cloud or local scheduler)."));
  link_devops.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug. Default: from env/.env.");
  link_devops.add_argument("--root-id")
      .integer()
      .required()
      .help("Root Feature/Epic work-item id whose descendants are ingested.");
  link_devops.add_argument("--org").help("Azure DevOps org URL. Default: KESTO_DEVOPS_ORG.");
  link_devops.add_argument("--project-name").help("ADO project name. Default: KESTO_DEVOPS_PROJECT.");
  link_devops.add_argument("--interval")
      .integer()
      .default_value(std::int64_t{3600})
      .help("Sync interval in seconds (default 3600).");
  link_devops.add_argument("--location")
      .choices({"cloud", "local"})
      .default_value(std::string("cloud"))
      .help("Scheduler location: cloud (in-container) or local (default: cloud).");
  link_devops.set_handler(ingest::cmd_link_devops);

  auto& unlink = commands.add_parser("unlink", std::string("Remove a source binding."));
  unlink.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .help("Project slug. Default: from env/.env.");
  unlink.add_argument("--kind").required().help("Source kind to remove. Known: code, devops.");
  unlink.set_handler(ingest::cmd_unlink);

  auto& bindings =
      commands.add_parser("bindings", std::string("List registered source bindings and their schedule state."));
  bindings.add_argument("--project").converter("_slug", system::slug_argument).help("Filter by project slug.");
  bindings.set_handler(ingest::cmd_bindings);

  auto& set_default = commands.add_parser(
      "set-default", std::string("Write KESTO_PROJECT=<slug> to .env in the current directory (workspace default)."));
  set_default.add_argument("--project")
      .converter("_slug", system::slug_argument)
      .required()
      .help("Project slug to set as the workspace default (lowercase, [a-z0-9-], max 32 chars).");
  set_default.set_handler(ingest::cmd_set_default);
  return parser;
}

}  // namespace kesto::cli
