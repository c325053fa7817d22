// Small ONNX models written byte by byte for the inference tests: models with
// external data, models that break the descriptor contracts, and raw protobuf
// pieces for the external-data reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace onnx_test {

// Writes v seven bits at a time, lowest first, with the high bit set on every byte but the last;
// 300 becomes 0xAC 0x02.
inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A protobuf message under construction.
struct Msg {
  std::string bytes;
  // The key is the field number shifted left three bits, with wire type 0 in the low bits.
  Msg& varint(int field, std::uint64_t v) {
    put_varint(bytes, static_cast<std::uint64_t>(field) << 3);
    put_varint(bytes, v);
    return *this;
  }
  // Wire type 2: the key, then the byte count as a varint, then the bytes.
  Msg& len(int field, std::string_view b) {
    put_varint(bytes, (static_cast<std::uint64_t>(field) << 3) | 2);
    put_varint(bytes, b.size());
    bytes.append(b);
    return *this;
  }
  Msg& msg(int field, const Msg& m) { return len(field, m.bytes); }
  // Appends bytes with no key or length, for building input the reader must reject.
  Msg& raw(std::string_view b) {
    bytes.append(b);
    return *this;
  }
};

// An ONNX string-string entry, with the key in field 1 and the value in field 2.
inline Msg entry(std::string_view key, std::string_view value) { return Msg{}.len(1, key).len(2, value); }

// Copies the floats in host byte order. ONNX raw data is little-endian, so these models assume a
// little-endian host.
inline std::string float_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Dims go in field 1, element type 1 (float) in field 2, the name in 8 and the raw bytes in 9.
inline Msg float_tensor(std::string_view name, const std::vector<std::int64_t>& dims, const std::vector<float>& data) {
  Msg t;
  for (auto d : dims) t.varint(1, static_cast<std::uint64_t>(d));
  t.varint(2, 1).len(8, name).len(9, float_bytes(data));
  return t;
}

