#include "kesto/ingestion/agents/copilot/bugs_agent.hpp"

#include <algorithm>
#include <cctype>

#include "kesto/core/fs.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/resources.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/agents/copilot/specs_agent.hpp"
#include "kesto/llm/copilot_runner.hpp"

namespace kesto::ingestion {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto.ingestion.agents.copilot.bugs_agent");
}

// A text value unchanged, an integer in decimal, anything else in its printed form.
std::string as_text(const Value& value) {
  return str(value);
}

std::vector<std::string> items_of(const Value& value) {
  std::vector<std::string> items;
  if (!is_present(value)) return items;
  if (!value.is_array()) {
    items.push_back(as_text(value));
    return items;
  }
  for (const auto& item : value) items.push_back(as_text(item));
  return items;
}

std::string section_name(const std::string& key) {
  std::string name;
  bool start = true;
  for (char c : key) {
    if (c == '_') {
      name += ' ';
      start = true;
    } else {
      name += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      start = false;
    }
  }
  return name;
}

}  // namespace

std::vector<stdfs::path> iter_json_files(const stdfs::path& root) {
  std::vector<stdfs::path> relative;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    if (!fs::is_regular_file(it->path())) continue;
    relative.push_back(it->path().lexically_relative(root));
  }
  std::sort(relative.begin(), relative.end());
  std::vector<stdfs::path> paths;
  for (const auto& rel : relative) paths.push_back(root / rel);
  return paths;
}

CopilotBugsAgent::CopilotBugsAgent(std::shared_ptr<const LlmRunner> runner)
    : runner_(runner ? std::move(runner) : std::make_shared<const llm::CopilotRunner>()),
      system_prompt_(resources::read_text(AGENT_PROMPTS_PACKAGE, "bugs.prompt.md")) {}

std::string CopilotBugsAgent::build_prompt(const std::string& rel_path, const std::string& content) const {
  return system_prompt_ + "\n\n---\n\nFILE: " + rel_path + "\n\nCONTENT:\n```json\n" + content + "\n```\n";
}

Document CopilotBugsAgent::document_from(const Value& record, const Value& source, const std::string& file_stem) {
  // The file's own values stand wherever the model gave nothing for a key.
  Value merged = source.is_object() ? source : Value::object();
  for (const auto& [key, value] : record.items()) {
    if (is_present(value) || !merged.contains(key)) merged[key] = value;
  }
  auto get = [&](const char* key) -> Value {
    auto it = merged.find(key);
    return it == merged.end() ? Value("") : *it;
  };
  const std::string bug_id = is_present(get("id")) ? as_text(get("id")) : file_stem;

  std::vector<std::string> blocks;
  const Value title = get("title");
  blocks.push_back("# " + bug_id + " — " + text::strip(title.is_null() ? std::string() : as_text(title)));
  for (const char* key : {"symptom", "root_cause", "fix_summary"}) {
    const Value value = get(key);
    if (is_present(value)) blocks.push_back("## " + section_name(key) + "\n" + as_text(value));
  }
  const auto tags = items_of(get("pattern_tags"));
  if (!tags.empty()) blocks.push_back("## Pattern Tags\n" + text::join(tags, ", "));
  const auto files = items_of(get("files_touched"));
  if (!files.empty()) {
    std::vector<std::string> lines;
    for (const auto& f : files) lines.push_back("- " + f);
    blocks.push_back("## Files Touched\n" + text::join(lines, "\n"));
  }

  Metadata metadata = Metadata::object();
  metadata["kind"] = "bug";
  metadata["bug_id"] = bug_id;
  metadata["title"] = title;
  for (const char* key : {"severity", "epic", "status", "related_spec", "related_adr", "related_pr"}) {
    metadata[key] = get(key);
  }
  metadata["files_touched"] = text::join(files, ", ");
  metadata["pattern_tags"] = text::join(tags, ", ");
  metadata["resolved"] = get("resolved");
  metadata["resolved_by"] = get("resolved_by");
  return Document(bug_id, text::join(blocks, "\n\n"), std::move(metadata));
}

std::optional<Document> CopilotBugsAgent::process_one(const stdfs::path& path, const stdfs::path& root) const {
  const std::string content = read_corpus_text(path);
  const std::string rel_path = relative_posix(path, root);
  const std::optional<Value> answer = runner_->run_json(build_prompt(rel_path, content));
  if (!answer || !answer->is_object()) {
    logger().info("No JSON record from agent for %s — skipping", rel_path);
    return std::nullopt;
  }
  auto indexable = answer->find("indexable");
  if (indexable == answer->end() || !is_present(*indexable)) {
    logger().info("Agent classified %s as noise — skipping", rel_path);
    return std::nullopt;
  }
  Value source;
  try {
    source = json::parse(content);
  } catch (const ValueError&) {
    // A file that is not JSON is the model's to read; it contributes no values of its own.
  }
  Value record = *answer;
  record.erase("indexable");
  return document_from(record, source, path.stem().string());
}

std::vector<Document> CopilotBugsAgent::ingest(const stdfs::path& source_dir) const {
  if (!stdfs::is_directory(source_dir)) throw FileNotFoundError("bugs source not found: " + source_dir.string());
  return ingest_each(
      iter_json_files(source_dir), [&](const stdfs::path& path) { return process_one(path, source_dir); }, logger());
}

}  // namespace kesto::ingestion
