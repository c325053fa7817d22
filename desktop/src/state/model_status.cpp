/*
 * Builds the model status from one snapshot of the model handles plus the switches, then renders
 * it as JSON. Loaded sessions are each read under their own lock, and model files are checked on
 * disk separately. Loaded, enabled and available can therefore differ.
 */
#include "morvane/desktop/state/model_status.h"

#include <mutex>

#include "morvane/catalog/inference/inference_provider.h"

namespace morvane::desktop {

namespace {

struct LoadedModel {
  std::string provider;
  bool stand_in = false;
};

// What a loaded model says about itself, read under its lock (a run that
// falls back to the CPU changes it).
std::optional<LoadedModel> loaded_model(const std::unique_ptr<catalog::SharedModelSession>& shared) {
  // A null session gives nullopt, which leaves both the provider and the stand_in contribution
  // unset.
  if (!shared) return std::nullopt;
  std::lock_guard lock(shared->lock);
  return LoadedModel{std::string(catalog::accelerator_display_name(shared->model.accelerator)),
                     shared->model.identity.stand_in};
}

// An absent text becomes JSON null rather than an empty string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

ModelStatus model_status(const AppState& state) {
  const auto models = read_model_handles(state);
  const auto sscd = loaded_model(models->sscd);
  const auto dino = loaded_model(models->dino);
  ModelStatus status;
  // sscd reports only whether a session is loaded and ignores the sscdEnabled switch.
  status.sscd = sscd.has_value();
  status.sscdEnabled = state.use_sscd.load();
  status.dinoEnabled = state.use_dino.load();
  // Both conditions are needed: with a DINO session loaded but use_dino false, dinohash is false.
  status.dinohash = status.dinoEnabled && dino.has_value();
  if (sscd) status.sscdProvider = sscd->provider;
  if (dino) status.dinoProvider = dino->provider;
  status.sscdAvailable = catalog::model_file_present(state.model_dirs, catalog::kSscdModelFile);
  status.dinoAvailable = catalog::model_file_present(state.model_dirs, catalog::kDinoModelFile);
  if (models->models_folder) status.dir = path_text(*models->models_folder);
  status.problems = models->problems;
  // True when either loaded session's identity has stand_in set. Models that are not loaded never
  // count.
  status.standIn = (sscd && sscd->stand_in) || (dino && dino->stand_in);
  return status;
}

nlohmann::ordered_json model_status_json(const ModelStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sscd"] = status.sscd;
  out["dinohash"] = status.dinohash;
  out["sscdProvider"] = optional_text(status.sscdProvider);
  out["dinoProvider"] = optional_text(status.dinoProvider);
  out["sscdEnabled"] = status.sscdEnabled;
  out["dinoEnabled"] = status.dinoEnabled;
  out["sscdAvailable"] = status.sscdAvailable;
  out["dinoAvailable"] = status.dinoAvailable;
  out["dir"] = optional_text(status.dir);
  out["problems"] = status.problems;
  out["standIn"] = status.standIn;
  return out;
}

}  // namespace morvane::desktop
