// Provider choice and session building on the real ONNX Runtime (CPU only on
// this platform), the accelerated-model cache, and the CPU fall-back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/inference/inference_provider.h"
#include "morvane/catalog/inference/inference_session.h"
#include "inference/onnx_test_models.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using namespace onnx_test;

// Each test model adds these to the inputs 10, 20, 30, 40, giving the 11, 22, 33, 44 that every
// run checks.
const std::vector<float> kWeights = {1.0f, 2.0f, 3.0f, 4.0f};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The earlier value, if any, is copied first so the destructor can restore it; a null `value`
  // unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<float> run_add(Ort::Session& session) {
  return onnx_test::run_four_floats(session, {10.0f, 20.0f, 30.0f, 40.0f});
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("sessions");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    fs::create_directories(dir_->path() / "tmp");
    // Pointing TMPDIR into the test's own folder makes the accelerated-model cache appear where
    // cache() looks for it. tmpdir_ is declared after dir_, so it is destroyed first and TMPDIR is
    // restored before the folder is removed.
    tmpdir_.emplace("TMPDIR", (dir_->path() / "tmp").c_str());
    plain_ = dir_->path() / "plain.onnx";
    // plain_ has inline weights: the case with no data file and no cache involved.
    write_file(plain_, model(add_graph(4, float_tensor("weights", {4}, kWeights))));
  }

  // A model whose weights live in "<name>.data" beside it.
  fs::path write_external_model(const std::string& name) {
    const fs::path path = dir_->path() / name;
    // The weights tensor names its location only, so the whole 16-byte data file is read; those
    // bytes are written beside the model.
    write_file(path, model(add_graph(4, external_tensor("weights", {4}, {{"location", name + ".data"}}))));
    write_file(dir_->path() / (name + ".data"), float_bytes(kWeights));
    return path;
  }

  // The cache folder the session code is expected to create under TMPDIR.
  fs::path cache() const { return dir_->path() / "tmp" / "morvane-onnx-cache"; }

  std::optional<base::TempDir> dir_;
  std::optional<ScopedEnv> tmpdir_;
  fs::path plain_;
};

// Words are matched ignoring case, surrounding whitespace and hyphens, and unset, empty or blank
// values all mean Auto. An unknown word is reported trimmed and lower-cased, as 'gpu' shows. A
// value that cannot be read as text fails before any matching.
TEST(InferenceProviderTest, ProviderWords) {
  struct Case {
    const char* value;
    std::optional<InferenceProvider> provider;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, InferenceProvider::Auto, ""},
      {"", InferenceProvider::Auto, ""},
      {" \t\xE3\x80\x80 ", InferenceProvider::Auto, ""},
      {"auto", InferenceProvider::Auto, ""},
      {"CPU", InferenceProvider::Cpu, ""},
      {"  DirectML  ", InferenceProvider::DirectMl, ""},
      {"direct-ml", InferenceProvider::DirectMl, ""},
      {"coreml", InferenceProvider::CoreMl, ""},
      {"Core-ML", InferenceProvider::CoreMl, ""},
      {"Web-GPU", InferenceProvider::WebGpu, ""},
      {"webgpu", InferenceProvider::WebGpu, ""},
      {" GPU ", std::nullopt, "unknown MORVANE_INFERENCE_PROVIDER 'gpu' (expected auto, cpu, coreml, directml or webgpu)"},
      {"\xff", std::nullopt, "cannot read MORVANE_INFERENCE_PROVIDER: "},
  };
  for (const Case& c : cases) {
    ScopedEnv env("MORVANE_INFERENCE_PROVIDER", c.value);
    auto p = inference_provider();
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.provider) {
      ASSERT_TRUE(p.has_value()) << p.error().text;
      EXPECT_EQ(*p, *c.provider);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(p.error().text.starts_with(c.error)) << p.error().text;
    }
  }
}

