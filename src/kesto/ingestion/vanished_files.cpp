#include "kesto/ingestion/vanished_files.hpp"

#include <string_view>
#include <unordered_set>

#include "kesto/stores/lance_store.hpp"

namespace kesto::ingestion {

std::vector<std::string> vanished_code_files(const Value& previous, const Value& scanned) {
  // A map keeps its members in a vector: asking it for each key of a large tree costs n².
  std::unordered_set<std::string_view> found;
  found.reserve(scanned.size());
  for (auto it = scanned.begin(); it != scanned.end(); ++it) found.insert(it.key());
  std::vector<std::string> gone;
  for (const auto& item : previous.items()) {
    if (found.count(item.key()) == 0 && stores::is_acceptable_doc_id(item.key())) gone.push_back(item.key());
  }
  return gone;
}

}  // namespace kesto::ingestion
