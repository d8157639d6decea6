#include "kesto/pipelines/llamaindex_pipeline.hpp"

#include <algorithm>
#include <map>

#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/stores/lance_store.hpp"

namespace kesto::pipelines {

namespace vectordb = stores::vectordb;

namespace {

std::string source_document_of(const vectordb::Row& row, const Metadata& metadata) {
  if (metadata.is_object()) {
    auto it = metadata.find("doc_id");
    if (it != metadata.end()) return str(*it);
  }
  return row.doc_id.value_or("");
}

}  // namespace

LlamaIndexPipeline::LlamaIndexPipeline(const std::string& embed_model, const std::filesystem::path& persist_dir,
                                       const std::string& collection, std::int64_t chunk_size,
                                       std::int64_t chunk_overlap)
    : LlamaIndexPipeline(std::make_shared<embedders::FastEmbedEmbedder>(embed_model), persist_dir, collection,
                         chunk_size, chunk_overlap) {}

LlamaIndexPipeline::LlamaIndexPipeline(std::shared_ptr<Embedder> embedder, const std::filesystem::path& persist_dir,
                                       const std::string& collection, std::int64_t chunk_size,
                                       std::int64_t chunk_overlap)
    : collection_(collection),
      embedder_(std::move(embedder)),
      splitter_(chunk_size, chunk_overlap),
      database_(std::make_unique<vectordb::Database>(persist_dir, vectordb::OpenMode::create)) {}

std::optional<vectordb::Table> LlamaIndexPipeline::table(std::optional<std::size_t> width) {
  std::lock_guard lock(table_mutex_);
  if (table_) return table_;
  if (database_->has_table(collection_)) {
    table_ = database_->open_table(collection_);
  } else if (width) {
    try {
      table_ = database_->create_table(collection_, *width);
    } catch (const vectordb::TableExistsError&) {
      table_ = database_->open_table(collection_);  // another writer was first
    }
  }
  return table_;
}

void LlamaIndexPipeline::ingest(const DocumentSource& documents) {
  std::vector<Document> given;
  while (auto document = documents()) given.push_back(std::move(*document));
  // Of one id given twice the later document counts, as if it were ingested after the other.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < given.size(); ++i) last[given[i].id()] = i;
  std::vector<std::string> doc_ids;
  std::vector<vectordb::Row> rows;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const Document* document = &given[i];
    if (last[document->id()] != i) continue;
    doc_ids.push_back(document->id());
    const std::string metadata = json::dump(document->metadata());
    std::size_t n = 0;
    for (std::string& piece : splitter_.split_text(document->text())) {
      texts.push_back(piece);
      rows.push_back(
          vectordb::Row{document->id() + "#" + std::to_string(n++), document->id(), std::move(piece), {}, metadata});
    }
  }
  if (doc_ids.empty()) return;
  if (rows.empty()) {
    if (auto t = table()) t->delete_doc_ids(doc_ids);
    return;
  }
  std::vector<Vector> vectors = embedder_->embed(texts);
  if (vectors.size() != rows.size()) {
    throw RuntimeError("the embedder gave " + std::to_string(vectors.size()) + " vectors for " +
                       std::to_string(rows.size()) + " chunks");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].vector = std::move(vectors[i]);
  table(rows.front().vector.size())->replace_doc_ids(doc_ids, rows);
}

std::vector<Hit> LlamaIndexPipeline::retrieve(const std::string& question, std::size_t top_k) {
  if (top_k == 0) return {};
  auto t = table();
  if (!t) return {};
  std::vector<Vector> embedded = embedder_->embed({question});
  if (embedded.empty()) throw RuntimeError("the embedder gave no vector for the question");
  std::vector<Hit> hits;
  for (const vectordb::ScoredRow& found : t->search(embedded.front(), top_k)) {
    Metadata metadata = stores::parse_stored_metadata(found.row.metadata);
    std::string doc_id = source_document_of(found.row, metadata);
    hits.emplace_back(found.row.id, std::move(doc_id), found.row.text.value_or(""),
                      found.score ? 1.0 - *found.score : 0.0, std::move(metadata));
  }
  return hits;
}

QueryResult LlamaIndexPipeline::query(const std::string& question, const SearchOptions& options) {
  if (options.k < 0) throw ValueError("k must not be negative, got " + std::to_string(options.k));
  const auto k = static_cast<std::size_t>(options.k);
  const std::size_t fetch = options.where ? std::max<std::size_t>(4 * k, 20) : k;
  std::vector<Hit> hits = retrieve(question, fetch);
  if (options.where && !options.where->empty()) {
    std::erase_if(hits, [&](const Hit& hit) { return !matches_where(hit.metadata(), *options.where); });
  }
  if (hits.size() > k) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end());
  return QueryResult(question, std::move(hits));
}

std::vector<Hit> LlamaIndexPipeline::list(const ListOptions&) {
  throw NotImplementedError(kLlamaIndexListRefusal);
}

std::int64_t LlamaIndexPipeline::delete_docs(const std::vector<std::string>& doc_ids) {
  if (auto t = table()) t->delete_doc_ids(doc_ids);
  return static_cast<std::int64_t>(doc_ids.size());
}

std::int64_t LlamaIndexPipeline::count_rows() {
  auto t = table();
  return t ? t->count_rows() : 0;
}

}  // namespace kesto::pipelines
