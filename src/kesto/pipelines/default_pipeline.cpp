#include "kesto/pipelines/default_pipeline.hpp"

#include <algorithm>

#include "kesto/chunking/chunking.hpp"
#include "kesto/core/clock.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/text.hpp"

namespace kesto::pipelines {

namespace {
Logger logger() {
  return get_logger("kesto.pipelines.default");
}
}  // namespace

DefaultPipeline::DefaultPipeline(std::shared_ptr<Embedder> embedder, std::shared_ptr<VectorStore> store,
                                 PipelineOptions options)
    : embedder_(std::move(embedder)), store_(std::move(store)), options_(std::move(options)) {
  options_.ingest_batch_chunks = std::max<std::int64_t>(1, options_.ingest_batch_chunks);
  if (!options_.chunker) {
    options_.chunker = [](const Document& document, std::int64_t size, std::int64_t overlap) {
      return chunking::chunk_documents({document}, chunking::ChunkSizes{size, overlap});
    };
  }
}

double DefaultPipeline::now() const {
  return options_.clock.now();
}

void DefaultPipeline::flush(const std::vector<Chunk>& window, Replacement* replacement) {
  std::vector<std::string> texts;
  texts.reserve(window.size());
  for (const auto& chunk : window) texts.push_back(chunk.text());
  std::vector<Vector> vectors = embedder_->embed(texts);
  if (replacement) {
    replacement->chunks.insert(replacement->chunks.end(), window.begin(), window.end());
    replacement->vectors.insert(replacement->vectors.end(), std::make_move_iterator(vectors.begin()),
                                std::make_move_iterator(vectors.end()));
    write_complete(*replacement);
  } else {
    store_->upsert(window, vectors);
  }
  if (options_.on_written) options_.on_written();
}

void DefaultPipeline::write_complete(Replacement& replacement) {
  const std::size_t embedded = replacement.first + replacement.chunks.size();
  std::vector<std::string> ids;
  std::size_t end = replacement.first;
  while (!replacement.document_ends.empty() && replacement.document_ends.front().second <= embedded) {
    ids.push_back(std::move(replacement.document_ends.front().first));
    end = replacement.document_ends.front().second;
    replacement.document_ends.pop_front();
  }
  if (ids.empty()) return;
  const auto cut = static_cast<std::ptrdiff_t>(end - replacement.first);
  std::vector<Chunk> chunks(std::make_move_iterator(replacement.chunks.begin()),
                            std::make_move_iterator(replacement.chunks.begin() + cut));
  std::vector<Vector> vectors(std::make_move_iterator(replacement.vectors.begin()),
                              std::make_move_iterator(replacement.vectors.begin() + cut));
  replacement.chunks.erase(replacement.chunks.begin(), replacement.chunks.begin() + cut);
  replacement.vectors.erase(replacement.vectors.begin(), replacement.vectors.begin() + cut);
  replacement.first = end;
  if (auto* replace = offers<SupportsDocumentReplace>(store_.get())) {
    replace->replace_docs(ids, chunks, vectors);
    return;
  }
  if (auto* deletion = offers<SupportsDocumentDeletion>(store_.get())) deletion->delete_docs(ids);
  if (!chunks.empty()) store_->upsert(chunks, vectors);
}

void DefaultPipeline::ingest(const DocumentSource& documents) {
  ingest_documents(documents, nullptr);
}

void DefaultPipeline::ingest_replacing(const DocumentSource& documents) {
  Replacement replacement;
  ingest_documents(documents, &replacement);
}

void DefaultPipeline::ingest_documents(const DocumentSource& documents, Replacement* replacement) {
  const auto step = static_cast<std::size_t>(options_.ingest_batch_chunks);
  std::vector<Chunk> buffer;
  std::int64_t docs_done = 0;
  std::int64_t chunks_done = 0;
  std::int64_t batches_done = 0;
  std::size_t chunks_seen = 0;
  while (auto document = documents()) {
    auto chunks = options_.chunker(*document, options_.chunk_size, options_.chunk_overlap);
    chunks_seen += chunks.size();
    if (replacement) replacement->document_ends.emplace_back(document->id(), chunks_seen);
    buffer.insert(buffer.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
    ++docs_done;
    while (buffer.size() >= step) {
      std::vector<Chunk> window(std::make_move_iterator(buffer.begin()),
                                std::make_move_iterator(buffer.begin() + static_cast<std::ptrdiff_t>(step)));
      flush(window, replacement);
      chunks_done += static_cast<std::int64_t>(step);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step));
      ++batches_done;
      logger().info("ingest: batch %d \u2014 %d chunk(s) written", batches_done, chunks_done);
    }
  }
  bool remainder = !buffer.empty();
  if (remainder) {
    flush(buffer, replacement);
    chunks_done += static_cast<std::int64_t>(buffer.size());
  }
  // Documents without chunks still replace what was stored under their ids.
  if (replacement) write_complete(*replacement);
  if (docs_done > 0) {
    std::string suffix;
    if (batches_done > 0) suffix = " in " + std::to_string(batches_done + (remainder ? 1 : 0)) + " batch(es)";
    logger().info("ingest: %d doc(s), %d chunk(s)%s", docs_done, chunks_done, suffix);
  }
}

