#include "kesto/system/factory.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "kesto/core/digest.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/sqlite.hpp"
#include "kesto/core/text.hpp"
#include "kesto/embedders/embed_meta.hpp"
#include "kesto/embedders/fastembed_embedder.hpp"
#include "kesto/graph/sqlite_store.hpp"
#include "kesto/ingestion/document_caps.hpp"
#include "kesto/pipelines/llamaindex_pipeline.hpp"
#include "kesto/rerankers/fastembed_reranker.hpp"
#include "kesto/stores/lance_store.hpp"

namespace kesto::system {

namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto.factory");
}

// One reranker per model for the whole process, so every system shares one loaded
// cross-encoder. Guarded: systems may be built from several threads.
struct RerankerCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<rerankers::FastEmbedReranker>> entries;
};

RerankerCache& reranker_cache() {
  // Never destroyed: a loaded cross-encoder must not be released at exit after the runtime it
  // runs on was torn down.
  static RerankerCache* cache = new RerankerCache();
  return *cache;
}

std::string three_digits(unsigned n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u", n % 1000);
  return buf;
}

void warn_on_legacy_graph_layout(const stdfs::path& graph_dir) {
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(graph_dir, ec))) return;
  stdfs::path base = graph_dir.parent_path();
  bool legacy_kuzu = false;
  bool legacy_sqlite = false;
  try {
    for (const auto& entry : stdfs::directory_iterator(base)) {
      std::string name = entry.path().filename().string();
      bool regular = stdfs::is_regular_file(entry.path(), ec);
      if (!regular) continue;
      if (name.find(".kz") != std::string::npos) legacy_kuzu = true;
      if (name == "graph.db") legacy_sqlite = true;
      if (legacy_kuzu && legacy_sqlite) break;
    }
  } catch (const stdfs::filesystem_error&) {
    return;
  }
  if (!legacy_kuzu && !legacy_sqlite) return;
  logger().warning(
      "Found legacy graph files (%s) directly in %s. The graph is now namespaced per project (%s) and old files are "
      "NOT migrated \u2014 a flat graph carries no project attribution. Run `kesto-admin rebuild-graph --force` to "
      "rebuild this project's graph from its sources, then delete the stale files.",
      legacy_kuzu ? "*.kz" : "graph.db", base, graph_dir);
}

// The graph of a project as a reader finds it before any writer created its database: every
// query answers empty and nothing is created. Once the database exists it is opened read-only
// and served as it is.
class PendingGraphStore final : public GraphStore {
 public:
  explicit PendingGraphStore(stdfs::path dir) : dir_(std::move(dir)) {}

  void upsert_nodes(const std::vector<GraphNode>& nodes) override { writable().upsert_nodes(nodes); }
  void upsert_edges(const std::vector<GraphEdge>& edges) override { writable().upsert_edges(edges); }
  std::int64_t delete_nodes(const std::vector<std::string>& ids) override { return writable().delete_nodes(ids); }

  std::vector<GraphNode> neighbors(const std::string& node_id, const NeighborOptions& options) override {
    auto store = opened();
    return store ? store->neighbors(node_id, options) : std::vector<GraphNode>{};
  }
  std::optional<std::vector<GraphEdge>> path(const std::string& from_id, const std::string& to_id,
                                             int max_depth) override {
    auto store = opened();
    if (store) return store->path(from_id, to_id, max_depth);
    if (from_id == to_id) return std::vector<GraphEdge>{};
    return std::nullopt;
  }
  std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> subgraph(const std::string& node_id, int depth) override {
    auto store = opened();
    return store ? store->subgraph(node_id, depth) : std::pair<std::vector<GraphNode>, std::vector<GraphEdge>>{};
  }
  Metadata stats() override {
    if (auto store = opened()) return store->stats();
    Metadata out = empty_metadata();
    out["db_path"] = (dir_ / graph::GRAPH_DB_FILE).string();
    out["read_only"] = true;
    out["nodes_by_type"] = empty_metadata();
    out["edges_by_type"] = empty_metadata();
    out["total_nodes"] = 0;
    out["total_edges"] = 0;
    return out;
  }

