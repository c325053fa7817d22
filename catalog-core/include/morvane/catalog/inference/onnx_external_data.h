// Inlining an ONNX model's external weights. A model may keep initializer
// tensors in a data file beside it; read_onnx_external_data rewrites the
// model's protobuf bytes with each such tensor's bytes placed inside it as
// raw_data, so the result loads without its data file. It walks only the
// fields it must change (model.graph, graph.initializer, the tensors'
// external_data and data_location) and copies everything else byte for byte.
// Data files must resolve inside the model's folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

// The model's bytes with every externally stored initializer inlined.
CatalogResult<std::string> read_onnx_external_data(std::string_view model_bytes,
                                                   const std::filesystem::path& model_folder);

// The protobuf wire reader behind it, usable on its own.
namespace onnx_wire {

// Reads a varint at `pos` (advanced past it); `end` bounds the read.
CatalogResult<std::uint64_t> read_varint(std::string_view bytes, std::size_t end, std::size_t& pos);

// Moves `pos` past a field value of the given wire type (0, 1, 2 or 5).
CatalogResult<void> skip_field(std::string_view bytes, std::size_t end, std::size_t& pos, std::uint64_t wire_type);

// Appends a length-delimited field: tag byte, shortest varint length, bytes.
void write_len_delimited(std::uint32_t field_number, std::string_view payload, std::string& out);

}  // namespace onnx_wire
}  // namespace morvane::catalog
