// list-models and test-runtime: the language-model configuration, without the store.

#include <cstdio>
#include <iostream>
#include <set>

#include "kesto/admin/commands.hpp"
#include "kesto/core/clock.hpp"
#include "kesto/core/config.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/llm/models_catalog.hpp"
#include "kesto/llm/runner_factory.hpp"

namespace kesto::admin {

namespace {

constexpr const char* SANITY_PROMPT = "Reply with the single word 'ok' and nothing else.";
constexpr std::size_t PREVIEW_CHARS = 200;

std::string catalog_mark(const std::string& full_id, const std::set<std::string>& catalog) {
  if (catalog.empty()) return "";
  return catalog.count(full_id) ? "[✓ in catalog]" : "[✗ not in catalog]";
}

// The first `n` code points of the text.
std::string first_code_points(const std::string& text, std::size_t n) {
  const std::u32string points = text::decode_escaped(text);
  return points.size() <= n ? text : text::encode(points.substr(0, n));
}

}  // namespace

int cmd_list_models(const args::ParsedArgs&) {
  const Settings settings = load_settings();
  std::set<std::string> catalog;
  if (auto token = llm::resolve_token_from_env()) {
    for (auto& id : llm::fetch_catalog_models(*token, settings.ghmodels_catalog_endpoint)) catalog.insert(id);
  } else {
    std::cout << "(no token — skipping live catalog cross-check)\n"
              << "set KESTO_GHMODELS_TOKEN / GH_TOKEN / GITHUB_TOKEN to enable it\n\n";
  }
  std::cout << "Configured family aliases:\n";
  for (const auto& [alias, field] : llm::FAMILY_TO_SETTING()) {
    std::string raw;
    if (Settings::has_field(field)) {
      const Value value = settings.get(field);
      if (value.is_string()) raw = value.get<std::string>();
    }
    std::string resolved;
    try {
      resolved = llm::resolve_model(std::optional<std::string>(raw), settings);
    } catch (const std::exception& e) {
      std::cout << "  " << text::ljust(alias, 8) << " → (unresolved: " << e.what() << ")\n";
      continue;
    }
    std::cout << "  " << text::ljust(alias, 8) << " → " << text::ljust(resolved, 40) << " (setting: " << raw << ") "
              << catalog_mark(resolved, catalog) << '\n';
  }
  std::cout << "\nKesto curated short-names:\n";
  std::set<std::string> curated;
  for (const auto& [name, full_id] : llm::MODEL_SHORTNAMES()) curated.insert(full_id);
  for (const auto& name : llm::list_shortnames()) {
    std::string full_id;
    for (const auto& [short_name, id] : llm::MODEL_SHORTNAMES()) {
      if (short_name == name) full_id = id;
    }
    std::cout << "  " << text::ljust(name, 20) << " → " << text::ljust(full_id, 40) << ' '
              << catalog_mark(full_id, catalog) << '\n';
  }
  std::vector<std::string> extra;
  for (const auto& id : catalog) {
    if (!curated.count(id)) extra.push_back(id);
  }
  if (!extra.empty()) {
    std::cout << "\nAvailable in catalog but not in short-names (use --agentic <full-id> to access):\n";
    for (const auto& id : extra) std::cout << "  " << id << '\n';
  }
  return 0;
}

int cmd_test_runtime(const args::ParsedArgs& args) {
  const Settings settings = load_settings();
  auto agentic = text_arg(args, "agentic");
  const std::string model = agentic && !agentic->empty() ? *agentic : settings.ghmodels_model;
  const std::string effort = text_arg(args, "reasoning_effort").value_or(settings.ghmodels_reasoning_effort);
  std::unique_ptr<LlmRunner> runner;
  try {
    runner = llm::build_runner(model, settings, effort);
  } catch (const llm::RunnerBuildError& e) {
    admin_logger().error("%s", e.what());
    return 2;
  }
  if (!runner->is_available()) {
    admin_logger().error("Runner not ready: %s", runner->describe());
    return 2;
  }
  std::cout << "Runner: " << runner->describe() << std::endl;
  const double started = monotonic_seconds();
  std::string reply;
  try {
    reply = runner->run(SANITY_PROMPT);
  } catch (const std::exception& e) {
    admin_logger().error("Runtime call failed: %s", e.what());
    return 1;
  }
  const double latency = monotonic_seconds() - started;
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.2f", latency);
  std::cout << text::ljust("Latency:", 16) << seconds << "s\n"
            << text::ljust("Content bytes:", 16) << reply.size() << '\n'
            << "Content preview: " << quote(first_code_points(text::strip(reply), PREVIEW_CHARS)) << '\n';
  return 0;
}

}  // namespace kesto::admin
