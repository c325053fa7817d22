// The accelerated-model cache: self-contained copies of models that keep
// their weights in a "<model file name>.data" sibling, for execution
// providers that cannot read external data.
//
// Invariants: a copy is named by the BLAKE3 of "inline-v1:" + the model's and
// the data file's fingerprints (resolved path, size, modification time), so a
// changed file gives a new name and copies are never compared or removed;
// each process writes its own "<digest>.<pid>.tmp.onnx" and renames it into
// place, so concurrent writers of identical copies do no harm. The folder sits
// in the shared temporary folder, so it must be a real folder of this account
// that nobody else can write to: a model copy planted there by someone else
// would otherwise be loaded and run.
#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/hex.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/inference/inference_session.h"
#include "morvane/catalog/inference/onnx_external_data.h"

#include "inference/model_files.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

std::string blake3_hex(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return base::to_hex(out);
}

CatalogResult<void> ensure_private_cache_folder(const fs::path& folder) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(CatalogError::other("cannot create ONNX cache " + folder.string() + ": " + why));
  };
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(base::errno_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(base::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder");
  if (st.st_uid != ::geteuid()) return fail("it belongs to another account");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("other accounts may write to it");
  return {};
}

CatalogResult<void> write_whole_file(const fs::path& path, std::string_view bytes) {
  auto fail = [&](int err) {
    return std::unexpected(
        CatalogError::other("cannot write accelerated ONNX model " + path.string() + ": " + base::errno_text(err)));
  };
  // A leftover of a dead process with the same id: ours to replace.
  ::unlink(path.c_str());
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno);
  if (auto written = base::write_all(fd.get(), bytes); !written) return fail(written.error());
  // Durable before the rename, so a crash never leaves a short copy under
  // the final name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  return {};
}

}  // namespace

fs::path onnx_cache_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return tmp / "morvane-onnx-cache";
}

CatalogResult<std::string> model_file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(CatalogError::other("cannot inspect " + path.string() + ": " + base::errno_text(errno)));
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  std::int64_t mtime_ns = 0;
  if (st.st_mtim.tv_sec >= 0) {
    mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return resolved.string() + ":" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" +
         std::to_string(mtime_ns);
}

CatalogResult<fs::path> prepare_accelerated_model(const fs::path& model_path) {
  if (!model_path.has_filename()) {
    return std::unexpected(CatalogError::other("model has no file name: " + model_path.string()));
  }
  const fs::path data_path =
      model_path.parent_path() / (base::utf8_lossy(model_path.filename().string()) + ".data");
  if (!names_existing_file(data_path)) return model_path;

  auto model_print = model_file_fingerprint(model_path);
  if (!model_print) return std::unexpected(model_print.error());
  auto data_print = model_file_fingerprint(data_path);
  if (!data_print) return std::unexpected(data_print.error());
  const std::string digest = blake3_hex("inline-v1:" + *model_print + ":" + *data_print);

  const fs::path folder = onnx_cache_folder();
  if (auto ok = ensure_private_cache_folder(folder); !ok) return std::unexpected(ok.error());
  const fs::path final_path = folder / (digest + ".onnx");
  if (names_existing_file(final_path)) return final_path;
  const fs::path temp_path = folder / (digest + "." + std::to_string(::getpid()) + ".tmp.onnx");

  auto bytes = base::read_file(model_path);
  if (!bytes) {
    return std::unexpected(CatalogError::other("cannot read " + model_path.string() + ": " + bytes.error()));
  }
  const fs::path model_folder = model_path.has_parent_path() ? model_path.parent_path() : fs::path(".");
  auto inlined = read_onnx_external_data(*bytes, model_folder);
  if (!inlined) return std::unexpected(inlined.error());
  if (auto ok = write_whole_file(temp_path, *inlined); !ok) {
    ::unlink(temp_path.c_str());
    return std::unexpected(ok.error());
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) == 0) return final_path;
  const int err = errno;
  ::unlink(temp_path.c_str());
  if (names_existing_file(final_path)) return final_path;
  return std::unexpected(
      CatalogError::other("cannot finish Core ML model cache " + final_path.string() + ": " + base::errno_text(err)));
}

}  // namespace morvane::catalog