// The runtime here has only the CPU provider, so Auto must settle on CPU rather than fail.
// DirectML fails because the runtime lacks it, while Core ML and WebGPU fail because the build
// lacks them. Each error has an exact message and kind Other.
TEST_F(SessionTest, EachProviderOnACpuOnlyRuntime) {
  struct Case {
    InferenceProvider provider;
    std::string error;  // empty: a CPU session
  };
  const Case cases[] = {
      {InferenceProvider::Auto, ""},
      {InferenceProvider::Cpu, ""},
      {InferenceProvider::DirectMl, "DirectML is not available in the ONNX Runtime build"},
      {InferenceProvider::CoreMl, "Core ML is not supported by this Morvane build"},
      {InferenceProvider::WebGpu, "WebGPU is not supported by this Morvane build"},
  };
  for (const Case& c : cases) {
    auto loaded = load_model_session(plain_, 2, c.provider, 16);
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
      EXPECT_EQ(loaded->accelerator, Accelerator::Cpu);
      EXPECT_EQ(run_add(*loaded->session), (std::vector<float>{11.0f, 22.0f, 33.0f, 44.0f}));
      EXPECT_FALSE(loaded->identity.stand_in);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind, CatalogErrorKind::Other);
      EXPECT_EQ(loaded.error().text, c.error);
    }
  }
}

// A missing path and a folder named like a model give the same "not found" message, so only
// regular files count. A file with bad bytes passes that check and fails inside the runtime with
// the path and CPU named, which shows Auto resolved to CPU before loading.
TEST_F(SessionTest, MissingAndDamagedModels) {
  const fs::path missing = dir_->path() / "nothing.onnx";
  auto a = load_model_session(missing, 2, InferenceProvider::Auto, 16);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text, "model not found: " + missing.string());

  fs::create_directory(dir_->path() / "folder.onnx");
  auto b = load_model_session(dir_->path() / "folder.onnx", 2, InferenceProvider::Cpu, 16);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "model not found: " + (dir_->path() / "folder.onnx").string());

  const fs::path damaged = dir_->path() / "damaged.onnx";
  write_file(damaged, "this is not a model");
  auto c = load_model_session(damaged, 2, InferenceProvider::Auto, 16);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().text.starts_with("loading " + damaged.string() + " with CPU: ")) << c.error().text;
}

// A thread count of zero is accepted, and the session still builds and gives the usual sums.
TEST_F(SessionTest, ZeroThreadsBuildsWithOneThread) {
  auto loaded = build_onnx_session(plain_, 0, std::nullopt, 1);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(run_add(*loaded->session), (std::vector<float>{11.0f, 22.0f, 33.0f, 44.0f}));
}

// A CPU session is built straight from the file, and the runtime reads the .data sibling, so no
// cache folder appears. Removing the sibling then makes loading fail with the model path in the
// message.
TEST_F(SessionTest, CpuSessionReadsADataSiblingItselfAndNeverUsesTheCache) {
  const fs::path path = write_external_model("sscd_disc_mixup.onnx");
  auto loaded = load_model_session(path, 2, InferenceProvider::Auto, 16);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(run_add(*loaded->session), (std::vector<float>{11.0f, 22.0f, 33.0f, 44.0f}));
  EXPECT_FALSE(fs::exists(cache()));

  // Without its data file the runtime refuses the model, naming the path.
  fs::remove(dir_->path() / "sscd_disc_mixup.onnx.data");
  auto broken = load_model_session(path, 2, InferenceProvider::Cpu, 16);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text.starts_with("loading " + path.string() + " with CPU: ")) << broken.error().text;
}

