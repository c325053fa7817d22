// The two descriptor model files: finding them in the candidate model folders,
// loading them into sessions, and the record a scan carries. Loading never
// fails: each failed attempt leaves a problem text and the search goes on.
//
// Stand-in models (see ModelIdentity) are reported as such, and the parameter
// text stored with their fingerprints names the stand-in, so their vectors are
// never taken for, or compared with, those of the real networks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/inference/inference_session.h"

namespace morvane::catalog {

inline constexpr std::string_view kSscdModelFile = "sscd_disc_mixup.onnx";
inline constexpr std::string_view kDinoModelFile = "dinov2_vitl14_dinohash.onnx";
inline constexpr std::size_t kDescriptorModelThreads = 2;
inline constexpr std::size_t kSscdAcceleratedBatch = 16;
inline constexpr std::size_t kDinoAcceleratedBatch = 1;

// Parameter texts of stored fingerprint rows made by the real models.
inline constexpr std::string_view kSscdParams = "model=bundled;input=center-crop";
inline constexpr std::string_view kDinoParams = "";
// Whole-video descriptors ("vsscd", "vdino") of the real models carry no text.

// The parameter text of rows made by a stand-in model: "model=stand-in", then
// ";version=" and its generator's version when it names one, then `tail`
// (";input=center-crop" for SSCD pictures). Stand-ins of another generator
// version give other vectors, so their rows must not pass as current.
std::string stand_in_params_text(std::string_view version, std::string_view tail = "");

struct DescriptorModels {
  std::unique_ptr<SharedModelSession> sscd;
  std::unique_ptr<SharedModelSession> dino;
  // One text per failed load attempt, in attempt order.
  std::vector<std::string> problems;
  // The candidate folder the SSCD model was loaded from.
  std::optional<std::filesystem::path> models_folder;
};

// Each model comes from the first folder where it exists and loads; the
// DINOv2-hash model is looked for only when enabled. The provider variable is
// read again for every attempt.
DescriptorModels load_descriptor_models(std::span<const std::filesystem::path> folders, bool dino_enabled);
// The same with the SSCD model switched too: a model switched off is not
// looked for, so it is absent without a problem and no models folder is
// recorded for it.
DescriptorModels load_descriptor_models(std::span<const std::filesystem::path> folders, bool sscd_enabled,
                                        bool dino_enabled);

// The first of folder/name, folder/core/name, folder/optional/name that is
// an existing file (links followed); errors count as absent.
std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& folder, std::string_view name);

bool model_file_present(std::span<const std::filesystem::path> folders, std::string_view name);

// What a model file says about itself (stand-in or not, its name), read
// without loading it: cheap enough for a status page even for large models.
CatalogResult<ModelIdentity> read_model_file_identity(const std::filesystem::path& path);

// The "params" text for rows made by this model: the real model's text, or
// the stand-in's. A stored row whose text differs was made by another model.
std::string sscd_params_text(const ModelSession& model);
std::string dino_params_text(const ModelSession& model);

// The "params" text a row of a descriptor algorithm ("sscd", "dinohash",
// "vsscd", "vdino") gets from the loaded models; nullopt when the model it
// needs is not loaded or the name is not a descriptor's.
std::optional<std::string> descriptor_params_text(std::string_view algo, const DescriptorModels& models);

// A stored descriptor row counts only when the loaded model made it (equal
// params text). A row of another model, such as a stand-in's once the real
// model is installed, counts as missing, so it is computed again; vectors of
// different models are never compared.
bool descriptor_row_is_current(std::string_view algo, std::string_view stored_params,
                               const DescriptorModels& models);

// One line saying which file is loaded, whether it is a stand-in, and on
// which accelerator it runs, e.g. for logs and the model status.
std::string describe_model_session(std::string_view label, const ModelSession& model);

// The SSCD and DINOv2-hash lines (or their absence) and the problems.
std::string describe_descriptor_models(const DescriptorModels& models);

}  // namespace morvane::catalog
