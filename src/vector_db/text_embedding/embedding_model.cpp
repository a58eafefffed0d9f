/*
 * Turns a text into a vector of length 1 with an ONNX network and its tokenizer, both read from a
 * cache folder. Loading follows refs/main to a snapshot folder, so that file must be written
 * first; it then parses the tokenizer, opens the runtime and the network, and notes the input and
 * output names. Embedding encodes the text, feeds the tensors by those names and reduces the
 * output to one vector. The runtime and its environment are shared by the whole process, while
 * tokenizer and session belong to one model and are used under its lock.
 */
#include "src/vector_db/text_embedding/embedding_model.h"

#include <dlfcn.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "common/files.h"
// The runtime is opened on first use (load_runtime), not linked: it is large, and loading it at
// start would hold up every launch, most of which compute no embedding.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

namespace qel::vector_db::text_embedding {
namespace fs = std::filesystem;

namespace {

// Opens ONNX Runtime once for the process and hands its API to the C++ wrapper.
Status load_runtime() {
  // The static's initialiser runs once, even when several threads arrive together, and its outcome
  // is kept: after a failure each later call returns the same error without another attempt.
  static const std::string failure = []() -> std::string {
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call. The
    // handle is not closed on success, because the API table lies inside the library.
    void* lib = dlopen(QEL_ONNXRUNTIME_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::string("cannot load ONNX Runtime: ") + dlerror();
    using GetApiBase = const OrtApiBase* (*)();
    auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
    if (!get_api_base) return "cannot load ONNX Runtime: " QEL_ONNXRUNTIME_PATH " has no OrtGetApiBase";
    // Gives null when the library is older than the headers this was compiled with.
    const OrtApi* api = get_api_base()->GetApi(ORT_API_VERSION);
    if (!api) return "cannot load ONNX Runtime: " QEL_ONNXRUNTIME_PATH " lacks API version " + std::to_string(ORT_API_VERSION);
    // With manual initialisation the C++ wrapper has no API table before this call, so
    // load_runtime() must succeed before the first Ort object is made.
    Ort::InitApi(api);
    return {};
  }();
  if (!failure.empty()) return Err(failure);
  return Ok();
}

// The tokenizer of the model is some hundred KiB; anything near this is not one.
constexpr uint64_t kTokenizerFileLimit = 64ull << 20;

// A model file whose content is not what it should be (a hub that once answered with other
// bytes) is moved out of the way, so that the files are no longer present and the next
// ingestion fetches it again; the error names the file and where it went.
Error set_aside(const fs::path& file, const std::string& reason) {
  fs::path aside = file;
  // Appends to the file name without a separator: tokenizer.json becomes tokenizer.json.invalid in
  // the same folder. An earlier file of that name is replaced by the rename.
  aside += ".invalid";
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    return Error("the text embedding model file " + file.string() + " does not parse (" + reason +
                 ") and could not be set aside: " + ec.message());
  }
  return Error("the text embedding model file " + file.string() + " does not parse (" + reason + "); it was set aside as " +
               aside.string() + " and is fetched again by the next ingestion");
}

// One runtime environment for the process.
Ort::Env& ort_env() {
  // Local to the function so that it is built on first use, after the runtime is open. At
  // namespace scope it would be built at program start, without an API table.
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "qel-text-embedding");
  return env;
}

}  // namespace

fs::path model_repo_dir(const fs::path& model_folder) {
  std::string name = "models--" + std::string(kModelId);
  // Turns "nomic-ai/nomic-embed-text-v1.5" into "nomic-ai--nomic-embed-text-v1.5". The replacement
  // holds no slash, so the loop ends.
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/')) name.replace(at, 1, "--");
  return model_folder / name;
}

fs::path model_snapshot_dir(const fs::path& model_folder) {
  return model_repo_dir(model_folder) / "snapshots" / std::string(kSnapshotName);
}

