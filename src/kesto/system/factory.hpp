#pragma once

// System assembly: the settings of one process become a KestoSystem, four retrieval pipelines
// (specs, bugs, devops, code) over collections of one store directory named from the project's
// id, the environment and the axis, with one process-wide reranker per model, an optional
// query expander for the prose axes, and the project's graph store.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kesto/core/config.hpp"
#include "kesto/core/protocols.hpp"
#include "kesto/pipelines/default_pipeline.hpp"
#include "kesto/pipelines/query_expansion.hpp"
#include "kesto/rerankers/fastembed_reranker.hpp"
#include "kesto/system/registry.hpp"

namespace kesto::system {

// The assembled system of one project and environment. Immutable once built; the components
// are shared (the reranker across every system of the process). Each axis runs the default
// pipeline, or the alternative one (pipelines::LlamaIndexPipeline) when the settings'
// `pipeline` is "llamaindex"; the default pipeline's own parts (its store, reranker and
// expander) are reached through default_pipeline.
struct KestoSystem {
  std::shared_ptr<RagPipeline> specs;
  std::shared_ptr<RagPipeline> bugs;
  std::shared_ptr<RagPipeline> devops;
  std::shared_ptr<RagPipeline> code;
  Settings settings;
  std::string project_id;
  std::string environment;
  std::shared_ptr<GraphStore> graph;  // none when the graph layer is off

  // "<project_id>_<environment>", the common prefix of the four collection names.
  std::string effective_prefix() const { return project_id + "_" + environment; }
};

// The default pipeline behind an axis, or null when the axis runs another pipeline (or none).
inline pipelines::DefaultPipeline* default_pipeline(const std::shared_ptr<RagPipeline>& axis) {
  return offers<pipelines::DefaultPipeline>(axis.get());
}

struct BuildOptions {
  ProjectRegistry* registry = nullptr;  // none: open the registry of the store directory
  bool auto_register = false;           // writers register a project the registry lacks
  bool graph_read_only = false;
};

// Builds the system of the settings' project and environment. Writers (auto_register) create
// missing tables at once; readers create nothing on disk (no table, database file or graph
// database): what does not exist yet reads as empty, and is found once a writer created it. No
// build puts a model on record; each pipeline records its collection's model when it first
// writes vectors. With `pipeline` "llamaindex" every axis (code too, on the prose model) gets a
// LlamaIndexPipeline over its collection instead, no model record is checked, and the store
// directory and its database file are created on every path. Throws RegistryError for a bad
// slug or name, EmbedModelMismatchError when a collection holding vectors was built by another
// model, RuntimeError for an unavailable graph store that KESTO_GRAPH_ENABLED demands; store and
// graph-store errors pass through. A failed build rolls nothing back. Builds from several
// threads are safe.
KestoSystem build_system(const Settings& settings, const BuildOptions& options = {});

// The specs pipeline of build_system(settings).
std::shared_ptr<RagPipeline> build_pipeline(const Settings& settings);

// The id of the settings' project: the registered one; on writer paths a new registration
// (logged); else an ephemeral id derived from the slug (with a warning), never one that a
// registered project holds.
std::string resolve_project_id(const Settings& settings, ProjectRegistry& registry, bool auto_register);

// Three digits from the first two bytes of the slug's SHA-256, modulo 1000.
std::string ephemeral_id(const std::string& slug);

// The store of one collection. ValueError "Unknown store: '...'" for a store other than "lance".
std::shared_ptr<VectorStore> build_store(const Settings& settings, std::function<std::size_t()> dimension,
                                         const std::string& collection);

// The process-wide reranker of the settings' rerank_model, or none when reranking is off. It
// loads its cross-encoder on first use (or when a caller asks for model() ahead of time).
std::shared_ptr<rerankers::FastEmbedReranker> build_reranker(const Settings& settings);

// The prose axes' query expander, or none (expansion off, a specs table below the threshold,
// or no local model).
std::shared_ptr<pipelines::QueryExpander> build_prose_expander(const Settings& settings,
                                                               VectorStore* representative_store);

// The project's graph store, or none when the graph layer is off.
std::shared_ptr<GraphStore> build_graph_store(const Settings& settings, const std::string& project_id, bool read_only);

// <graph_dir or persist_dir/graph>/<project_id>; creates nothing.
std::filesystem::path graph_dir_for(const Settings& settings, const std::string& project_id);

}  // namespace kesto::system
