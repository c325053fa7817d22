// Which execution provider descriptor models run on. The user's request comes
// from MORVANE_INFERENCE_PROVIDER; the hardware path a session actually took
// is its Accelerator. On Linux only the CPU provider exists: Auto quietly
// settles on the CPU, an explicit DirectML request fails at load time.
#pragma once

#include <string_view>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

enum class InferenceProvider { Auto, Cpu, CoreMl, DirectMl, WebGpu };

enum class Accelerator { Cpu, CoreMl, DirectMl, WebGpu };

// "CPU", "Core ML", "DirectML", "WebGPU": used inside messages.
std::string_view accelerator_display_name(Accelerator accelerator);

// Reads MORVANE_INFERENCE_PROVIDER afresh on every call. Unset or blank is
// Auto; otherwise the trimmed, lower-cased word must be one of auto, cpu,
// coreml/core-ml, directml/direct-ml, webgpu/web-gpu.
CatalogResult<InferenceProvider> inference_provider();

// The same rules applied to a given value (nullptr means unset).
CatalogResult<InferenceProvider> parse_inference_provider(const char* value);

}  // namespace morvane::catalog
