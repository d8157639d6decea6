// The documents of a prose collection that no folder holds: written by the server's
// ingest_document, by promote-memory or by a direct write-back, they have no file a reindex
// could read them from, so it carries them over from what the collection stores.

#include <set>

#include "kesto/admin/commands.hpp"
#include "kesto/ingestion/folder_record.hpp"
#include "kesto/stores/lance_store.hpp"

namespace kesto::admin {

std::string text_of_chunks(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) {
    if (text.empty()) {
      text = piece;
      continue;
    }
    // A piece begins with the end of the one before it (the chunks' overlap): the longest such
    // end is taken once.
    std::size_t overlap = 0;
    for (std::size_t n = std::min(text.size(), piece.size()); n > 0; --n) {
      if (text.compare(text.size() - n, n, piece, 0, n) == 0) {
        overlap = n;
        break;
      }
    }
    text += overlap > 0 ? piece.substr(overlap) : "\n\n" + piece;
  }
  return text;
}

StoredOnly documents_no_folder_holds(const Settings& settings, Axis axis, const std::string& collection,
                                     const std::vector<Document>& planned) {
  StoredOnly found;
  const std::filesystem::path store = settings.persist_dir;
  auto table = stores::LanceStore::open_existing(store, collection);
  std::set<std::string> known = ingestion::recorded_doc_ids(store, collection, axis);
  for (const Document& doc : planned) known.insert(doc.id());
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const Hit& hit : table->list()) {
    if (!seen.insert(hit.doc_id()).second) continue;
    if (known.count(hit.doc_id())) {
      ++found.from_folders;
    } else {
      order.push_back(hit.doc_id());
    }
  }
  for (const auto& id : order) {
    std::vector<std::string> pieces;
    Metadata metadata = Value::object();
    for (const Hit& chunk : table->document_chunks(id)) {
      if (pieces.empty() && chunk.metadata().is_object()) metadata = chunk.metadata();
      pieces.push_back(chunk.text());
    }
    metadata.erase("chunk_index");
    found.documents.emplace_back(id, text_of_chunks(pieces), std::move(metadata));
  }
  return found;
}

}  // namespace kesto::admin