 private:
  std::shared_ptr<graph::SqliteGraphStore> opened() {
    std::lock_guard lock(mutex_);
    if (!store_) {
      std::error_code ec;
      if (!stdfs::is_regular_file(dir_ / graph::GRAPH_DB_FILE, ec)) return nullptr;
      store_ = std::make_shared<graph::SqliteGraphStore>(dir_, true);
    }
    return store_;
  }
  GraphStore& writable() {
    auto store = opened();
    if (!store) throw graph::GraphDbError("attempt to write a readonly database", sqlite::kReadOnlyCode);
    return *store;  // read-only as well: refuses the write with the same error
  }

  stdfs::path dir_;
  std::mutex mutex_;
  std::shared_ptr<graph::SqliteGraphStore> store_;
};

}  // namespace

namespace {

// The folder that holds one graph folder per project id.
stdfs::path graph_base_for(const Settings& settings) {
  return settings.graph_dir ? stdfs::path(*settings.graph_dir) : stdfs::path(settings.persist_dir) / "graph";
}

}  // namespace

std::string ephemeral_id(const std::string& slug) {
  std::string hex = digest::sha256_hex(slug);
  unsigned first_two = static_cast<unsigned>(std::stoul(hex.substr(0, 4), nullptr, 16));
  return three_digits(first_two % 1000);
}

std::string resolve_project_id(const Settings& settings, ProjectRegistry& registry, bool auto_register) {
  if (ProjectRecord* record = registry.get(settings.project)) return record->id;
  if (auto_register) {
    auto [record, is_new] = registry.register_project(settings.project, settings.environment, graph_base_for(settings));
    if (is_new) {
      logger().info("Registered project %r as id=%s (env=%s)", settings.project, record->id, settings.environment);
    }
    return record->id;
  }
  std::string ephemeral = ephemeral_id(settings.project);
  logger().warning(
      "Project %r not registered yet. Using ephemeral id=%s for read-only access. Run `kesto-ingest specs --path "
      "<folder> --project %s --env %s` to register.",
      settings.project, ephemeral, settings.project, settings.environment);
  // An ephemeral id must never name another project's collections: step past registered ids.
  std::set<std::string> taken;
  for (ProjectRecord* record : registry.projects()) taken.insert(record->id);
  if (taken.count(ephemeral)) {
    unsigned n = static_cast<unsigned>(std::stoul(ephemeral));
    std::string chosen;
    for (unsigned step = 1; step < 1000; ++step) {
      std::string candidate = three_digits((n + step) % 1000);
      if (candidate != "000" && !taken.count(candidate)) {
        chosen = candidate;
        break;
      }
    }
    if (chosen.empty()) throw RegistryError("Project ID space exhausted (000-999). Drop unused projects.");
    logger().warning("Ephemeral id=%s of project %r belongs to a registered project \u2014 using id=%s instead.",
                     ephemeral, settings.project, chosen);
    ephemeral = chosen;
  }
  return ephemeral;
}

std::shared_ptr<VectorStore> build_store(const Settings& settings, std::function<std::size_t()> dimension,
                                         const std::string& collection) {
  if (settings.store != "lance") throw ValueError("Unknown store: " + quote(settings.store));
  return std::make_shared<stores::LanceStore>(settings.persist_dir, collection,
                                              stores::LanceStore::Dimension(std::move(dimension)));
}

std::shared_ptr<rerankers::FastEmbedReranker> build_reranker(const Settings& settings) {
  if (!settings.rerank_enabled) return nullptr;
  auto& cache = reranker_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.entries.find(settings.rerank_model);
  if (it != cache.entries.end()) return it->second;
  auto reranker = std::make_shared<rerankers::FastEmbedReranker>(settings.rerank_model);
  cache.entries.emplace(settings.rerank_model, reranker);
  return reranker;
}