bool model_files_present(const fs::path& model_folder) {
  const fs::path snapshot = model_snapshot_dir(model_folder);
  for (std::string_view file : kModelFiles) {
    std::error_code ec;
    // Follows symbolic links, so a link to a file counts and a dangling one does not. Size and
    // content are not looked at; load() finds out whether the files parse.
    const auto status = fs::status(snapshot / file, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  }
  return true;
}

Status write_model_ref(const fs::path& model_folder) {
  const fs::path refs = model_repo_dir(model_folder) / "refs";
  std::error_code ec;
  fs::create_directories(refs, ec);
  if (ec) return Err(ec.message() + ": " + refs.string());
  // Ingestions running at the same time read it: it is replaced whole, and not written at all
  // when it already names the snapshot.
  return files::replace_file_if_changed(refs / "main", kSnapshotName);
}

// Defined here because the header only declares Ort::Session, and deleting the session needs the
// complete type.
EmbeddingModel::~EmbeddingModel() = default;

Result<std::shared_ptr<EmbeddingModel>> EmbeddingModel::load(const fs::path& model_folder) {
  const fs::path repo = model_repo_dir(model_folder);
  std::ifstream ref(repo / "refs" / "main", std::ios::binary);
  if (!ref) return Err("the text embedding model is not in " + model_folder.string() + " (no refs/main)");
  std::stringstream revision;
  revision << ref.rdbuf();
  // Taken byte for byte: a newline at the end of refs/main would become part of the folder name.
  const std::string snapshot_name = revision.str();
  // The name has to be a single path component, so that the path built from it stays directly
  // below snapshots: "a/b" and ".." are refused.
  if (snapshot_name.empty() || snapshot_name.find('/') != std::string::npos || snapshot_name == "." ||
      snapshot_name == "..")
    return Err("the text embedding model's refs/main names no snapshot");
  const fs::path snapshot = repo / "snapshots" / snapshot_name;

  // The constructor is private, which rules out make_shared.
  std::shared_ptr<EmbeddingModel> model(new EmbeddingModel());
  const fs::path tokenizer_file = snapshot / "tokenizer.json";
  // A file that cannot be read is left where it is; only one that was read and does not parse is
  // set aside.
  QEL_TRY(std::string tokenizer_text, files::read_regular_file(tokenizer_file, kTokenizerFileLimit));
  auto tokenizer = Tokenizer::from_json(tokenizer_text, kMaxInputTokens);
  if (!tokenizer.ok()) return Err(set_aside(tokenizer_file, tokenizer.error().message));
  model->tokenizer_ = std::move(*tokenizer);
  // Relies on the network being the first entry of kModelFiles, so reordering that array breaks
  // this line.
  const fs::path network = snapshot / std::string(kModelFiles[0]);
  if (!fs::is_regular_file(network)) return Err("the text embedding network is missing: " + network.string());
  QEL_TRY_VOID(load_runtime());
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    model->session_ = std::make_unique<Ort::Session>(ort_env(), network.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < model->session_->GetInputCount(); ++i) {
      std::string name = model->session_->GetInputNameAllocated(i, allocator).get();
      // embed() can fill just these three inputs. Refusing another one here gives a clear error at
      // load time and lets embed() treat the third name as its last case.
      if (name != "input_ids" && name != "attention_mask" && name != "token_type_ids")
        return Err("the text embedding network takes an unknown input " + name);
      model->input_names_.push_back(std::move(name));
    }
    if (model->session_->GetOutputCount() == 0) return Err("the text embedding network has no output");
    // The first output is the fallback; last_hidden_state wins wherever it stands in the list. The
    // name is copied, since the allocated string is freed at the end of the statement.
    model->output_name_ = model->session_->GetOutputNameAllocated(0, allocator).get();
    for (size_t i = 0; i < model->session_->GetOutputCount(); ++i) {
      std::string name = model->session_->GetOutputNameAllocated(i, allocator).get();
      if (name == "last_hidden_state") model->output_name_ = name;
    }
  } catch (const Ort::Exception& e) {
    // Bytes that are no ONNX network; other failures (memory, the runtime) leave the file alone.
    const OrtErrorCode code = e.GetOrtErrorCode();
    if (code == ORT_INVALID_PROTOBUF || code == ORT_INVALID_GRAPH || code == ORT_NO_MODEL) {
      return Err(set_aside(network, e.what()));
    }
    return Err(std::string("failed to load the text embedding network: ") + e.what());
  }
  return model;
}

