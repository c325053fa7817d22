// The external-data reader on model bytes built in the test, checked byte for
// byte, and the inlined models loaded by the real runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/inference/inference_session.h"
#include "morvane/catalog/inference/onnx_external_data.h"
#include "inference/onnx_test_models.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using namespace onnx_test;

// With inputs 1, 2, 3, 4 these give the sums 2.5, 0, 3.25 and 14.
const std::vector<float> kWeights = {1.5f, -2.0f, 0.25f, 10.0f};

// The tensor as the reader writes it back: everything but entries and
// data_location, then raw_data.
Msg inlined_tensor(const std::string& data) { return Msg{}.varint(1, 4).varint(2, 1).len(8, "weights").len(9, data); }

// The add model, with its weights tensor carrying `entries` as external-data pairs and marked as
// stored externally.
std::string external_model(const std::vector<std::pair<std::string, std::string>>& entries) {
  return model(add_graph(4, external_tensor("weights", {4}, entries)));
}

// Loads from bytes in memory, so any external reference must already be inlined; nothing on disk
// beside it can be read.
std::vector<float> run_add_model(const std::string& bytes) {
  auto options = onnx_session_options(1, 3);
  EXPECT_TRUE(options.has_value());
  Ort::Session session(**onnx_environment(), bytes.data(), bytes.size(), *options);
  return onnx_test::run_four_floats(session, {1.0f, 2.0f, 3.0f, 4.0f});
}

class ExternalDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("extdata");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    // The model folder is a subfolder, so a file can be placed just outside it.
    folder_ = dir_->path() / "model";
    fs::create_directories(folder_);
    // 8 bytes of padding, then the four weights: 24 bytes in all.
    write_file(folder_ / "w.bin", std::string(8, 'x') + float_bytes(kWeights));
  }
  std::optional<base::TempDir> dir_;
  fs::path folder_;
};

// Offset 8 and length 16 skip the padding and take exactly the four weights. The result must
// match, byte for byte, a model built with those weights inline.
TEST_F(ExternalDataTest, InlinesASliceByteForByteAndTheRuntimeRunsIt) {
  const std::string input = external_model({{"location", "w.bin"}, {"offset", "8"}, {"length", "16"}});
  auto out = read_onnx_external_data(input, folder_);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(*out, model(add_graph(4, inlined_tensor(float_bytes(kWeights)))));
  EXPECT_EQ(run_add_model(*out), (std::vector<float>{2.5f, 0.0f, 3.25f, 14.0f}));
}

TEST_F(ExternalDataTest, SlicesAndLocations) {
  struct Case {
    std::string location, offset, length;  // "-" leaves the entry out
    std::string expect_data;               // when expect_error is empty
    std::string expect_error;
  };
  // The data file's absolute path lies inside the model folder and must be accepted like the
  // relative name.
  const std::string all = fs::path(folder_ / "w.bin").string();
  const std::string weights = float_bytes(kWeights);
  const Case cases[] = {
      {"w.bin", "-", "-", std::string(8, 'x') + weights, ""},
      {"w.bin", "+16", "-", weights.substr(8), ""},
      {all, "8", "-", weights, ""},  // absolute, inside the folder
      {"w.bin", "100", "-", "", ""},  // past the end: empty
      {"w.bin", "100", "1", "", "ONNX external-data slice exceeds its file"},
      {"w.bin", "8", "17", "", "ONNX external-data slice exceeds its file"},
      {"w.bin", "-16", "-", "", "invalid ONNX external-data offset: "},
      {"w.bin", "", "-", "", "invalid ONNX external-data offset: "},
      {"w.bin", "18446744073709551616", "-", "", "invalid ONNX external-data offset: "},
      {"w.bin", "0", "1x", "", "invalid ONNX external-data length: "},
      {"../w.bin", "-", "-", "", "ONNX external data escapes its model directory: ../w.bin"},
      {"missing.bin", "-", "-", "", "cannot resolve "},
  };
  // A real w.bin one folder up makes "../w.bin" resolvable, so that case fails on the escape check
  // and not on a missing file.
  write_file(dir_->path() / "w.bin", "outside");
  // Without offset or length all 24 bytes are read, padding included. "+16" parses as 16 and
  // leaves the last 8 bytes, the last two weights. Offset 100 alone reads nothing, but any length
  // past the end fails, as does 8 + 17 = 25 > 24. Negative, empty and 2^64 offsets are invalid.
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> entries = {{"location", c.location}};
    // "-" leaves the entry out, which differs from an empty value; the empty offset case fails.
    if (c.offset != "-") entries.emplace_back("offset", c.offset);
    if (c.length != "-") entries.emplace_back("length", c.length);
    auto out = read_onnx_external_data(external_model(entries), folder_);
    SCOPED_TRACE(c.location + " " + c.offset + " " + c.length);
    if (c.expect_error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().text;
      EXPECT_EQ(*out, model(add_graph(4, inlined_tensor(c.expect_data))));
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, CatalogErrorKind::Other);
      EXPECT_TRUE(out.error().text.starts_with(c.expect_error)) << out.error().text;
    }
  }
}

