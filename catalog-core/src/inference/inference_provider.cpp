// The provider word of MORVANE_INFERENCE_PROVIDER and the accelerators'
// display names. The variable is read on every call so a changed setting
// takes effect at the next model load.
#include "morvane/catalog/inference/inference_provider.h"

#include <cstdlib>
#include <string>

#include "morvane/base/text/utf8.h"

namespace morvane::catalog {
namespace {

// Unicode White_Space code points, as UTF-8 sequences, for trimming.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trim_unicode_space(std::string_view s) {
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        changed = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

std::string_view accelerator_display_name(Accelerator accelerator) {
  switch (accelerator) {
    case Accelerator::Cpu: return "CPU";
    case Accelerator::CoreMl: return "Core ML";
    case Accelerator::DirectMl: return "DirectML";
    case Accelerator::WebGpu: return "WebGPU";
  }
  return "CPU";
}

CatalogResult<InferenceProvider> parse_inference_provider(const char* value) {
  if (value == nullptr) return InferenceProvider::Auto;
  std::string_view raw(value);
  if (!base::is_valid_utf8(raw)) {
    return std::unexpected(CatalogError::other("cannot read MORVANE_INFERENCE_PROVIDER: the value is not valid Unicode: \"" +
                                               base::utf8_lossy(raw) + "\""));
  }
  std::string_view trimmed = trim_unicode_space(raw);
  if (trimmed.empty()) return InferenceProvider::Auto;
  const std::string word = base::ascii_lower(trimmed);
  if (word == "auto") return InferenceProvider::Auto;
  if (word == "cpu") return InferenceProvider::Cpu;
  if (word == "coreml" || word == "core-ml") return InferenceProvider::CoreMl;
  if (word == "directml" || word == "direct-ml") return InferenceProvider::DirectMl;
  if (word == "webgpu" || word == "web-gpu") return InferenceProvider::WebGpu;
  return std::unexpected(CatalogError::other("unknown MORVANE_INFERENCE_PROVIDER '" + word +
                                             "' (expected auto, cpu, coreml, directml or webgpu)"));
}

CatalogResult<InferenceProvider> inference_provider() {
  return parse_inference_provider(std::getenv("MORVANE_INFERENCE_PROVIDER"));
}

}  // namespace morvane::catalog
