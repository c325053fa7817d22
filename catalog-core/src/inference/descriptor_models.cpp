// Finding and loading the descriptor model files.
//
// Invariants: a model missing everywhere is simply absent (no problem); each
// failed attempt for a found file adds exactly one problem; the SSCD model's
// folder becomes the models folder, the hash model never changes it.
#include "morvane/catalog/inference/descriptor_models.h"

#include <fmt/format.h>

#include "inference/model_files.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

// Loads one found model file and wraps it for shared use; on failure it records exactly one
// problem text and returns null, so the caller can keep searching later folders for the same
// model.
std::unique_ptr<SharedModelSession> try_load(const fs::path& path, std::size_t batch,
                                             std::vector<std::string>& problems) {
  // The provider setting is read afresh for each attempt, so a bad MORVANE_INFERENCE_PROVIDER
  // value adds one problem for every found model rather than one in all.
  auto provider = inference_provider();
  if (!provider) {
    problems.push_back(provider.error().to_string());
    return nullptr;
  }
  auto loaded = load_model_session(path, kDescriptorModelThreads, *provider, batch);
  if (!loaded) {
    problems.push_back(loaded.error().to_string());
    return nullptr;
  }
  // Only the shared wrapper's lock guards this session afterwards; every reader here takes it
  // before touching the model.
  auto shared = std::make_unique<SharedModelSession>();
  shared->model.session = std::move(loaded->session);
  shared->model.model_path = path;
  shared->model.threads = kDescriptorModelThreads;
  shared->model.batch = batch;
  shared->model.accelerator = loaded->accelerator;
  shared->model.identity = std::move(loaded->identity);
  return shared;
}

}  // namespace

std::optional<fs::path> find_model_file(const fs::path& folder, std::string_view name) {
  // Within one folder the first regular file wins in this order: the folder itself, then "core",
  // then "optional"; a file directly in the folder hides copies in the subfolders.
  for (const fs::path& place : {folder / name, folder / "core" / name, folder / "optional" / name}) {
    if (names_existing_file(place)) return place;
  }
  return std::nullopt;
}

bool model_file_present(std::span<const fs::path> folders, std::string_view name) {
  for (const fs::path& folder : folders) {
    if (find_model_file(folder, name)) return true;
  }
  return false;
}

DescriptorModels load_descriptor_models(std::span<const fs::path> folders, bool dino_enabled) {
  // This form always searches for the SSCD model.
  return load_descriptor_models(folders, true, dino_enabled);
}

DescriptorModels load_descriptor_models(std::span<const fs::path> folders, bool sscd_enabled, bool dino_enabled) {
  DescriptorModels models;
  // Folders are tried in the given order and each model is taken from the first folder whose file
  // loads; a file that fails adds a problem and the search goes on, so a later folder can still
  // supply that model.
  for (const fs::path& folder : folders) {
    if (sscd_enabled && !models.sscd) {
      if (auto path = find_model_file(folder, kSscdModelFile)) {
        models.sscd = try_load(*path, kSscdAcceleratedBatch, models.problems);
        // Only a successful SSCD load sets the models folder, and the first such folder stays
        // because SSCD is not searched again.
        if (models.sscd) models.models_folder = folder;
      }
    }
    if (dino_enabled && !models.dino) {
      if (auto path = find_model_file(folder, kDinoModelFile)) {
        models.dino = try_load(*path, kDinoAcceleratedBatch, models.problems);
      }
    }
  }
  return models;
}

std::string stand_in_params_text(std::string_view version, std::string_view tail) {
  std::string text = "model=stand-in";
  if (!version.empty()) text += fmt::format(";version={}", version);
  text += tail;
  return text;
}

std::string sscd_params_text(const ModelSession& model) {
  if (!model.identity.stand_in) return std::string(kSscdParams);
  return stand_in_params_text(model.identity.stand_in_version, ";input=center-crop");
}

std::string dino_params_text(const ModelSession& model) {
  if (!model.identity.stand_in) return std::string(kDinoParams);
  return stand_in_params_text(model.identity.stand_in_version);
}

// "sscd" and "vsscd" read the SSCD session, "dinohash" and "vdino" the DINOv2 one; an unknown name
// or an unloaded model gives no text at all.
std::optional<std::string> descriptor_params_text(std::string_view algo, const DescriptorModels& models) {
  const bool sscd_kind = algo == "sscd" || algo == "vsscd";
  const bool dino_kind = algo == "dinohash" || algo == "vdino";
  if (!sscd_kind && !dino_kind) return std::nullopt;
  const auto& shared = sscd_kind ? models.sscd : models.dino;
  if (!shared) return std::nullopt;
  std::lock_guard guard(shared->lock);
  const ModelSession& model = shared->model;
  if (algo == "sscd") return sscd_params_text(model);
  if (algo == "dinohash") return dino_params_text(model);
  return model.identity.stand_in ? stand_in_params_text(model.identity.stand_in_version) : std::string();
}

bool descriptor_row_is_current(std::string_view algo, std::string_view stored_params,
                               const DescriptorModels& models) {
  auto expected = descriptor_params_text(algo, models);
  // With no expected text, because the name is unknown or the model is not loaded, no stored row
  // counts as current.
  return expected && *expected == stored_params;
}

std::string describe_model_session(std::string_view label, const ModelSession& model) {
  const std::string kind = model.identity.stand_in
                               ? fmt::format("a stand-in model ({}), not the real network; its descriptors are "
                                             "kept apart from real ones",
                                             model.identity.name.empty() ? "unnamed" : model.identity.name)
                               : std::string("the real model");
  return fmt::format("{} model {} runs on {}: {}", label, model.model_path.string(),
                     accelerator_display_name(model.accelerator), kind);
}

// Gives one line per model, loaded or not, then one "problem:" line per recorded failure, each
// ending in a newline.
std::string describe_descriptor_models(const DescriptorModels& models) {
  std::string out;
  auto line = [&](std::string_view label, const std::unique_ptr<SharedModelSession>& m, std::string_view file) {
    if (m) {
      std::lock_guard guard(m->lock);
      out += describe_model_session(label, m->model);
    } else {
      out += fmt::format("{} model {} is not loaded", label, file);
    }
    out += "\n";
  };
  line("SSCD", models.sscd, kSscdModelFile);
  line("DINOv2 hash", models.dino, kDinoModelFile);
  for (const std::string& p : models.problems) out += "problem: " + p + "\n";
  return out;
}

}  // namespace morvane::catalog
