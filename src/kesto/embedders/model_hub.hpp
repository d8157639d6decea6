#pragma once

// Where model files come from: a small table of known public models (their files, output,
// pooling, normalisation and maximum length), a local model folder, or the public model hub,
// from which a model's files are fetched once into a local cache.
//
// Hub fetches go over HTTP(S) to `<endpoint>/<model>/resolve/<revision>/<file>`; the endpoint
// is the process environment's HF_ENDPOINT, else the public hub. A partly fetched file is
// resumed on the next attempt; every file is checked against the checksum the hub reports
// (SHA-256 of a large file, the Git blob hash of a small one) before it enters the cache.
// The cache is `<kesto home>/models` (see kesto/core/paths.hpp).
//
// All functions are thread safe. Fetches of one file by several threads or processes take
// turns on a lock of its partial file; the later ones find the file already in the cache.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto/core/errors.hpp"

namespace kesto::embedders {

// A model whose files could not be fetched from the hub. what() is "Could not fetch model
// '<name>'" and the reason; once told which setting chose the model (chosen_by), it also names
// that setting and how to point it at a local folder instead.
class ModelFetchError : public RuntimeError {
 public:
  ModelFetchError(std::string model, std::string reason, std::string setting = {});
  const char* kind() const noexcept override { return "ModelFetchError"; }

  const std::string& model() const { return model_; }
  const std::string& reason() const { return reason_; }
  // The setting that chose the model ("KESTO_EMBED_MODEL"), or empty when not known.
  const std::string& setting() const { return setting_; }
  // The same failure, told as that of the model `setting` chose.
  ModelFetchError chosen_by(const std::string& setting) const;

 private:
  std::string model_;
  std::string reason_;
  std::string setting_;
};

enum class ModelKind { embedding, cross_encoder };
enum class Pooling { mean, first_token };

// What the runtime needs to know about one model.
struct ModelSpec {
  std::string name;  // public name, "owner/model"
  ModelKind kind = ModelKind::embedding;
  std::string model_file = "onnx/model.onnx";
  std::vector<std::string> tokenizer_files{"tokenizer.json"};
  std::string output;  // output tensor; empty: the model's first output
  Pooling pooling = Pooling::mean;
  bool normalize = false;        // scale each vector to unit length
  std::size_t max_length = 512;  // tokens per text, special tokens included
};

// The known public models, defaults first.
const std::vector<ModelSpec>& known_models();
// The known model of that exact name, or no value.
std::optional<ModelSpec> find_known_model(const std::string& name);

// A model ready to load: its settings and the local paths of its files.
struct ResolvedModel {
  ModelSpec spec;
  std::filesystem::path model_file;
  std::filesystem::path tokenizer_file;
};

struct HubOptions {
  std::string endpoint;  // no trailing slash
  std::filesystem::path cache_dir;
  std::string revision = "main";
  // The limit for each connection and for the hub's answer about each file (0: a minute), so
  // an unreachable hub or one that takes connections and never answers fails quickly. Besides,
  // a download that receives nothing for a minute fails.
  long connect_timeout_seconds = 10;
};

// HF_ENDPOINT (trailing slashes dropped) or the public hub; the cache under the Kesto home.
HubOptions hub_options_from_environment();

// Finds the files of `name` for a model of `kind`:
// - a name that is an existing folder holding `model.onnx` (or `onnx/model.onnx`) and
//   `tokenizer.json` is loaded from there; pooling, normalisation and maximum length are read
//   from the sentence-transformers files beside them when present (`1_Pooling/config.json`,
//   `modules.json`, `sentence_bert_config.json`, `tokenizer_config.json`), else mean pooling,
//   no normalisation and 512 tokens; the maximum length never exceeds the positions the
//   model's `config.json` declares (`max_position_embeddings`); the network is never used;
// - a known model name is taken from the cache, fetching missing files from the hub first.
// Throws RuntimeError naming the model when the name is neither, and ModelFetchError when a
// file cannot be fetched or fails its checksum; nothing partial enters the cache, so a later
// call retries. The connect time-out is logged when the hub is contacted.
ResolvedModel resolve_model(const std::string& name, ModelKind kind, const HubOptions& options);
ResolvedModel resolve_model(const std::string& name, ModelKind kind);

// Fetches the files of `spec` into the cache (skipping files already there) and returns the
// folder that holds them. Errors as resolve_model.
std::filesystem::path fetch_model(const ModelSpec& spec, const HubOptions& options);

}  // namespace kesto::embedders