std::shared_ptr<pipelines::QueryExpander> build_prose_expander(const Settings& settings,
                                                               VectorStore* representative_store) {
  if (!settings.query_expansion_enabled) return nullptr;
  std::int64_t min_chunks = settings.query_expansion_min_chunks;
  if (min_chunks > 0) {
    try {
      if (auto* counted = dynamic_cast<SupportsRowCount*>(representative_store)) {
        std::int64_t count = counted->count_rows();
        if (count < min_chunks) {
          logger().debug("query_expansion: specs has %d chunks < threshold %d \u2014 disabled", count, min_chunks);
          return nullptr;
        }
      }
    } catch (const std::exception& e) {
      logger().debug("query_expansion: count check failed (%s) \u2014 disabled", e.what());
      return nullptr;
    }
  }
  std::shared_ptr<pipelines::QueryExpander> expander = pipelines::build_expander(&settings);
  if (dynamic_cast<pipelines::NoOpExpander*>(expander.get())) {
    logger().info(
        "query_expansion: enabled but KESTO_QUERY_EXPANSION_LOCAL_PATH is not set or the model directory does not "
        "exist. Run bootstrap.ps1 to download the model automatically.");
    return nullptr;
  }
  logger().info("query_expansion: active \u2014 %s", expander->model_name());
  return expander;
}

stdfs::path graph_dir_for(const Settings& settings, const std::string& project_id) {
  return graph_base_for(settings) / project_id;
}

std::shared_ptr<GraphStore> build_graph_store(const Settings& settings, const std::string& project_id, bool read_only) {
  if (!settings.graph_enabled) return nullptr;
  stdfs::path dir = graph_dir_for(settings, project_id);
  warn_on_legacy_graph_layout(dir);
  std::error_code ec;
  if (read_only && !stdfs::exists(dir / graph::GRAPH_DB_FILE, ec)) return std::make_shared<PendingGraphStore>(dir);
  return std::make_shared<graph::SqliteGraphStore>(dir, read_only);
}

