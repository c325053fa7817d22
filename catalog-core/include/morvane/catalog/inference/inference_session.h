// Turning a descriptor model file into a ready ONNX Runtime session: the
// process's one runtime environment, session options, the optional DirectML
// request (never available on Linux: Auto falls back to the CPU silently),
// the self-contained copy that accelerated sessions load, and the CPU
// fall-back after an accelerated run fails. Failures are CatalogError Other
// with the step's words, ": " and the runtime's or the system's text.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/inference/inference_provider.h"

namespace morvane::catalog {

// What a model file says about itself. Stand-in models written by the set-up
// carry the metadata property "morvane.stand_in" = "true", and the version
// of the generator that wrote them as "morvane.stand_in_version".
struct ModelIdentity {
  bool stand_in = false;
  // The model's own name: its "morvane.model" property, else its producer.
  std::string name;
  // A stand-in's generator version; "" for real models and unversioned ones.
  std::string stand_in_version;
};

// An execution provider to append to a session, with the accelerator it gives.
struct AccelerationRequest {
  Accelerator accelerator = Accelerator::DirectMl;
  std::string provider_name = "DmlExecutionProvider";
};
AccelerationRequest directml_request();

struct LoadedSession {
  std::unique_ptr<Ort::Session> session;
  Accelerator accelerator = Accelerator::Cpu;
  ModelIdentity identity;
};

// One loaded descriptor model.
struct ModelSession {
  std::unique_ptr<Ort::Session> session;
  // The file found in the models folder, never the cached accelerated copy.
  std::filesystem::path model_path;
  std::size_t threads = 0;
  // Batch size fixed into accelerated sessions.
  std::size_t batch = 0;
  Accelerator accelerator = Accelerator::Cpu;
  ModelIdentity identity;

  bool accelerated() const { return accelerator != Accelerator::Cpu; }
};

// A model shared by every thread of a scan; `lock` serialises all use of
// `model` (inference, the CPU fall-back).
struct SharedModelSession {
  std::mutex lock;
  ModelSession model;
};

// The process's runtime environment, made on first use. A failure is
// remembered and returned by every later call.
CatalogResult<Ort::Env*> onnx_environment();

// Chooses the request from the provider (Cpu: none; Auto and DirectMl:
// DirectML; Core ML and WebGPU refused) and builds. With Auto a failed
// DirectML attempt is discarded and a CPU session built instead.
CatalogResult<LoadedSession> load_model_session(const std::filesystem::path& model_path, std::size_t threads,
                                                InferenceProvider provider, std::size_t batch);

CatalogResult<LoadedSession> build_onnx_session(const std::filesystem::path& model_path, std::size_t threads,
                                                const std::optional<AccelerationRequest>& request, std::size_t batch);

// Graph optimisation level 1 (basic) or 3 (basic, extended and layout);
// a thread count of 0 means 1.
CatalogResult<Ort::SessionOptions> onnx_session_options(std::size_t threads, int optimisation_level);

// The path an accelerated session loads: the model itself, or, when a
// "<name>.data" sibling holds its weights, a self-contained copy in the
// accelerated-model cache (made once per distinct pair of files).
CatalogResult<std::filesystem::path> prepare_accelerated_model(const std::filesystem::path& model_path);

// "<resolved path>:<size>:<mtime in ns since 1970, or 0>".
CatalogResult<std::string> model_file_fingerprint(const std::filesystem::path& path);

// The accelerated-model cache: "morvane-onnx-cache" in the temporary folder.
std::filesystem::path onnx_cache_folder();

// Rebuilds an accelerated model's session on the CPU (caller holds the lock).
// On a model already on the CPU it fails with the inference error's text.
CatalogResult<void> fall_back_to_cpu(ModelSession& model, const CatalogError& inference_error);

}  // namespace morvane::catalog
