#include "kesto/ingestion/agents/base.hpp"

#include "kesto/core/value.hpp"
#include "kesto/ingestion/document_caps.hpp"

namespace kesto::ingestion {

bool is_present(const Value& value) {
  return is_truthy(value);
}

std::vector<Document> ingest_each(const std::vector<std::filesystem::path>& paths,
                                  const std::function<std::optional<Document>(const std::filesystem::path&)>& one,
                                  const Logger& logger) {
  std::vector<Document> documents;
  for (const auto& path : paths) {
    try {
      if (auto doc = one(path)) documents.push_back(std::move(*doc));
    } catch (const llm::CopilotRunnerError& e) {
      logger.warning("Copilot CLI failed on %s: %s \u2014 skipping", path.string(), e.what());
    } catch (const OSError& e) {
      // A file that vanished or cannot be read costs only itself, not the documents already paid for.
      logger.warning("Cannot read %s: %s \u2014 skipping", path.string(), e.what());
    } catch (const UnicodeDecodeError& e) {
      logger.warning("Cannot read %s: %s \u2014 skipping", path.string(), e.what());
    } catch (const ingestion::DocumentSkipped& e) {
      logger.warning("skipping %s: %s", path.filename().string(), e.what());
    }
  }
  return documents;
}

}  // namespace kesto::ingestion
