// list-projects, rename-project and show-collection-names: the registry alone, no system.

#include <iostream>

#include "kesto/admin/commands.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::admin {

int cmd_list(const args::ParsedArgs&) {
  const Settings settings = load_settings();
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  const auto records = registry.projects();
  if (records.empty()) {
    std::cout << "No projects registered at " << registry.path().string() << ".\n"
              << "Run `kesto-ingest specs --project <slug>` to register one.\n";
    return 0;
  }
  std::cout << text::ljust("ID", 5) << ' ' << text::ljust("SLUG", 32) << ' ' << text::ljust("ENVIRONMENTS", 24)
            << " CREATED\n"
            << std::string(80, '-') << '\n';
  for (const auto* record : records) {
    const std::string environments = record->environments.empty() ? "—" : text::join(record->environments, ",");
    std::cout << text::ljust(record->id, 5) << ' ' << text::ljust(record->slug, 32) << ' '
              << text::ljust(environments, 24) << ' ' << record->created << '\n';
  }
  return 0;
}

int cmd_rename(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  const std::string old_slug = *text_arg(args, "old_slug");
  const std::string new_slug = *text_arg(args, "new_slug");
  std::string id;
  try {
    id = registry.rename(old_slug, new_slug).id;
    registry.save();
  } catch (const system::RegistryError& e) {
    admin_logger().error("%s", e.what());
    return 2;
  }
  std::cout << "Renamed " << quote(old_slug) << " → " << quote(new_slug) << " (id=" << id
            << ", storage prefix unchanged).\n";
  return 0;
}

int cmd_show(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  system::ProjectRegistry registry = system::open_registry(settings.persist_dir);
  const std::string slug = *text_arg(args, "slug");
  const system::ProjectRecord* record = registry.get(slug);
  if (record == nullptr) {
    admin_logger().error("Project %r not registered. Run `kesto-ingest` first.", slug);
    return 2;
  }
  const std::string env = text_arg(args, "environment").value_or(settings.environment);
  std::cout << text::ljust("project:", 16) << record->slug << " (id=" << record->id << ")\n"
            << text::ljust("environment:", 16) << env << '\n'
            << text::ljust("specs:", 16) << system::collection_name(record->id, env, settings.specs_collection) << '\n'
            << text::ljust("bug_memory:", 16) << system::collection_name(record->id, env, settings.bugs_collection)
            << '\n';
  return 0;
}

}  // namespace kesto::admin
