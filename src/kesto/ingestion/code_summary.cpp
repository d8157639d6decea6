#include "kesto/ingestion/code_summary.hpp"

#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/text.hpp"
#include "kesto/ingestion/agents/base.hpp"

namespace kesto::ingestion {

const char* const CODE_SUMMARY_SYSTEM =
    "You summarize source code for a retrieval index. Write a concise summary IN {language} of what the file does: "
    "its purpose, the main classes/functions and their responsibilities, and key dependencies. Be precise and "
    "faithful — do not invent. Max ~120 words. Reply with ONLY the summary prose.";

namespace {

Logger logger() {
  return get_logger("kesto.ingestion.code_summary");
}

std::string summary_path(const Document& doc) {
  auto it = doc.metadata().find("path");
  if (it != doc.metadata().end() && is_present(*it)) return str(*it);
  return doc.id();
}

std::string first_chars(const std::string& text, long long max_chars) {
  if (max_chars <= 0) return "";
  std::u32string chars = text::decode(text);
  if (chars.size() <= static_cast<std::size_t>(max_chars)) return text;
  chars.resize(static_cast<std::size_t>(max_chars));
  return text::encode(chars);
}

}  // namespace

std::string code_summary_prompt(const std::string& language, const std::string& path, const std::string& code) {
  std::string system = CODE_SUMMARY_SYSTEM;
  const std::string placeholder = "{language}";
  system.replace(system.find(placeholder), placeholder.size(), language);
  return system + "\n\n---\n\nFILE: " + path + "\n\nCONTENT:\n```\n" + code + "\n```\n";
}

std::vector<Document> summarize_code_docs(const std::vector<Document>& docs, const LlmRunner& runner,
                                          const std::string& language, long long max_chars) {
  std::vector<Document> summaries;
  for (const auto& doc : docs) {
    const std::string path = summary_path(doc);
    std::string answer;
    try {
      answer = runner.run(code_summary_prompt(language, path, first_chars(doc.text(), max_chars)));
    } catch (const llm::CopilotRunnerError& e) {
      logger().warning("code summary failed for %s: %s — skipping", path, e.what());
      continue;
    } catch (const std::exception& e) {
      logger().warning("code summary error for %s: %s — skipping", path, e.what());
      continue;
    }
    std::string summary = text::strip(answer);
    if (summary.empty()) {
      logger().warning("empty code summary for %s — skipping", path);
      continue;
    }
    Metadata metadata = Metadata::object();
    metadata["kind"] = "code_summary";
    auto language_it = doc.metadata().find("language");
    metadata["language"] = language_it != doc.metadata().end() ? *language_it : Value("code");
    metadata["summary_language"] = language;
    metadata["path"] = path;
    metadata["source_file"] = path;
    summaries.emplace_back(doc.id() + "#summary", std::move(summary), std::move(metadata));
  }
  logger().info("code enrichment: %d/%d summaries generated (%s)", summaries.size(), docs.size(), language);
  return summaries;
}

}  // namespace kesto::ingestion
