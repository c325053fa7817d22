// The state of the two descriptor models as the page shows it (the About
// view, the model options, the library report): which are loaded and where
// they run, which are switched on, which model files exist in the model
// folders, the folder the models came from, the problems met while loading,
// and whether a loaded model is a stand-in rather than the real network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

struct ModelStatus {
  bool sscd = false;      // the SSCD model is loaded
  bool dinohash = false;  // use_dino is on and the DINO-hash model is loaded
  std::optional<std::string> sscdProvider;
  std::optional<std::string> dinoProvider;  // named whenever the model is loaded
  bool sscdEnabled = false;
  bool dinoEnabled = false;
  bool sscdAvailable = false;  // the model file exists in a model folder
  bool dinoAvailable = false;
  std::optional<std::string> dir;
  std::vector<std::string> problems;
  bool standIn = false;  // a loaded model is a stand-in

  bool operator==(const ModelStatus&) const = default;
};

// Built afresh from the current models, the switches and the model files
// on disk. Never fails.
ModelStatus model_status(const AppState& state);

// The JSON object: sscd, dinohash, sscdProvider, dinoProvider, sscdEnabled,
// dinoEnabled, sscdAvailable, dinoAvailable, dir, problems, standIn.
nlohmann::ordered_json model_status_json(const ModelStatus& status);

}  // namespace morvane::desktop