// A single dimension equal to the value count, element type 7 (int64), and the values as raw
// bytes.
inline Msg int64_tensor(std::string_view name, const std::vector<std::int64_t>& values) {
  Msg t;
  t.varint(1, values.size()).varint(2, 7).len(8, name);
  std::string raw(values.size() * 8, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  t.len(9, raw);
  return t;
}

// A float tensor whose bytes live in a data file.
inline Msg external_tensor(std::string_view name, const std::vector<std::int64_t>& dims,
                           const std::vector<std::pair<std::string, std::string>>& entries) {
  // Instead of raw data, each entry goes into field 13, and field 14 is set to 1, the external
  // data location.
  Msg t;
  for (auto d : dims) t.varint(1, static_cast<std::uint64_t>(d));
  t.varint(2, 1).len(8, name);
  for (const auto& [k, v] : entries) t.msg(13, entry(k, v));
  t.varint(14, 1);
  return t;
}

using Dim = std::variant<std::int64_t, std::string>;

// Each dimension is either a fixed size in field 1 or a symbolic name in field 2; the element type
// is always float.
inline Msg value_info(std::string_view name, const std::vector<Dim>& dims) {
  Msg shape;
  for (const auto& d : dims) {
    Msg dim;
    if (std::holds_alternative<std::int64_t>(d)) {
      dim.varint(1, static_cast<std::uint64_t>(std::get<std::int64_t>(d)));
    } else {
      dim.len(2, std::get<std::string>(d));
    }
    shape.msg(1, dim);
  }
  Msg tensor_type;
  tensor_type.varint(1, 1).msg(2, shape);
  Msg type;
  type.msg(1, tensor_type);
  return Msg{}.len(1, name).msg(2, type);
}

// The ints are repeated in field 8, with attribute type 7 (INTS) in field 20.
inline Msg attr_ints(std::string_view name, std::initializer_list<std::int64_t> ints) {
  Msg a;
  a.len(1, name);
  for (auto v : ints) a.varint(8, static_cast<std::uint64_t>(v));
  a.varint(20, 7);
  return a;
}

// One int in field 3, with attribute type 2 (INT) in field 20.
inline Msg attr_int(std::string_view name, std::int64_t v) {
  return Msg{}.len(1, name).varint(3, static_cast<std::uint64_t>(v)).varint(20, 2);
}

inline Msg node(std::string_view op, std::initializer_list<std::string_view> inputs,
                std::initializer_list<std::string_view> outputs, std::initializer_list<Msg> attrs = {}) {
  // Inputs go in field 1, outputs in 2, the op type in 4 and attributes in 5.
  Msg n;
  for (auto i : inputs) n.len(1, i);
  for (auto o : outputs) n.len(2, o);
  n.len(4, op);
  for (const auto& a : attrs) n.msg(5, a);
  return n;
}

// Sets IR version 7, a producer name and one opset import for the default domain at version 13;
// metadata entries go in field 14.
inline std::string model(const Msg& graph, std::initializer_list<std::pair<std::string, std::string>> metadata = {}) {
  Msg m;
  m.varint(1, 7).len(2, "morvane tests").msg(7, graph);
  m.msg(8, Msg{}.len(1, "").varint(2, 13));
  for (const auto& [k, v] : metadata) m.msg(14, entry(k, v));
  return m.bytes;
}

// out = image + weights, over a vector of n floats.
inline Msg add_graph(std::int64_t n, const Msg& weights) {
  Msg g;
  // The node and the graph name come first, then the weights as an initializer in field 5. The
  // input and output, each of n floats, go in fields 11 and 12.
  g.msg(1, node("Add", {"image", "weights"}, {"out"})).len(2, "add");
  g.msg(5, weights);
  g.msg(11, value_info("image", {n})).msg(12, value_info("out", {n}));
  return g;
}

// A picture model built from pooling: [batch, 3, side, side] pooled by
// `pool` into planes, optionally reduced to the first plane, flattened into
// [batch, features] under `output`.
inline std::string pooled_model(Dim batch, std::int64_t side, std::int64_t pool, bool first_plane_only,
                                std::string_view input_name, std::string_view output) {
  Msg g;
  g.msg(1, node("AveragePool", {input_name}, {"pooled"},
                {attr_ints("kernel_shape", {pool, pool}), attr_ints("strides", {pool, pool})}));
  std::string_view flat_in = "pooled";
  if (first_plane_only) {
    // Slice with starts 0, ends 1 and axes 1 keeps only the first channel.
    g.msg(1, node("Slice", {"pooled", "s0", "s1", "sax"}, {"plane"}));
    flat_in = "plane";
  }
  g.msg(1, node("Flatten", {flat_in}, {output}, {attr_int("axis", 1)}));
  g.len(2, "pooled");
  if (first_plane_only) {
    g.msg(5, int64_tensor("s0", {0})).msg(5, int64_tensor("s1", {1})).msg(5, int64_tensor("sax", {1}));
  }
  const std::int64_t planes = first_plane_only ? 1 : 3;
  // For example, side 224 and pool 14 give 16 x 16 = 256 features per plane, or 768 with all three
  // planes.
  const std::int64_t features = planes * (side / pool) * (side / pool);
  g.msg(11, value_info(input_name, {batch, std::int64_t{3}, side, side}));
  g.msg(12, value_info(output, {batch, features}));
  return model(g);
}

// [batch_size, 3, 288, 288] -> [batch_size, 512] of zeros.
inline std::string zero_embedding_model() {
  // 288 / 18 = 16, so one plane flattens to 256 values. Multiplying by the scalar zero and
  // concatenating with itself gives 512 zeros per picture for any batch size, since the first
  // dimension is symbolic.
  Msg g;
  g.msg(1, node("AveragePool", {"image"}, {"pooled"},
                {attr_ints("kernel_shape", {18, 18}), attr_ints("strides", {18, 18})}));
  g.msg(1, node("Slice", {"pooled", "s0", "s1", "sax"}, {"plane"}));
  g.msg(1, node("Flatten", {"plane"}, {"flat"}, {attr_int("axis", 1)}));
  g.msg(1, node("Mul", {"flat", "zero"}, {"zeros"}));
  g.msg(1, node("Concat", {"zeros", "zeros"}, {"embedding"}, {attr_int("axis", 1)}));
  g.len(2, "zeros");
  g.msg(5, int64_tensor("s0", {0})).msg(5, int64_tensor("s1", {1})).msg(5, int64_tensor("sax", {1}));
  g.msg(5, float_tensor("zero", {}, {0.0f}));
  g.msg(11, value_info("image", {std::string("batch_size"), std::int64_t{3}, std::int64_t{288}, std::int64_t{288}}));
  g.msg(12, value_info("embedding", {std::string("batch_size"), std::int64_t{512}}));
  return model(g);
}

// Truncates any existing file, and write failures are not reported.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the whole file as bytes.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a test model whose graph maps the four floats of "image" to "out".
inline std::vector<float> run_four_floats(Ort::Session& session, std::vector<float> input) {
  const std::int64_t shape[1] = {4};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // CreateTensor wraps `input`'s buffer without copying it. That is why `input` is taken by value:
  // it stays alive until Run returns.
  Ort::Value value = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 1);
  const char* in_names[] = {"image"};
  const char* out_names[] = {"out"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &value, 1, out_names, 1);
  const float* p = out[0].GetTensorData<float>();
  // Reads exactly four floats from the first output, the shape the test models declare.
  return std::vector<float>(p, p + 4);
}

}  // namespace onnx_test
