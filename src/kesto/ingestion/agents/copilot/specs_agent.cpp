#include "kesto/ingestion/agents/copilot/specs_agent.hpp"

#include <algorithm>

#include "kesto/core/fs.hpp"
#include "kesto/core/lifecycle.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/document_caps.hpp"
#include "kesto/llm/copilot_runner.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto.ingestion.agents.copilot.specs_agent");
}

const Value& member(const Value& record, const std::string& key) {
  static const Value none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

Value present_or(const Value& value, Value fallback) {
  return is_present(value) ? value : fallback;
}

}  // namespace

const std::vector<std::string>& TEMPLATE_SECTION_KEYS() {
  static const std::vector<std::string> keys{"user_story",
                                             "acceptance_criteria",
                                             "test_scenarios_happy",
                                             "test_scenarios_error",
                                             "test_scenarios_edge",
                                             "acceptance_summary",
                                             "context",
                                             "decision",
                                             "consequences",
                                             "goals",
                                             "constraints",
                                             "stories_in_scope"};
  return keys;
}

std::string join_items(const Value& value) {
  if (!is_present(value)) return "";
  if (!value.is_array()) return str(value);
  std::vector<std::string> items;
  for (const auto& item : value) items.push_back(str(item));
  return text::join(items, ", ");
}

std::vector<stdfs::path> iter_markdown(const stdfs::path& root) {
  std::vector<stdfs::path> relative;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    // Only files: a folder named like a spec file holds no text of its own.
    if (!fs::is_regular_file(it->path())) continue;
    relative.push_back(it->path().lexically_relative(root));
  }
  // path's ordering compares component by component, each by its bytes (code points for UTF-8).
  std::sort(relative.begin(), relative.end());
  std::vector<stdfs::path> paths;
  paths.reserve(relative.size());
  for (const auto& rel : relative) paths.push_back(root / rel);
  return paths;
}

CopilotSpecsAgent::CopilotSpecsAgent(std::shared_ptr<const LlmRunner> runner)
    : runner_(runner ? std::move(runner) : std::make_shared<const llm::CopilotRunner>()),
      system_prompt_(resources::read_text(AGENT_PROMPTS_PACKAGE, "specs.prompt.md")) {}

std::string CopilotSpecsAgent::build_prompt(const std::string& rel_path, const std::string& body) const {
  return system_prompt_ + "\n\n---\n\nFILE: " + rel_path + "\n\nCONTENT:\n```markdown\n" + body + "\n```\n";
}

std::string CopilotSpecsAgent::render_indexed_text(const std::string& doc_id, const Value& record,
                                                   const std::string& body) {
  std::vector<std::string> headers;
  if (is_present(member(record, "title"))) headers.push_back("# " + doc_id + " — " + str(member(record, "title")));
  if (is_present(member(record, "epic"))) headers.push_back("Epic: " + str(member(record, "epic")));
  if (is_present(member(record, "related_bugs"))) {
    headers.push_back("Related bugs: " + join_items(member(record, "related_bugs")));
  }
  if (is_present(member(record, "related_adrs"))) {
    headers.push_back("Related ADRs: " + join_items(member(record, "related_adrs")));
  }
  if (headers.empty()) return body;
  return text::strip(text::join(headers, "\n") + "\n\n" + body);
}

std::optional<Document> CopilotSpecsAgent::process_one(const stdfs::path& path, const stdfs::path& root) const {
  const std::string file_text = read_corpus_text(path);
  const std::string rel_path = relative_posix(path, root);
  const std::optional<Value> answer = runner_->run_json(build_prompt(rel_path, file_text));
  if (!answer || !answer->is_object()) {
    logger().info("No JSON record from agent for %s — skipping", rel_path);
    return std::nullopt;
  }
  const Value& record = *answer;
  if (!is_present(member(record, "indexable"))) {
    logger().info("Agent classified %s as noise — skipping", rel_path);
    return std::nullopt;
  }
  const std::string doc_id = is_present(member(record, "id")) ? str(member(record, "id")) : rel_path;

  Metadata metadata = Metadata::object();
  metadata["source_file"] = rel_path;
  metadata["kind"] = is_present(member(record, "kind")) ? str(member(record, "kind")) : std::string("spec");
  metadata["lifecycle"] = lifecycle::normalize(member(record, "lifecycle"));
  for (const char* key : {"title", "epic", "status"}) metadata[key] = present_or(member(record, key), "");
  for (const auto& key : TEMPLATE_SECTION_KEYS()) metadata[key] = present_or(member(record, key), "");
  metadata["template_compliance"] = present_or(member(record, "template_compliance"), "n/a");
  for (const char* key : {"related_bugs", "related_adrs", "related_files"}) {
    metadata[key] = join_items(member(record, key));
  }
  metadata["extracted_by"] = "copilot-cli";

  const Value& body_value = member(record, "body");
  const std::string body = is_present(body_value) ? str(body_value) : file_text;
  return Document(doc_id, render_indexed_text(doc_id, record, body), std::move(metadata));
}

std::vector<Document> CopilotSpecsAgent::ingest(const stdfs::path& source_dir) const {
  if (!stdfs::is_directory(source_dir)) throw FileNotFoundError("specs source not found: " + source_dir.string());
  return ingest_each(
      iter_markdown(source_dir), [&](const stdfs::path& path) { return process_one(path, source_dir); }, logger());
}

}  // namespace kesto::ingestion
