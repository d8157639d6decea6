#include "kesto/system/stored_tables.hpp"

#include "kesto/core/fs.hpp"
#include "kesto/core/text.hpp"
#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/pipelines/llamaindex_pipeline.hpp"
#include "kesto/stores/lance_store.hpp"
#include "kesto/stores/vector_engine.hpp"

namespace kesto::system {

StoredTables StoredTables::before_build(const std::filesystem::path& persist_dir) {
  StoredTables tables;
  if (!fs::is_regular_file(persist_dir / stores::vectordb::kDatabaseFileName)) return tables;
  stores::vectordb::Database database(persist_dir, stores::vectordb::OpenMode::existing);
  for (const auto& name : database.table_names()) tables.names_.insert(text::ascii_lower(name));
  return tables;
}

bool StoredTables::holds_nothing(const std::string& collection, RagPipeline& pipeline) const {
  std::string table = collection;
  SupportsRowCount* counted = nullptr;
  if (auto* default_pipeline = offers<pipelines::DefaultPipeline>(&pipeline)) {
    table = stores::LanceStore::table_name_for(collection);
    counted = offers<SupportsRowCount>(&default_pipeline->store());
  } else if (auto* alternative = offers<pipelines::LlamaIndexPipeline>(&pipeline)) {
    table = alternative->table_name();
    counted = alternative;
  }
  if (names_.count(text::ascii_lower(table)) == 0) return true;
  return counted != nullptr && counted->count_rows() <= 0;
}

}  // namespace kesto::system