// Locations are judged after following links. A link inside the folder to a file outside is
// refused, and the message names the location as written. A link to w.bin inside the folder reads
// the target's bytes.
TEST_F(ExternalDataTest, LinksAreJudgedByWhereTheyLead) {
  write_file(dir_->path() / "secret.bin", float_bytes(kWeights));
  fs::create_symlink(dir_->path() / "secret.bin", folder_ / "escape.bin");
  fs::create_symlink(folder_ / "w.bin", folder_ / "inside.bin");

  auto escaped = read_onnx_external_data(external_model({{"location", "escape.bin"}}), folder_);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().text, "ONNX external data escapes its model directory: escape.bin");

  // An absolute path outside the folder is refused the same way.
  auto outside_abs = read_onnx_external_data(external_model({{"location", (dir_->path() / "secret.bin").string()}}),
                                             folder_);
  ASSERT_FALSE(outside_abs.has_value());
  EXPECT_TRUE(outside_abs.error().text.starts_with("ONNX external data escapes its model directory: "));

  auto inside = read_onnx_external_data(external_model({{"location", "inside.bin"}, {"offset", "8"}}), folder_);
  ASSERT_TRUE(inside.has_value()) << inside.error().text;
  EXPECT_EQ(*inside, model(add_graph(4, inlined_tensor(float_bytes(kWeights)))));
}

// A tensor with entries but no location is not treated as external, so its model comes back
// unchanged.
TEST_F(ExternalDataTest, ModelsWithoutExternalDataComeBackUnchanged) {
  // Inline weights, and a tensor whose entries name no location.
  const std::string plain = model(add_graph(4, float_tensor("weights", {4}, kWeights)));
  auto same = read_onnx_external_data(plain, folder_);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, plain);

  const std::string no_location = external_model({{"offset", "8"}, {"length", "16"}});
  auto kept = read_onnx_external_data(no_location, folder_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, no_location);

  // A graph length written with a needless extra varint byte comes back in
  // its shortest form; nothing else changes.
  const Msg graph = add_graph(4, float_tensor("weights", {4}, kWeights));
  // Keeping the length under 16384 means it fits in two 7-bit groups, so a third, empty group can
  // follow.
  ASSERT_LT(graph.bytes.size(), 128u * 128u);
  std::string padded = Msg{}.varint(1, 7).bytes;
  // 58 is (7 << 3) | 2: field 7, the model's graph, with the length-delimited wire type.
  padded += static_cast<char>(58);
  padded += static_cast<char>((graph.bytes.size() & 0x7F) | 0x80);
  padded += static_cast<char>(0x80 | (graph.bytes.size() >> 7));
  // The final zero adds no value bits, so the varint is valid but one byte longer than needed.
  padded += static_cast<char>(0x00);
  padded += graph.bytes;
  auto minimal = read_onnx_external_data(padded, folder_);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text;
  // The reader re-encodes the graph length minimally, so its output bytes can differ from its
  // input even when no tensor changes.
  EXPECT_EQ(*minimal, Msg{}.varint(1, 7).msg(7, graph).bytes);
}

