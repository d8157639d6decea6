#pragma once

// The one gateway to ONNX Runtime: one runtime environment per process and one inference
// session per loaded model file, fed with the padded token batches of a tokenizer.
//
// run() may be called on one OnnxSession from several threads at once, and sessions may be
// created from several threads at once.
//
// The runtime's telemetry is off in every kesto-* program: the program shell sets
// ORT_DISABLE_TELEMETRY to "1" before anything runs (also for the children the process starts),
// and the environment is created with its telemetry events disabled, so it keeps no device id,
// event queue or debug log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kesto/embedders/hf_tokenizer.hpp"

namespace kesto::embedders {

// A dense float tensor read back from a model, row-major.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// Creates the process's runtime environment now, on the calling thread, unless it exists;
// never throws for a model. Callers that load a model on a background thread which the exit
// of the process waits for call it first, so the environment outlives that wait.
void prepare_runtime();

// The intra-op threads of each session: KESTO_ONNX_THREADS when it is a whole number of at
// least 1 (at most 256), else the machine's cores, at most 8. Read at each call.
std::size_t runtime_threads();

class OnnxSession {
 public:
  // Loads the model file into a session on the CPU, with runtime_threads() intra-op threads
  // that sleep instead of spinning while they wait for work. Throws RuntimeError naming the
  // file and the runtime's message when the file is missing or is not a model the runtime can
  // run.
  explicit OnnxSession(const std::filesystem::path& model_file);
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

  // Runs the model on `batch`: the inputs "input_ids", "attention_mask" and "token_type_ids"
  // are fed from the batch as the model declares them (an input the model does not declare is
  // left out; a declared input of another name is an error). Returns the output named
  // `output`, or the first output when `output` is empty or the model has no output of that
  // name. Throws RuntimeError with the runtime's message on failure.
  FloatTensor run(const EncodedBatch& batch, const std::string& output) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesto::embedders
