#include "kesto/system/stored_tables.hpp"

#include "kesto/core/fs.hpp"
#include "kesto/core/text.hpp"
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
  SupportsStoredCollection* stored = pipeline.stored_collection();
  const std::string& table = stored != nullptr ? stored->table_name() : collection;
  if (names_.count(text::ascii_lower(table)) == 0) return true;
  return stored != nullptr && stored->count_rows() <= 0;
}

}  // namespace kesto::system