TEST_F(SessionTest, AcceleratedCopiesAreMadeOnceAndKeyedByBothFiles) {
  // No data sibling: the model itself, no cache.
  auto direct = prepare_accelerated_model(plain_);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, plain_);
  EXPECT_FALSE(fs::exists(cache()));

  const fs::path path = write_external_model("m.onnx");
  auto first = prepare_accelerated_model(path);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->parent_path(), cache());
  // The copy's name is 64 characters followed by ".onnx"; the steps below show it depends on both
  // files.
  EXPECT_EQ(first->filename().string().size(), 64u + 5u);
  EXPECT_EQ(first->extension(), ".onnx");
  // The copy stands alone: it runs with the data file gone.
  {
    auto options = onnx_session_options(1, 3);
    Ort::Session copy(**onnx_environment(), first->c_str(), *options);
    EXPECT_EQ(run_add(copy), (std::vector<float>{11.0f, 22.0f, 33.0f, 44.0f}));
  }
  struct stat st {};
  // The cache folder is created with mode 0700, open to its owner only.
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Same size and times: the copy is reused without reading the model (its
  // new content is never looked at).
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Flipping the last byte keeps the size, and utimensat puts back the old access and modification
  // times. The model's size and times then match the cached key although its bytes differ.
  std::string bytes = read_file(path);
  bytes.back() ^= 0x01;
  write_file(path, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto again = prepare_accelerated_model(path);
  ASSERT_TRUE(again.has_value());
  // Getting the same copy back shows the key comes from size and times, not from content.
  EXPECT_EQ(*again, *first);

  // A new modification time of the data file makes a second copy.
  bytes.back() ^= 0x01;
  write_file(path, bytes);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const struct timespec later[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_->path() / "m.onnx.data").c_str(), later, 0), 0);
  auto second = prepare_accelerated_model(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  std::size_t copies = 0;
  // Counting .onnx entries shows the first copy is kept beside the second, not replaced.
  for (const auto& e : fs::directory_iterator(cache())) copies += e.path().extension() == ".onnx";
  EXPECT_EQ(copies, 2u);
}

// A cache folder made beforehand with mode 0777 is refused, not used or repaired. A symbolic link
// in its place is refused as not a folder even though it leads to a real folder, so the link is
// not followed.
TEST_F(SessionTest, ACacheFolderOthersCanWriteIsRefused) {
  const fs::path path = write_external_model("m.onnx");
  fs::create_directories(cache());
  fs::permissions(cache(), fs::perms::all);
  auto refused = prepare_accelerated_model(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "cannot create ONNX cache " + cache().string() + ": other accounts may write to it");

  fs::remove(cache());
  fs::create_symlink(dir_->path(), cache());
  auto link = prepare_accelerated_model(path);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text, "cannot create ONNX cache " + cache().string() + ": it is not a folder");
}

// The fingerprint joins with colons the canonical path, the size and the modification time in
// nanoseconds, and through a link it names the target. For example, 5 s and 7 ns appears as
// 5000000007. A missing file fails with "cannot inspect" and the path as given.
TEST_F(SessionTest, FingerprintNamesTheResolvedFile) {
  fs::create_symlink(plain_, dir_->path() / "link.onnx");
  struct stat st {};
  ASSERT_EQ(::stat(plain_.c_str(), &st), 0);
  auto print = model_file_fingerprint(dir_->path() / "link.onnx");
  ASSERT_TRUE(print.has_value());
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  EXPECT_EQ(*print, fs::canonical(plain_).string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(ns));
  auto missing = model_file_fingerprint(dir_->path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with("cannot inspect " + (dir_->path() / "none").string() + ": "));
}

// A model already on the CPU has nothing to fall back to. The inference error comes back unchanged
// and the session object stays the same.
TEST_F(SessionTest, FallBackOnACpuModelReturnsTheInferenceError) {
  auto loaded = load_model_session(plain_, 2, InferenceProvider::Cpu, 16);
  ASSERT_TRUE(loaded.has_value());
  ModelSession model{std::move(loaded->session), plain_, 2, 16, Accelerator::Cpu, {}};
  Ort::Session* before = model.session.get();
  auto r = fall_back_to_cpu(model, CatalogError::other("sscd inference: boom"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sscd inference: boom");
  EXPECT_EQ(model.session.get(), before);

  // A model marked accelerated is rebuilt on the CPU.
  model.accelerator = Accelerator::DirectMl;
  auto ok = fall_back_to_cpu(model, CatalogError::other("sscd inference: boom"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(model.accelerator, Accelerator::Cpu);
  EXPECT_NE(model.session.get(), before);
  EXPECT_EQ(run_add(*model.session), (std::vector<float>{11.0f, 22.0f, 33.0f, 44.0f}));
}

}  // namespace
}  // namespace morvane::catalog
