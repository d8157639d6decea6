#include "kesto/embedders/onnx_runtime.hpp"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <thread>

#include "kesto/core/env.hpp"
#include "kesto/core/errors.hpp"

namespace kesto::embedders {
namespace {

// Without a setting, more threads than this buy little for the small models used here, and
// would crowd the other work of a shared machine.
constexpr std::size_t kDefaultThreadCap = 8;
constexpr std::int64_t kMaxThreads = 256;

// The runtime reads ORT_DISABLE_TELEMETRY (set by the program shell before any thread starts)
// while it creates its environment; the call that disables the events afterwards only stops the
// events of sessions, so both are needed.
Ort::Env create_environment() {
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "kesto");
  env.DisableTelemetryEvents();
  return env;
}

// The runtime wants exactly one environment per process, alive while any session is.
Ort::Env& environment() {
  static Ort::Env env = create_environment();
  return env;
}

}  // namespace

void prepare_runtime() {
  environment();
}

std::size_t runtime_threads() {
  const std::int64_t set = env_int("KESTO_ONNX_THREADS", 0);
  if (set >= 1) return static_cast<std::size_t>(std::min(set, kMaxThreads));
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kDefaultThreadCap);
}

struct OnnxSession::Impl {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

OnnxSession::OnnxSession(const std::filesystem::path& model_file) : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model_file, ec))
    throw RuntimeError("could not load model " + model_file.string() + ": no such file");
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(static_cast<int>(runtime_threads()));
    options.SetInterOpNumThreads(1);
    // Spinning workers keep cores busy between runs, while the process waits for its next batch.
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    impl_->session = std::make_unique<Ort::Session>(environment(), model_file.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < impl_->session->GetInputCount(); ++i)
      impl_->inputs.emplace_back(impl_->session->GetInputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < impl_->session->GetOutputCount(); ++i)
      impl_->outputs.emplace_back(impl_->session->GetOutputNameAllocated(i, allocator).get());
  } catch (const Ort::Exception& e) {
    throw RuntimeError("could not load model " + model_file.string() + ": " + e.what());
  }
  if (impl_->outputs.empty()) throw RuntimeError("could not load model " + model_file.string() + ": no outputs");
}

OnnxSession::~OnnxSession() = default;

const std::vector<std::string>& OnnxSession::input_names() const {
  return impl_->inputs;
}
const std::vector<std::string>& OnnxSession::output_names() const {
  return impl_->outputs;
}

FloatTensor OnnxSession::run(const EncodedBatch& batch, const std::string& output) const {
  if (batch.rows == 0) return FloatTensor{{0}, {}};
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[2] = {static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.width)};
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const std::string& name : impl_->inputs) {
      const std::vector<std::int64_t>* source = nullptr;
      if (name == "input_ids") {
        source = &batch.input_ids;
      } else if (name == "attention_mask") {
        source = &batch.attention_mask;
      } else if (name == "token_type_ids") {
        source = &batch.token_type_ids;
      } else {
        throw RuntimeError("model input " + name + " is not one this runtime can feed");
      }
      // The runtime only reads the inputs; the const_cast satisfies its C signature.
      values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(source->data()),
                                                              source->size(), shape, 2));
      names.push_back(name.c_str());
    }
    std::string wanted = impl_->outputs.front();
    if (!output.empty() && std::find(impl_->outputs.begin(), impl_->outputs.end(), output) != impl_->outputs.end())
      wanted = output;
    const char* output_name = wanted.c_str();
    auto results =
        impl_->session->Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &output_name, 1);
    auto info = results.front().GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw RuntimeError("model output " + wanted + " is not a float tensor");
    FloatTensor tensor;
    tensor.shape = info.GetShape();
    const float* data = results.front().GetTensorData<float>();
    tensor.data.assign(data, data + info.GetElementCount());
    return tensor;
  } catch (const Ort::Exception& e) {
    throw RuntimeError(std::string("model run failed: ") + e.what());
  }
}

}  // namespace kesto::embedders