std::string DefaultPipeline::cache_key(const std::string& question, int k,
                                       const std::optional<MetadataFilter>& where) const {
  // A canonical form of the filter (sorted keys at every level), so equal filters share an
  // entry whatever their order and operator maps work as keys.
  std::string filter = "none";
  if (where && !where->empty()) filter = json::dump(*where, json::Style{.sort_keys = true});
  return json::dump(Value::array({question, k, filter}));
}

QueryResult DefaultPipeline::query(const std::string& question, const SearchOptions& options) {
  const bool caching = options_.query_cache_ttl > 0;
  std::string key;
  if (caching) {
    key = cache_key(question, options.k, options.where);
    MutexLock lock(cache_mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end() && now() < it->second.expires) return it->second.result;
  }

  Vector embedding = embedder_->embed({question}).at(0);
  // A reranker that cannot load its model re-scores nothing: the query then fetches and fuses
  // exactly as without one, so its hits are the ones reranking off gives.
  Reranker* reranker = options_.reranker && options_.reranker->usable() ? options_.reranker.get() : nullptr;
  int fetch_k = reranker ? std::max(options.k, options_.rerank_fetch_k) : options.k;

  std::string bm25_text = question;
  if (options_.expander) {
    std::string expansion = options_.expander->expand_sync(question);
    if (!expansion.empty()) {
      bm25_text = question + " " + expansion;
      logger().debug("query_expansion: %r \u2192 %r", question, bm25_text);
    }
  }

  SearchOptions store_options{fetch_k, options.where};
  std::vector<Hit> hits;
  if (auto* hybrid = offers<SupportsHybridSearch>(store_.get())) {
    hits = hybrid->hybrid_search(embedding, bm25_text, store_options);
  } else {
    hits = store_->search(embedding, store_options);
  }
  if (reranker) hits = reranker->rerank(question, hits, options.k);

  QueryResult result(question, std::move(hits));
  if (caching) {
    MutexLock lock(cache_mutex_);
    double stamp = now();
    if (cache_.size() >= kMaxCacheEntries && !cache_.count(key)) {
      for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second.expires <= stamp ? cache_.erase(it) : std::next(it);
      }
      if (cache_.size() >= kMaxCacheEntries) {
        std::vector<std::uint64_t> orders;
        for (const auto& [k, entry] : cache_) orders.push_back(entry.order);
        std::nth_element(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(orders.size() / 2), orders.end());
        std::uint64_t cutoff = orders[orders.size() / 2];
        for (auto it = cache_.begin(); it != cache_.end();) {
          it = it->second.order < cutoff ? cache_.erase(it) : std::next(it);
        }
      }
    }
    cache_.insert_or_assign(key, CacheEntry{result, stamp + options_.query_cache_ttl, ++cache_order_});
  }
  return result;
}

std::vector<Hit> DefaultPipeline::list(const ListOptions& options) {
  if (auto* listing = offers<SupportsListing>(store_.get())) return listing->list(options);
  throw NotImplementedError("Underlying store does not expose a `list` method.");
}

std::optional<QueryResult> DefaultPipeline::get(const std::string& doc_id) {
  std::string id = text::strip(doc_id);
  if (id.empty()) return std::nullopt;
  std::vector<Hit> hits;
  if (auto* lookup = offers<SupportsDocumentLookup>(store_.get())) {
    hits = lookup->document_chunks(id);
  } else {
    try {
      hits = list(ListOptions{Metadata{{"doc_id", id}}, std::nullopt});
    } catch (const NotImplementedError&) {
      return std::nullopt;
    }
  }
  if (hits.empty()) return std::nullopt;
  auto index_of = [](const Hit& h) -> double {
    auto it = h.metadata().find("chunk_index");
    if (it == h.metadata().end() || !(it->is_number() || it->is_boolean())) return 0.0;
    return it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
  };
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) { return index_of(a) < index_of(b); });
  std::string joined;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i) joined += "\n\n";
    joined += hits[i].text();
  }
  Metadata meta = hits.front().metadata().is_object() ? hits.front().metadata() : empty_metadata();
  meta.erase("chunk_index");
  return QueryResult(id, {Hit(id, id, joined, 1.0, meta)});
}

}  // namespace kesto::pipelines
