// The provider word of MORVANE_INFERENCE_PROVIDER and the accelerators'
// display names. The variable is read on every call so a changed setting
// takes effect at the next model load.
#include "morvane/catalog/inference/inference_provider.h"

#include <cstdlib>
#include <string>

#include "morvane/base/text/utf8.h"

namespace morvane::catalog {

std::string_view accelerator_display_name(Accelerator accelerator) {
  switch (accelerator) {
    case Accelerator::Cpu: return "CPU";
    case Accelerator::CoreMl: return "Core ML";
    case Accelerator::DirectMl: return "DirectML";
    case Accelerator::WebGpu: return "WebGPU";
  }
  // Reached only for a value outside the listed accelerators.
  return "CPU";
}

CatalogResult<InferenceProvider> parse_inference_provider(const char* value) {
  // An unset or blank value, after trimming Unicode whitespace, means Auto; matching ignores ASCII
  // case, so " Core-ML " becomes "core-ml" and selects Core ML.
  if (value == nullptr) return InferenceProvider::Auto;
  std::string_view raw(value);
  if (!base::is_valid_utf8(raw)) {
    return std::unexpected(CatalogError::other("cannot read MORVANE_INFERENCE_PROVIDER: the value is not valid Unicode: \"" +
                                               base::utf8_lossy(raw) + "\""));
  }
  std::string_view trimmed = base::trim_unicode_whitespace(raw);
  if (trimmed.empty()) return InferenceProvider::Auto;
  const std::string word = base::ascii_lower(trimmed);
  if (word == "auto") return InferenceProvider::Auto;
  if (word == "cpu") return InferenceProvider::Cpu;
  if (word == "coreml" || word == "core-ml") return InferenceProvider::CoreMl;
  if (word == "directml" || word == "direct-ml") return InferenceProvider::DirectMl;
  if (word == "webgpu" || word == "web-gpu") return InferenceProvider::WebGpu;
  // The error quotes the lowercased, trimmed word rather than the raw value.
  return std::unexpected(CatalogError::other("unknown MORVANE_INFERENCE_PROVIDER '" + word +
                                             "' (expected auto, cpu, coreml, directml or webgpu)"));
}

CatalogResult<InferenceProvider> inference_provider() {
  return parse_inference_provider(std::getenv("MORVANE_INFERENCE_PROVIDER"));
}

}  // namespace morvane::catalog