KestoSystem build_system(const Settings& settings, const BuildOptions& options) {
  // Every loader of this process reads corpus files under the cap of the settings in use.
  ingestion::set_max_document_bytes(static_cast<std::uintmax_t>(settings.max_document_bytes));
  std::optional<ProjectRegistry> opened;
  ProjectRegistry* registry = options.registry;
  if (registry == nullptr || registry->size() == 0) {
    opened.emplace(open_registry(settings.persist_dir));
    registry = &*opened;
  }
  std::string project_id = resolve_project_id(settings, *registry, options.auto_register);
  const std::string& env = settings.environment;
  std::string specs_name = collection_name(project_id, env, settings.specs_collection);
  std::string bugs_name = collection_name(project_id, env, settings.bugs_collection);
  std::string devops_name = collection_name(project_id, env, settings.devops_collection);
  std::string code_name = collection_name(project_id, env, settings.code_collection);

  // What every system holds besides its four axes.
  auto with_graph = [&](KestoSystem system) {
    system.settings = settings;
    system.project_id = project_id;
    system.environment = env;
    system.graph = build_graph_store(settings, project_id, options.graph_read_only);
    return system;
  };

  if (settings.pipeline == "llamaindex") {
    // One model for every axis, the code axis included.
    auto embedder = std::make_shared<embedders::FastEmbedEmbedder>(
        settings.embed_model, embedders::FastEmbedEmbedderOptions{settings.embed_batch_size});
    auto alternative = [&settings, &embedder](const std::string& collection) {
      return std::make_shared<pipelines::LlamaIndexPipeline>(embedder, settings.persist_dir, collection,
                                                             settings.chunk_size, settings.chunk_overlap);
    };
    KestoSystem system;
    system.specs = alternative(specs_name);
    system.bugs = alternative(bugs_name);
    system.devops = alternative(devops_name);
    system.code = alternative(code_name);
    return with_graph(std::move(system));
  }

  embedders::FastEmbedEmbedderOptions embed_options{settings.embed_batch_size};
  auto prose_embedder = std::make_shared<embedders::FastEmbedEmbedder>(settings.embed_model, embed_options);
  std::shared_ptr<embedders::FastEmbedEmbedder> code_embedder = prose_embedder;
  if (settings.code_embed_model && !settings.code_embed_model->empty()) {
    embedders::FastEmbedEmbedderOptions code_options = embed_options;
    code_options.setting = "KESTO_CODE_EMBED_MODEL";
    code_embedder = std::make_shared<embedders::FastEmbedEmbedder>(*settings.code_embed_model, code_options);
  }

  const std::string prose_model = embedders::embed_meta::model_identity(prose_embedder->model_name());
  const std::string code_model = embedders::embed_meta::model_identity(code_embedder->model_name());
  // A model is put on record only by the writes of its vectors (see the pipelines below), so a
  // build records nothing new; an entry whose collection holds no vectors gives way to the
  // configured model, and on writer paths is replaced by it.
  embedders::embed_meta::VerifyOptions verify_options;
  verify_options.rows = [&settings](const std::string& collection) {
    return stores::LanceStore::open_existing(settings.persist_dir, collection)->count_rows();
  };
  verify_options.rerecord = options.auto_register;
  embedders::embed_meta::verify(
      settings.persist_dir,
      {{specs_name, prose_model}, {bugs_name, prose_model}, {devops_name, prose_model}, {code_name, code_model}},
      verify_options);

  // The stores ask for the width only when they must create their table, so an existing
  // collection never loads a model at build time. Readers create no table at all: a missing
  // collection reads as empty until a write creates it with the width of its vectors.
  auto dim = [](std::shared_ptr<embedders::FastEmbedEmbedder> embedder) {
    return std::function<std::size_t()>([embedder] { return embedder->dimension(); });
  };
  auto open_store = [&](const std::shared_ptr<embedders::FastEmbedEmbedder>& embedder, const std::string& collection) {
    if (options.auto_register) return build_store(settings, dim(embedder), collection);
    if (settings.store != "lance") throw ValueError("Unknown store: " + quote(settings.store));
    return std::shared_ptr<VectorStore>(stores::LanceStore::open_existing(settings.persist_dir, collection));
  };
  auto specs_store = open_store(prose_embedder, specs_name);
  auto bugs_store = open_store(prose_embedder, bugs_name);
  auto devops_store = open_store(prose_embedder, devops_name);
  auto code_store = open_store(code_embedder, code_name);

  std::shared_ptr<Reranker> reranker = build_reranker(settings);
  std::shared_ptr<pipelines::QueryExpander> expander = build_prose_expander(settings, specs_store.get());

  auto pipeline = [&](std::shared_ptr<VectorStore> store, std::shared_ptr<Embedder> embedder,
                      std::shared_ptr<pipelines::QueryExpander> query_expander, const std::string& collection,
                      const std::string& model) {
    pipelines::PipelineOptions o;
    o.on_written = [persist_dir = settings.persist_dir, collection, model,
                    recorded = std::make_shared<std::atomic<bool>>(false)] {
      if (recorded->load()) return;
      try {
        if (embedders::embed_meta::record_written(persist_dir, collection, model)) recorded->store(true);
      } catch (const std::exception& e) {
        logger().warning("could not record the model of %s \u2014 %s", collection, e.what());
      }
    };
    o.chunk_size = settings.chunk_size;
    o.chunk_overlap = settings.chunk_overlap;
    o.reranker = reranker;
    o.rerank_fetch_k = static_cast<int>(settings.rerank_fetch_k);
    o.ingest_batch_chunks = settings.ingest_batch_chunks;
    o.query_cache_ttl = static_cast<double>(settings.query_cache_ttl);
    o.expander = std::move(query_expander);
    return std::make_shared<pipelines::DefaultPipeline>(std::move(embedder), std::move(store), std::move(o));
  };

  KestoSystem system;
  system.specs = pipeline(specs_store, prose_embedder, expander, specs_name, prose_model);
  system.bugs = pipeline(bugs_store, prose_embedder, expander, bugs_name, prose_model);
  system.devops = pipeline(devops_store, prose_embedder, expander, devops_name, prose_model);
  system.code = pipeline(code_store, code_embedder, nullptr, code_name, code_model);
  return with_graph(std::move(system));
}

std::shared_ptr<RagPipeline> build_pipeline(const Settings& settings) {
  return build_system(settings).specs;
}

}  // namespace kesto::system
