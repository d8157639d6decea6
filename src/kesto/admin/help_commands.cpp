// seed-help: the built-in user guide in the specs axis of the reserved help project.

#include <filesystem>

#include "kesto/admin/admin_cli.hpp"
#include "kesto/admin/commands.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/ingestion/specs_loader.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::admin {

namespace {

constexpr const char* PROBE_QUESTION = "kesto user guide install options";

}  // namespace

int cmd_seed_help(const args::ParsedArgs& args) {
  const Settings settings = load_settings({{"project", HELP_PROJECT}});
  hold_write_lock(settings, settings.project, args);
  system::BuildOptions options;
  options.auto_register = true;
  const system::KestoSystem built = system::build_system(settings, options);
  if (!flag_arg(args, "force")) {
    bool seeded = false;
    try {
      seeded = !built.specs->query(PROBE_QUESTION, SearchOptions{1}).hits().empty();
    } catch (const std::exception&) {
      // An unreadable collection is seeded again rather than reported.
    }
    if (seeded) {
      admin_logger().info("kesto-help already seeded — use --force to re-ingest.");
      return 0;
    }
  }
  const auto docs = text_arg(args, "docs");
  if (docs && !docs->empty()) {
    auto documents = ingestion::load_specs(*docs).collect();
    built.specs->ingest(documents_from(documents));
    admin_logger().info("seeded kesto-help from %s (%d doc(s))", *docs, documents.size());
    return 0;
  }
  auto documents = ingestion::load_specs(resources::package_dir("kesto.help")).collect();
  built.specs->ingest(documents_from(documents));
  admin_logger().info("seeded kesto-help from the bundled guide (%d doc(s))", documents.size());
  return 0;
}

}  // namespace kesto::admin