// A tensor with both raw_data "old" and external entries keeps "old", and the read bytes follow as
// a second raw_data field. The entries and the external marker are dropped.
TEST_F(ExternalDataTest, ExistingRawDataIsKeptAndTheReadDataAppended) {
  Msg tensor = external_tensor("weights", {4}, {{"location", "w.bin"}, {"offset", "8"}});
  tensor.len(9, "old");
  auto out = read_onnx_external_data(model(add_graph(4, tensor)), folder_);
  ASSERT_TRUE(out.has_value());
  Msg expected = Msg{}.varint(1, 4).varint(2, 1).len(8, "weights").len(9, "old").len(9, float_bytes(kWeights));
  EXPECT_EQ(*out, model(add_graph(4, expected)));
}

// Both tensors read the weights, so the output is the image plus twice the weights: 1 + 3 = 4, 2 -
// 4 = -2, 3 + 0.5 = 3.5, 4 + 20 = 24.
TEST_F(ExternalDataTest, TwoTensorsNamingOneFileEachReadIt) {
  Msg g;
  g.msg(1, node("Add", {"image", "a"}, {"t"})).msg(1, node("Add", {"t", "b"}, {"out"}));
  g.msg(5, external_tensor("a", {4}, {{"location", "w.bin"}, {"offset", "8"}}));
  g.msg(5, external_tensor("b", {4}, {{"location", "w.bin"}, {"offset", "8"}, {"length", "16"}}));
  g.msg(11, value_info("image", {std::int64_t{4}})).msg(12, value_info("out", {std::int64_t{4}}));
  auto out = read_onnx_external_data(model(g), folder_);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(run_add_model(*out), (std::vector<float>{4.0f, -2.0f, 3.5f, 24.0f}));
}

// Each malformed model must fail with its own message prefix. "/" serves as the folder because no
// case gets as far as reading a file.
TEST(OnnxWireTest, MalformedBytesAreRefused) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string ten_bytes_more(10, '\x80');
  const Case cases[] = {
      {std::string("\x08", 1), "truncated ONNX protobuf varint"},
      {std::string("\x08\x80", 2), "truncated ONNX protobuf varint"},
      {"\x08" + ten_bytes_more + "\x01", "invalid ONNX protobuf varint"},
      {std::string("\x3a\x05\x01", 3), "truncated ONNX protobuf bytes"},                // graph past the end
      {std::string("\x12\x05\x01", 3), "truncated ONNX protobuf field"},                // skipped string
      {std::string("\x09\x01\x02", 3), "truncated ONNX protobuf field"},                // fixed64
      {std::string("\x0b", 1), "unsupported ONNX protobuf wire type 3"},               // group at model level
      {Msg{}.len(7, std::string("\x2b", 1)).bytes, "unsupported ONNX protobuf wire type 3"},  // in the graph
      {Msg{}.len(7, Msg{}.len(5, Msg{}.len(13, std::string("\x0a\x09", 2)).bytes).bytes).bytes,
       "truncated ONNX protobuf bytes"},  // key longer than its entry
      {Msg{}.len(7, Msg{}.len(5, Msg{}.msg(13, entry("location", "\xff\xfe")).bytes).bytes).bytes,
       "invalid ONNX external-data text: "},
  };
  for (const Case& c : cases) {
    auto out = read_onnx_external_data(c.bytes, "/");
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_TRUE(out.error().text.starts_with(c.error)) << out.error().text;
  }
  // Nine continuation bytes and a final 1 fill all 64 bits and consume exactly ten bytes. The
  // eleven-byte varint in the cases above is refused as invalid, not truncated.
  std::size_t pos = 0;
  const std::string max = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  auto v = onnx_wire::read_varint(max, max.size(), pos);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, UINT64_MAX);
  EXPECT_EQ(pos, 10u);
}

}  // namespace
}  // namespace morvane::catalog
