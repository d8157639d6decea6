#include "kesto/embedders/model_hub.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kesto/core/digest.hpp"
#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"
#include "kesto/core/fs.hpp"
#include "kesto/core/http_client.hpp"
#include "kesto/core/json.hpp"
#include "kesto/core/log.hpp"
#include "kesto/core/paths.hpp"
#include "kesto/core/printed.hpp"
#include "kesto/core/regex.hpp"
#include "kesto/core/text.hpp"

namespace kesto::embedders {
namespace stdfs = std::filesystem;

namespace {

Logger logger() {
  return get_logger("kesto.embedders.model_hub");
}

ModelSpec spec(std::string name, ModelKind kind, std::string output, Pooling pooling, bool normalize,
               std::size_t max_length) {
  ModelSpec s;
  s.name = std::move(name);
  s.kind = kind;
  s.output = std::move(output);
  s.pooling = pooling;
  s.normalize = normalize;
  s.max_length = max_length;
  return s;
}

// ---------------------------------------------------------------------------------------------
// HTTP

// A transfer that receives nothing for this long fails instead of hanging.
constexpr std::chrono::seconds kStallLimit{60};
// The hub sends a large file on to a content host.
constexpr int kMaxRedirects = 10;

http::Request hub_request(const std::string& method, const std::string& url, const HubOptions& options) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"User-Agent", "kesto"}};
  request.timeout = kStallLimit;
  if (options.connect_timeout_seconds > 0) {
    request.connect_timeout = std::chrono::seconds(options.connect_timeout_seconds);
    // The answer to a HEAD is a few headers: a hub that is slower than a connection is not there.
    if (method == "HEAD") request.timeout = request.connect_timeout;
  }
  return request;
}

long answer_limit_seconds(const HubOptions& options) {
  return options.connect_timeout_seconds > 0 ? options.connect_timeout_seconds : static_cast<long>(kStallLimit.count());
}

// ---------------------------------------------------------------------------------------------
// Checksums

// SHA-256 of the file, or (git = true) the Git blob hash: SHA-1 of "blob <size>\0" + content.
std::string file_digest(const stdfs::path& path, bool git) {
  if (!git) return digest::file_digest(path).hex;
  std::string head = "blob " + std::to_string(stdfs::file_size(path));
  head.push_back('\0');
  return digest::file_digest(path, digest::Algorithm::sha1, head).hex;
}

std::string clean_etag(std::string etag) {
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return text::ascii_lower(etag);
}