Result<std::vector<float>> EmbeddingModel::embed(std::string_view text) {
  std::lock_guard lock(mu_);
  const Encoding enc = tokenizer_->encode(text);
  const int64_t n = static_cast<int64_t>(enc.ids.size());
  try {
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 2> shape{1, n};
    std::vector<Ort::Value> inputs;
    std::vector<const char*> names;
    for (const auto& name : input_names_) {
      const std::vector<int64_t>& data =
          name == "input_ids" ? enc.ids : name == "attention_mask" ? enc.attention_mask : enc.type_ids;
      // The tensor does not copy the ids, it points into enc, which therefore has to live until
      // Run() returns. The cast is there because the call takes a non-const pointer.
      inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, const_cast<int64_t*>(data.data()), data.size(),
                                                         shape.data(), shape.size()));
      names.push_back(name.c_str());
    }
    const char* output = output_name_.c_str();
    // Asks for the one chosen output, so the result is outputs[0] whatever its position in the
    // network.
    auto outputs = session_->Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output, 1);
    if (outputs.empty() || !outputs[0].IsTensor()) return Err("the text embedding network gave no tensor");
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return Err("the text embedding network's output is not of 32-bit floats");
    const std::vector<int64_t> dims = info.GetShape();
    const float* data = outputs[0].GetTensorData<float>();
    // One vector per token, as [1, tokens, width]. Comparing the second dimension with n keeps the
    // pooling, which reads n * width floats, within the tensor.
    if (dims.size() == 3 && dims[0] == 1 && dims[1] == n && dims[2] > 0) {
      return mean_pool_normalized(data, static_cast<size_t>(n), static_cast<size_t>(dims[2]), enc.attention_mask);
    }
    // One vector for the whole text, as [1, width]. It is copied, because the data belongs to
    // outputs.
    if (dims.size() == 2 && dims[0] == 1 && dims[1] > 0) {
      std::vector<float> v(data, data + dims[1]);
      l2_normalize(v);
      return v;
    }
    return Err("the text embedding network's output has an unexpected shape");
  } catch (const Ort::Exception& e) {
    return Err(std::string("text embedding failed: ") + e.what());
  }
}

// {3, 4} has norm 5 and becomes {0.6, 0.8}. The sum is kept in double so that adding hundreds of
// small squares loses little, and a zero vector returns early to avoid dividing by zero.
void l2_normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  if (norm <= 0) return;
  for (float& x : v) x = static_cast<float>(x / norm);
}

// With width 2, hidden {1, 2, 3, 4, 9, 9} and mask {1, 1, 0}, the sums are {4, 6}, the weight 2
// and the mean {2, 3}, which normalises to about {0.555, 0.832}. Tokens past the end of the mask
// count as masked out.
std::vector<float> mean_pool_normalized(const float* hidden, size_t tokens, size_t width,
                                        const std::vector<int64_t>& mask) {
  std::vector<double> sum(width, 0.0);
  double weight = 0;
  for (size_t t = 0; t < tokens; ++t) {
    const double m = t < mask.size() ? static_cast<double>(mask[t]) : 0.0;
    if (m == 0) continue;
    weight += m;
    for (size_t d = 0; d < width; ++d) sum[d] += m * hidden[t * width + d];
  }
  std::vector<float> out(width, 0.0f);
  if (weight > 0)
    for (size_t d = 0; d < width; ++d) out[d] = static_cast<float>(sum[d] / weight);
  l2_normalize(out);
  return out;
}

// The prefix is part of the embedded text and uses up some of the token limit. Text stored with
// one prefix is meant to be searched with the other, so changing this prefix makes vectors already
// stored differ from new ones.
Result<std::vector<float>> embed_for_storage(EmbeddingModel& model, std::string_view text) {
  return model.embed(std::string(kStoragePrefix) + std::string(text));
}

Result<std::vector<float>> embed_for_retrieval(EmbeddingModel& model, std::string_view text) {
  return model.embed(std::string(kRetrievalPrefix) + std::string(text));
}

}  // namespace qel::vector_db::text_embedding
