// ONNX Runtime sessions for the descriptor models.
//
// Invariants: one runtime environment per process, made on first use (a
// failure to make it is remembered and reported by every build); CPU sessions
// use graph optimisation level 3 and never touch the accelerated-model cache;
// an accelerated session has its "batch_size" dimension fixed; nothing here
// logs: callers decide what to report. The runtime's C++ API throws, so every
// call into it is caught here and turned into a CatalogError.
#include <algorithm>
#include <exception>
#include <utility>

#include "morvane/catalog/inference/inference_session.h"

#include "inference/model_files.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

template <class F>
auto ort_step(std::string_view step, F&& f) -> CatalogResult<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::other(std::string(step) + ": " + e.what()));
  }
}

std::string metadata_value(const Ort::ModelMetadata& meta, const char* key) {
  Ort::AllocatorWithDefaultOptions allocator;
  auto value = meta.LookupCustomMetadataMapAllocated(key, allocator);
  return value ? std::string(value.get()) : std::string();
}

ModelIdentity read_identity(const Ort::Session& session) {
  ModelIdentity identity;
  try {
    Ort::ModelMetadata meta = session.GetModelMetadata();
    identity.stand_in = metadata_value(meta, "morvane.stand_in") == "true";
    if (identity.stand_in) identity.stand_in_version = metadata_value(meta, "morvane.stand_in_version");
    identity.name = metadata_value(meta, "morvane.model");
    if (identity.name.empty()) {
      Ort::AllocatorWithDefaultOptions allocator;
      auto producer = meta.GetProducerNameAllocated(allocator);
      if (producer) identity.name = producer.get();
    }
  } catch (const std::exception&) {
    // Metadata is informative only; a model without it is a real model.
  }
  return identity;
}

CatalogResult<LoadedSession> load_step(const fs::path& path, const Ort::SessionOptions& options,
                                       Accelerator accelerator) {
  auto env = onnx_environment();
  if (!env) return std::unexpected(env.error());
  const std::string step =
      "loading " + path.string() + " with " + std::string(accelerator_display_name(accelerator));
  auto session = ort_step(step, [&] { return std::make_unique<Ort::Session>(**env, path.c_str(), options); });
  if (!session) return std::unexpected(session.error());
  LoadedSession loaded;
  loaded.identity = read_identity(**session);
  loaded.session = std::move(*session);
  loaded.accelerator = accelerator;
  return loaded;
}

}  // namespace

AccelerationRequest directml_request() { return AccelerationRequest{Accelerator::DirectMl, "DmlExecutionProvider"}; }

CatalogResult<Ort::Env*> onnx_environment() {
  static const CatalogResult<Ort::Env*> env = []() -> CatalogResult<Ort::Env*> {
    try {
      return new Ort::Env();  // lives as long as the process
    } catch (const std::exception& e) {
      return std::unexpected(CatalogError::other(e.what()));
    }
  }();
  if (!env) return std::unexpected(CatalogError::other("onnx environment: " + env.error().text));
  return *env;
}

CatalogResult<Ort::SessionOptions> onnx_session_options(std::size_t threads, int optimisation_level) {
  if (auto env = onnx_environment(); !env) return std::unexpected(env.error());
  auto options = ort_step("onnx session builder", [] { return Ort::SessionOptions(); });
  if (!options) return std::unexpected(options.error());
  // The execution-provider selection policy needs C API 22; these headers
  // stop at 21, and a failure to set it would be ignored anyway.
  auto level = ort_step("onnx optimisation level", [&] {
    options->SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(optimisation_level));
  });
  if (!level) return std::unexpected(level.error());
  const int count = static_cast<int>(std::clamp<std::size_t>(threads == 0 ? 1 : threads, 1, 1 << 16));
  auto set_threads = ort_step("onnx threads", [&] { options->SetIntraOpNumThreads(count); });
  if (!set_threads) return std::unexpected(set_threads.error());
  // Between two batches the pool's threads sleep instead of spinning: a
  // scan runs inference in short bursts beside decoders and ExifTool, which
  // need those processors meanwhile.
  auto no_spin = ort_step("onnx thread pool", [&] {
    options->AddConfigEntry("session.intra_op.allow_spinning", "0");
    options->AddConfigEntry("session.inter_op.allow_spinning", "0");
  });
  if (!no_spin) return std::unexpected(no_spin.error());
  return std::move(*options);
}

CatalogResult<LoadedSession> build_onnx_session(const fs::path& model_path, std::size_t threads,
                                                const std::optional<AccelerationRequest>& request,
                                                std::size_t batch) {
  if (!request) {
    auto options = onnx_session_options(threads, 3);
    if (!options) return std::unexpected(options.error());
    return load_step(model_path, *options, Accelerator::Cpu);
  }

  const std::string name(accelerator_display_name(request->accelerator));
  auto providers = ort_step("checking " + name, [] { return Ort::GetAvailableProviders(); });
  if (!providers) return std::unexpected(providers.error());
  if (std::find(providers->begin(), providers->end(), request->provider_name) == providers->end()) {
    return std::unexpected(CatalogError::other(name + " is not available in the ONNX Runtime build"));
  }
  auto options = onnx_session_options(threads, 1);
  if (!options) return std::unexpected(options.error());
  auto fixed = ort_step("fixing the accelerator batch dimension", [&] {
    Ort::ThrowOnError(Ort::GetApi().AddFreeDimensionOverrideByName(*options, "batch_size",
                                                                    static_cast<std::int64_t>(batch)));
  });
  if (!fixed) return std::unexpected(fixed.error());
  // Device-options form: default performance preference, graphics processors.
  auto appended = ort_step("enabling " + name, [&] {
    options->AppendExecutionProvider("DML", {{"performance_preference", "default"}, {"device_filter", "gpu"}});
  });
  if (!appended) return std::unexpected(appended.error());
  auto path = prepare_accelerated_model(model_path);
  if (!path) return std::unexpected(path.error());
  return load_step(*path, *options, request->accelerator);
}

CatalogResult<LoadedSession> load_model_session(const fs::path& model_path, std::size_t threads,
                                                InferenceProvider provider, std::size_t batch) {
  if (!names_existing_file(model_path)) {
    return std::unexpected(CatalogError::other("model not found: " + model_path.string()));
  }
  std::optional<AccelerationRequest> request;
  switch (provider) {
    case InferenceProvider::Cpu: break;
    case InferenceProvider::Auto:
    case InferenceProvider::DirectMl: request = directml_request(); break;
    case InferenceProvider::CoreMl:
      return std::unexpected(CatalogError::other("Core ML is not supported by this Morvane build"));
    case InferenceProvider::WebGpu:
      return std::unexpected(CatalogError::other("WebGPU is not supported by this Morvane build"));
  }
  auto built = build_onnx_session(model_path, threads, request, batch);
  if (built || provider != InferenceProvider::Auto || !request) return built;
  return build_onnx_session(model_path, threads, std::nullopt, batch);
}

CatalogResult<void> fall_back_to_cpu(ModelSession& model, const CatalogError& inference_error) {
  if (!model.accelerated()) return std::unexpected(CatalogError::other(inference_error.to_string()));
  auto loaded = load_model_session(model.model_path, model.threads, InferenceProvider::Cpu, model.batch);
  if (!loaded) return std::unexpected(loaded.error());
  model.session = std::move(loaded->session);
  model.accelerator = loaded->accelerator;
  model.identity = std::move(loaded->identity);
  return {};
}

}  // namespace morvane::catalog