bool is_hex(const std::string& s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ---------------------------------------------------------------------------------------------

bool safe_relative(const std::string& file) {
  if (file.empty() || file.front() == '/') return false;
  for (const auto& part : stdfs::path(file)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

const Regex& model_name_pattern() {
  static const Regex re(R"([A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*)");
  return re;
}

std::string url_for(const HubOptions& options, const std::string& model, const std::string& revision,
                    const std::string& file) {
  return options.endpoint + "/" + model + "/resolve/" + revision + "/" + file;
}

// The commit the hub served a file from, when it names one.
std::optional<std::string> repo_commit(const http::Response& head) {
  auto commit = head.header("x-repo-commit");
  if (commit && is_hex(text::ascii_lower(*commit), 40)) return text::ascii_lower(*commit);
  return std::nullopt;
}

struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

[[noreturn]] void fetch_failed(const std::string& model, const std::string& file, const std::string& url,
                               const std::string& why) {
  throw ModelFetchError(model, "(file " + quote(file) + " from " + url + "): " + why);
}

// Fetches one file to `dest` and returns the revision the hub served it from (when it says).
std::optional<std::string> fetch_file(const HubOptions& options, const std::string& model, const std::string& revision,
                                      const std::string& file, const stdfs::path& dest) {
  const std::string url = url_for(options, model, revision, file);
  // Ask first, without following a redirect: the hub's own answer carries the checksum.
  http::Response head;
  try {
    head = http::send(hub_request("HEAD", url, options));
  } catch (const http::ReadTimeoutError& e) {
    fetch_failed(model, file, url,
                 "no answer within " + std::to_string(answer_limit_seconds(options)) + " s (" + e.what() + ")");
  } catch (const http::HttpError& e) {
    fetch_failed(model, file, url, e.what());
  } catch (const ValueError& e) {
    fetch_failed(model, file, url, e.what());
  }
  if (head.status == 401 || head.status == 403 || head.status == 404)
    fetch_failed(model, file, url, "HTTP " + std::to_string(head.status) + " (no such public model or file)");
  if (head.status >= 400 || head.status < 200) fetch_failed(model, file, url, "HTTP " + std::to_string(head.status));
  std::string expected = clean_etag(head.header("x-linked-etag").value_or(head.header("etag").value_or("")));
  const bool sha256 = is_hex(expected, 64);
  const bool git_sha1 = is_hex(expected, 40);
  if (!sha256 && !git_sha1) fetch_failed(model, file, url, "the hub reported no checksum to verify the file against");

  std::error_code ec;
  stdfs::create_directories(dest.parent_path(), ec);
  if (ec) fetch_failed(model, file, url, "cannot create " + dest.parent_path().string() + ": " + ec.message());
  const stdfs::path partial = dest.string() + ".partial";
  // One writer per partial file: a second process fetching the same file waits for the lock,
  // then finds the finished file, or reopens the partial file when the first one removed it.
  FileHandle handle;
  for (;;) {
    handle.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (handle.fd < 0) fetch_failed(model, file, url, "cannot write " + partial.string() + ": " + std::strerror(errno));
    if (::flock(handle.fd, LOCK_EX) != 0)
      fetch_failed(model, file, url, "cannot lock " + partial.string() + ": " + std::strerror(errno));
    if (fs::is_regular_file(dest)) return repo_commit(head);
    struct stat held {};
    struct stat current {};
    if (::fstat(handle.fd, &held) == 0 && ::lstat(partial.c_str(), &current) == 0 && held.st_ino == current.st_ino &&
        held.st_dev == current.st_dev)
      break;
    handle.reset();
  }
  // The lock stays held while the client appends to the partial file by its name.
  const auto offset = ::lseek(handle.fd, 0, SEEK_END);
  if (offset > 0) {
    logger().info("resuming %s of %s at byte %s", file, model, std::to_string(offset));
  } else {
    logger().info("fetching %s of %s", file, model);
  }
  http::Request get = hub_request("GET", url, options);
  get.follow_redirects = true;
  get.max_redirects = kMaxRedirects;
  http::Response got;
  try {
    got = http::download(get, partial, true);
  } catch (const OSError& e) {  // transport failures and write errors
    fetch_failed(model, file, url, e.what());
  } catch (const ValueError& e) {
    fetch_failed(model, file, url, e.what());
  }
  // 416: the partial file already holds the whole file.
  if (!got.ok() && got.status != 416) fetch_failed(model, file, url, "HTTP " + std::to_string(got.status));
  const std::string actual = file_digest(partial, git_sha1);
  if (actual != expected) {
    stdfs::remove(partial, ec);
    fetch_failed(model, file, url, "checksum mismatch (expected " + expected + ", got " + actual + ")");
  }
  stdfs::rename(partial, dest, ec);
  if (ec) fetch_failed(model, file, url, "cannot store " + dest.string() + ": " + ec.message());
  return repo_commit(head);
}

// ---------------------------------------------------------------------------------------------
// Local folders

std::optional<Value> read_json_if_present(const stdfs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  try {
    return json::read_file(path);
  } catch (const Error& e) {
    logger().warning("ignoring %s: %s", path, e.what());
    return std::nullopt;
  }
}

// The tokens a model has positions for, from the transformer's own `config.json`. Models of
// the RoBERTa family number positions from the padding id + 1, so those come off the table.
std::optional<std::size_t> position_window(const stdfs::path& folder) {
  auto config = read_json_if_present(folder / "config.json");
  if (!config || !config->is_object() || !(*config)["max_position_embeddings"].is_number_integer()) return std::nullopt;
  std::int64_t positions = (*config)["max_position_embeddings"].get<std::int64_t>();
  const std::string type = config->value("model_type", std::string());
  if ((type == "roberta" || type == "xlm-roberta" || type == "camembert") &&
      (*config)["pad_token_id"].is_number_integer())
    positions -= (*config)["pad_token_id"].get<std::int64_t>() + 1;
  if (positions <= 0) return std::nullopt;
  return static_cast<std::size_t>(positions);
}

ResolvedModel resolve_local(const std::string& name, const stdfs::path& folder, ModelKind kind) {
  ResolvedModel resolved;
  resolved.spec.name = name;
  resolved.spec.kind = kind;
  resolved.model_file = folder / "model.onnx";
  if (!fs::is_regular_file(resolved.model_file)) resolved.model_file = folder / "onnx" / "model.onnx";
  resolved.tokenizer_file = folder / "tokenizer.json";
  resolved.spec.model_file = stdfs::relative(resolved.model_file, folder).string();
  if (kind == ModelKind::cross_encoder) resolved.spec.output = "logits";
  if (auto pooling = read_json_if_present(folder / "1_Pooling" / "config.json"); pooling && pooling->is_object()) {
    if (pooling->value("pooling_mode_cls_token", false)) resolved.spec.pooling = Pooling::first_token;
    if (pooling->value("pooling_mode_mean_tokens", false)) resolved.spec.pooling = Pooling::mean;
  }
  if (auto modules = read_json_if_present(folder / "modules.json"); modules && modules->is_array()) {
    for (const auto& m : *modules)
      if (m.is_object() && m.value("type", std::string()).find("Normalize") != std::string::npos)
        resolved.spec.normalize = true;
  }
  if (auto config = read_json_if_present(folder / "sentence_bert_config.json");
      config && config->is_object() && (*config)["max_seq_length"].is_number_integer()) {
    resolved.spec.max_length = (*config)["max_seq_length"].get<std::size_t>();
  } else if (auto tok = read_json_if_present(folder / "tokenizer_config.json");
             tok && tok->is_object() && (*tok)["model_max_length"].is_number_integer()) {
    auto n = (*tok)["model_max_length"].get<std::int64_t>();
    if (n > 0 && n < 1000000) resolved.spec.max_length = static_cast<std::size_t>(n);
  }
  // No input may be longer than the model has positions for, whatever the files above say.
  if (auto window = position_window(folder); window && *window < resolved.spec.max_length)
    resolved.spec.max_length = *window;
  return resolved;
}

bool is_local_model_folder(const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return false;
  return (fs::is_regular_file(folder / "model.onnx") || fs::is_regular_file(folder / "onnx" / "model.onnx")) &&
         fs::is_regular_file(folder / "tokenizer.json");
}

std::string known_names() {
  std::vector<std::string> names;
  for (const auto& m : known_models()) names.push_back(m.name);
  return text::join(names, ", ");
}

std::string fetch_message(const std::string& model, const std::string& reason, const std::string& setting) {
  std::string message = "Could not fetch model " + quote(model) + (reason.rfind(':', 0) == 0 ? "" : " ") + reason;
  if (!setting.empty())
    message += ". The model is chosen by " + setting + "; to run without the model hub, set " + setting +
               " to a local folder holding model.onnx (or onnx/model.onnx) and tokenizer.json";
  return message;
}

}  // namespace

ModelFetchError::ModelFetchError(std::string model, std::string reason, std::string setting)
    : RuntimeError(fetch_message(model, reason, setting)),
      model_(std::move(model)),
      reason_(std::move(reason)),
      setting_(std::move(setting)) {}

ModelFetchError ModelFetchError::chosen_by(const std::string& setting) const {
  return ModelFetchError(model_, reason_, setting);
}

const std::vector<ModelSpec>& known_models() {
  using K = ModelKind;
  using P = Pooling;
  static const std::vector<ModelSpec> table{
      spec("sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", K::embedding, "last_hidden_state", P::mean,
           false, 128),
      spec("jinaai/jina-embeddings-v2-base-code", K::embedding, "last_hidden_state", P::mean, true, 8192),
      spec("jinaai/jina-reranker-v2-base-multilingual", K::cross_encoder, "logits", P::first_token, false, 1024),
      spec("sentence-transformers/all-MiniLM-L6-v2", K::embedding, "last_hidden_state", P::mean, true, 256),
      spec("BAAI/bge-small-en-v1.5", K::embedding, "last_hidden_state", P::first_token, true, 512),
      spec("intfloat/multilingual-e5-small", K::embedding, "last_hidden_state", P::mean, true, 512),
      spec("cross-encoder/ms-marco-MiniLM-L-6-v2", K::cross_encoder, "logits", P::first_token, false, 512),
  };
  return table;
}

std::optional<ModelSpec> find_known_model(const std::string& name) {
  for (const auto& m : known_models())
    if (m.name == name) return m;
  return std::nullopt;
}

HubOptions hub_options_from_environment() {
  HubOptions options;
  options.endpoint = env_nonempty("HF_ENDPOINT").value_or("https://huggingface.co");
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  options.cache_dir = paths::kesto_home() / "models";
  return options;
}

stdfs::path fetch_model(const ModelSpec& spec, const HubOptions& options) {
  if (!model_name_pattern().full_match(spec.name) || spec.name.find("..") != std::string::npos)
    throw ModelFetchError(spec.name, ": not a public model name (owner/model)");
  std::string folder_name = spec.name;
  for (std::size_t at = folder_name.find('/'); at != std::string::npos; at = folder_name.find('/', at + 2))
    folder_name.replace(at, 1, "--");
  const stdfs::path folder = options.cache_dir / folder_name;
  std::vector<std::string> files{spec.model_file};
  files.insert(files.end(), spec.tokenizer_files.begin(), spec.tokenizer_files.end());
  std::string revision = options.revision;
  bool contacted = false;
  for (const std::string& file : files) {
    if (!safe_relative(file)) throw ModelFetchError(spec.name, ": bad file name " + quote(file));
    const stdfs::path dest = folder / file;
    if (fs::is_regular_file(dest)) continue;
    if (!contacted) {
      contacted = true;
      logger().info("fetching model %s from %s (connect time-out %s s)", spec.name, options.endpoint,
                    std::to_string(answer_limit_seconds(options)));
    }
    // Later files come from the same commit as the first, so a model never mixes revisions.
    if (auto commit = fetch_file(options, spec.name, revision, file, dest)) revision = *commit;
  }
  return folder;
}

ResolvedModel resolve_model(const std::string& name, ModelKind kind, const HubOptions& options) {
  if (is_local_model_folder(name)) return resolve_local(name, name, kind);
  auto known = find_known_model(name);
  if (!known) {
    std::error_code ec;
    if (stdfs::is_directory(name, ec))
      throw RuntimeError("Model folder " + quote(name) +
                         " must hold model.onnx (or onnx/model.onnx) and tokenizer.json");
    throw RuntimeError("Model " + quote(name) + " is not supported. Known models: " + known_names() +
                       "; or give a folder holding model.onnx and tokenizer.json.");
  }
  if (known->kind != kind)
    throw RuntimeError("Model " + quote(name) +
                       (kind == ModelKind::embedding ? " is a cross-encoder, not an embedding model"
                                                     : " is an embedding model, not a cross-encoder"));
  const stdfs::path folder = fetch_model(*known, options);
  ResolvedModel resolved;
  resolved.spec = *known;
  resolved.model_file = folder / known->model_file;
  resolved.tokenizer_file = folder / known->tokenizer_files.front();
  return resolved;
}

ResolvedModel resolve_model(const std::string& name, ModelKind kind) {
  return resolve_model(name, kind, hub_options_from_environment());
}

}  // namespace kesto::embedders
