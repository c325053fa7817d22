// Sealing secrets with AES-256-GCM through OpenSSL's EVP interface.
//
// The key file is written whole into a private temporary file beside its
// final name and then hard-linked to it: link() never replaces, so two
// processes that create a key at once agree on the first one, and no reader
// ever sees a half-written key.
#include "morvane/base/crypto/secret_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "morvane/base/crypto/uuid.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/base64.h"

namespace morvane::base {
namespace {

// A sealed value is laid out as nonce, then ciphertext, then tag. GCM ciphertext is as long as the
// plain text, so the tag starts at kNonceBytes + plain size.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
using Key = std::array<std::uint8_t, kKeyBytes>;

// Frees the EVP context on every return path, the early failure returns included.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// For example, "the secret key /etc/morvane-agent/secret.key is not a 32-byte key file".
std::unexpected<std::string> key_error(const std::filesystem::path& key_file, std::string_view why) {
  return std::unexpected(fmt::format("the secret key {} {}", key_file.string(), why));
}

// Absent key: nullopt. A present key must be a regular file of 32 bytes.
std::expected<std::optional<Key>, std::string> read_key(const std::filesystem::path& key_file) {
  // O_NOFOLLOW refuses a symbolic link at the key's name. O_NONBLOCK keeps open from waiting on a
  // FIFO, which the regular-file check below then rejects.
  UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only ENOENT means absent. Any other open failure is an error, so seal_secret never creates a
    // new key over one it merely could not read.
    if (errno == ENOENT) return std::optional<Key>();
    return key_error(key_file, "cannot be opened: " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return key_error(key_file, "cannot be read: " + errno_text(errno));
  // The size must be exactly 32 bytes; a shorter or longer file is refused rather than padded or
  // cut.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    return key_error(key_file, "is not a 32-byte key file");
  }
  Key key{};
  std::size_t got = 0;
  // Loops over short reads and retries EINTR. A zero read, a file that shrank after fstat, fails.
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return key_error(key_file, "cannot be read");
    got += static_cast<std::size_t>(n);
  }
  return std::optional<Key>(key);
}

std::expected<Key, std::string> create_key(const std::filesystem::path& key_file) {
  const std::filesystem::path folder = key_file.parent_path();
  std::error_code ec;
  // Ancestors are made with default modes and their errors ignored. The folder itself is made
  // 0700, and EEXIST covers another process making it at the same moment.
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return key_error(key_file, "cannot be created: " + errno_text(errno));
    }
  }
  std::string temp = (folder / ".secret.key.XXXXXX").string();
  // mkostemp rewrites the XXXXXX in temp, so temp then holds the real temporary name to link and
  // unlink.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // O_CREAT | O_EXCL, mode 0600
  if (fd.get() < 0) return key_error(key_file, "cannot be created: " + errno_text(errno));
  Key key{};
  secure_random_bytes(key.data(), key.size());
  auto written = write_all(fd.get(), std::span<const std::uint8_t>(key));
  // The key is flushed before it gets its final name, so the name never points at unflushed data.
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(errno);
  // EEXIST means another key already holds the name. That is not a failure: the file is read back
  // below and its key wins.
  if (written && ::link(temp.c_str(), key_file.c_str()) != 0 && errno != EEXIST) written = std::unexpected(errno);
  ::unlink(temp.c_str());
  // By now the temporary name is removed on every path; the key survives only under key_file.
  if (!written) return key_error(key_file, "cannot be created: " + errno_text(written.error()));
  (void)fsync_directory(folder.empty() ? std::filesystem::path(".") : folder);
  // Another process may have linked its key first; the file decides.
  auto stored = read_key(key_file);
  if (!stored) return std::unexpected(stored.error());
  // Linked or found, yet gone on the read-back: something removed it in between.
  if (!*stored) return key_error(key_file, "disappeared while it was created");
  // This may be another process's key rather than the one generated above.
  return **stored;
}

}  // namespace

// System scope uses a fixed path under /etc; any other scope goes under the XDG config home from
// env.
std::filesystem::path secret_key_path(AgentScope scope, const EnvLookup& env) {
  if (scope == AgentScope::System) return "/etc/morvane-agent/secret.key";
  return xdg_config_home(env) / "morvane-agent" / "secret.key";
}

// Gives "table.column", which seal and open pass as GCM associated data. A value sealed for one
// column then fails to open as another.
std::string secret_place(std::string_view table, std::string_view column) {
  return fmt::format("{}.{}", table, column);
}

bool is_sealed_secret(std::string_view stored) { return stored.starts_with(kSealedSecretMarker); }

std::expected<std::string, std::string> seal_secret(const std::filesystem::path& key_file, std::string_view plain,
                                                    std::string_view place) {
  // The key is created only when none exists. A read error stops sealing instead.
  auto existing = read_key(key_file);
  if (!existing) return std::unexpected(existing.error());
  Key key{};
  if (*existing) {
    key = **existing;
  } else {
    auto made = create_key(key_file);
    if (!made) return std::unexpected(made.error());
    key = *made;
  }

  // Example: a 5-byte plain text needs 12 + 5 + 16 = 33 bytes, which base64 makes 44 characters
  // after the marker.
  std::vector<std::uint8_t> sealed(kNonceBytes + plain.size() + kTagBytes);
  // A fresh random nonce for every seal, so sealing the same text twice gives different values.
  secure_random_bytes(sealed.data(), kNonceBytes);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(place.data());
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  std::uint8_t* out = sealed.data() + kNonceBytes;
  // The order matters: the key and nonce go in first, then the place as associated data (null
  // output), then the plain text. Final adds no bytes in GCM, and the tag is taken only after
  // Final.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(place.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          sealed.data() + kNonceBytes + plain.size()) != 1) {
    return std::unexpected(std::string("a secret could not be sealed"));
  }
  return std::string(kSealedSecretMarker) + to_base64(sealed);
}

std::expected<std::string, std::string> open_secret(const std::filesystem::path& key_file, std::string_view stored,
                                                    std::string_view place) {
  // Text without the marker is taken as unsealed and returned as it is.
  if (!is_sealed_secret(stored)) return std::string(stored);
  auto sealed = from_base64(stored.substr(kSealedSecretMarker.size()));
  // Fewer than 28 bytes cannot hold a nonce and a tag. An empty sealed plain text is exactly 28
  // bytes.
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) {
    return std::unexpected(std::string("a stored secret is damaged: it is not a sealed value"));
  }
  auto key = read_key(key_file);
  if (!key) return std::unexpected(key.error());
  // Opening never creates a key; a missing key means the value cannot be read.
  if (!*key) return key_error(key_file, "is missing, so a stored secret cannot be read");

  // Example: 33 sealed bytes leave 33 − 12 − 16 = 5 bytes of text.
  const std::size_t text_size = sealed->size() - kNonceBytes - kTagBytes;
  std::string plain(text_size, '\0');
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(place.data());
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const std::uint8_t* in = sealed->data() + kNonceBytes;
  // The expected tag must be set before DecryptFinal_ex, which checks it. A wrong key, a different
  // place or any changed byte makes Final fail.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, (*key)->data(), sealed->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(place.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          sealed->data() + kNonceBytes + text_size) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    // On failure the partly decrypted buffer is dropped and never returned.
    return std::unexpected(std::string("a stored secret does not open with this computer's key (another key, another "
                                       "column or a damaged value)"));
  }
  return plain;
}

}  // namespace morvane::base
