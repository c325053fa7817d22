/*
 * Loads the agent's TLS set (a self-made CA, its key, a server certificate and the server key)
 * from a certificates folder in the data directory, or makes a new set when any of the four files
 * is missing. The whole step runs while holding a writer lock on a separate lock file, so callers
 * that both go through it are serialised. A set that is present is checked to form one chain. A
 * new set is generated in memory, written into a staging folder, synced, and then exchanged or
 * renamed into place, with any previous folder kept under a dated name. The CA key is not loaded
 * into TlsMaterial: only its path is stored there.
 */
#include "morvane/agent/certificates/tls_material.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "certificates/certificate_files.h"
#include "morvane/agent/certificates/x509_util.h"
#include "morvane/agent/state/data_directory.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/rename.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/protocol/transport/fingerprint.h"

namespace morvane::agent {

namespace fs = std::filesystem;
using certificate_files::io_error;
using certificate_files::read_regular_file;

namespace {

// The CA's common name is this prefix followed by the agent id.
constexpr std::string_view kCaCommonNamePrefix = "Morvane agent ";
// New sets are written under a temporary folder named with kStagingPrefix. A set that is moved
// aside is named kReplacedPrefix plus a UTC stamp, and up to kReplacedNameAttempts names are tried
// for each stamp.
constexpr std::string_view kStagingPrefix = "certificates.new";
constexpr std::string_view kReplacedPrefix = "certificates.replaced-";
constexpr int kReplacedNameAttempts = 100;

// Midnight UTC at the start of the given day, as seconds since the Unix epoch.
std::int64_t unix_seconds(std::chrono::year_month_day day) {
  return std::chrono::sys_seconds(std::chrono::sys_days(day)).time_since_epoch().count();
}

// Far enough apart that the material never needs renewing.
const std::int64_t kValidFrom = unix_seconds(std::chrono::year{1975} / std::chrono::January / 1);
const std::int64_t kValidUntil = unix_seconds(std::chrono::year{4096} / std::chrono::January / 1);

// The four file paths of one set together with their folder; paths_in builds this for both the
// live folder and the staging folder.
struct Paths {
  fs::path folder;
  fs::path ca_certificate;
  fs::path ca_key;
  fs::path server_certificate;
  fs::path server_key;
};

Paths paths_in(const fs::path& folder) {
  return {folder, folder / kCaCertificateFile, folder / kCaKeyFile, folder / kServerCertificateFile,
          folder / kServerKeyFile};
}

// The serve sequence has prepared the data directory already; other callers
// on a fresh machine get it made here the same way. An existing directory is
// left as it is (a system service's may be 0750 with its group).
AgentResult<void> ensure_data_directory(const fs::path& path) {
  // stat follows links, so a symlink pointing to a directory is accepted as the data directory.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(io_error(ENOTDIR, "use the data directory", path));
  }
  // Any error other than not-found stops here instead of trying to create a directory over it.
  if (errno != ENOENT) return fail(io_error(errno, "read the information of", path));
  auto prepared = prepare_data_directory(path, {});
  if (!prepared)
    return fail(std::move(prepared.error()).wrap(fmt::format("Could not create the data directory {}", path.string())));
  return {};
}

// True when present, false when absent: not found (a dangling link too), or
// a name that is not a regular file. Any other error is not absence: taking
// it as such would replace the CA on a transient fault.
AgentResult<bool> is_present(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(io_error(errno, "read the information of", path));
  }
  return S_ISREG(info.st_mode);
}

// The PEM texts of a newly generated set. Three of them are moved into TlsMaterial; the CA key
// exists only in its file.
struct NewSet {
  std::string ca_key_pem;
  std::string server_key_pem;
  std::string ca_certificate_pem;
  std::string server_certificate_pem;
};

AgentError generation_error(std::string detail) {
  return AgentError::other(std::move(detail)).wrap("Could not generate the agent certificates");
}

// The server's names: the host name as an iPAddress when it parses as one,
// else as a dNSName, then "localhost".
x509::Result<void> add_server_names(X509* certificate, std::string_view host_name) {
  // From here on the stack is owned by owned. Each name pushed onto it belongs to the stack and is
  // freed along with it on every return.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return std::unexpected(x509::openssl_failure("Could not build the subjectAltName"));
  x509::Owned<GENERAL_NAMES, GENERAL_NAMES_free> owned(names);

  // Builds one GENERAL_NAME of the given type. On failure it frees what it made, because the stack
  // does not yet hold that name.
  auto push = [&](int type, const unsigned char* bytes, int length) -> x509::Result<void> {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING* value = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    if (name == nullptr || value == nullptr || ASN1_STRING_set(value, bytes, length) != 1) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      return std::unexpected(x509::openssl_failure("Could not build the subjectAltName"));
    }
    // set0 hands value over to name, so from here only name has to be freed if the push fails.
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names, name) <= 0) {
      GENERAL_NAME_free(name);
      return std::unexpected(x509::openssl_failure("Could not build the subjectAltName"));
    }
    return {};
  };

  const std::string host(host_name);
  // Sixteen bytes hold an IPv6 address; an IPv4 address uses only the first four.
  std::array<unsigned char, 16> address{};
  x509::Result<void> first;
  // A dotted IPv4 text becomes a 4-byte iPAddress, an IPv6 text a 16-byte one, and anything else a
  // dNSName. In every case the dNSName localhost follows it.
  if (::inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
    first = push(GEN_IPADD, address.data(), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), address.data()) == 1) {
    first = push(GEN_IPADD, address.data(), 16);
  } else {
    // A dNSName is IA5 text; host names never hold spaces or controls.
    const bool usable = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      // Bytes 0x21 to 0x7e pass; space, control bytes, DEL and any non-ASCII byte fail.
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (!usable) {
      return std::unexpected(fmt::format(
          "The host name \"{}\" is not an address and cannot be a DNS name: it must be non-empty printable ASCII.",
          host));
    }
    first = push(GEN_DNS, reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(host.size()));
  }
  if (!first) return first;
  constexpr std::string_view kLocalhost = "localhost";
  if (auto second =
          push(GEN_DNS, reinterpret_cast<const unsigned char*>(kLocalhost.data()), static_cast<int>(kLocalhost.size()));
      !second) {
    return second;
  }
  // The add1 call encodes names and does not take ownership of it, so owned still frees the stack.
  // X509V3_ADD_REPLACE replaces a subjectAltName that is already present rather than adding a
  // second one.
  if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE) != 1) {
    return std::unexpected(x509::openssl_failure("Could not add the subjectAltName"));
  }
  return {};
}

// Everything is made in memory first: a generation failure writes nothing.
std::expected<NewSet, std::string> generate_set(std::string_view agent_id, std::string_view host_name) {
  // Both keys are P-256. The CA is self-issued, with ca_name as both subject and issuer, signs
  // itself, and is valid from kValidFrom to kValidUntil.
  auto ca_key = x509::generate_p256_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca_name = x509::common_name(fmt::format("{}{}", kCaCommonNamePrefix, agent_id));
  if (!ca_name) return std::unexpected(ca_name.error());
  auto ca = x509::new_certificate({ca_name->get(), ca_name->get(), ca_key->get(), kValidFrom, kValidUntil});
  if (!ca) return std::unexpected(ca.error());
  // basicConstraints critical and key identifiers so strict verifiers accept
  // the chain as well as lenient ones.
  if (auto r = x509::add_extension(ca->get(), nullptr, NID_basic_constraints, "critical,CA:TRUE"); !r)
    return std::unexpected(r.error());
  if (auto r = x509::add_extension(ca->get(), nullptr, NID_key_usage, "critical,digitalSignature,keyCertSign"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = x509::add_key_identifiers(ca->get(), nullptr); !r) return std::unexpected(r.error());
  if (auto r = x509::sign_certificate(ca->get(), ca_key->get()); !r) return std::unexpected(r.error());

  auto server_key = x509::generate_p256_key();
  if (!server_key) return std::unexpected(server_key.error());
  // The server certificate is named after host_name, carries the CA's subject as its issuer and is
  // signed with the CA key.
  auto server_name = x509::common_name(host_name);
  if (!server_name) return std::unexpected(server_name.error());
  auto server = x509::new_certificate(
      {server_name->get(), X509_get_subject_name(ca->get()), server_key->get(), kValidFrom, kValidUntil});
  if (!server) return std::unexpected(server.error());
  if (auto names = add_server_names(server->get(), host_name); !names) return std::unexpected(names.error());
  if (auto r = x509::add_extension(server->get(), nullptr, NID_ext_key_usage, "serverAuth"); !r)
    return std::unexpected(r.error());
  if (auto r = x509::add_key_identifiers(server->get(), ca->get()); !r) return std::unexpected(r.error());
  if (auto r = x509::sign_certificate(server->get(), ca_key->get()); !r) return std::unexpected(r.error());

  // All four encodings are made before any of them is checked; the first failure, in this fixed
  // order, is the one returned.
  auto ca_key_pem = x509::private_key_pem(ca_key->get());
  auto server_key_pem = x509::private_key_pem(server_key->get());
  auto ca_pem = x509::certificate_pem(ca->get());
  auto server_pem = x509::certificate_pem(server->get());
  for (auto* part : {&ca_key_pem, &server_key_pem, &ca_pem, &server_pem}) {
    if (!*part) return std::unexpected(part->error());
  }
  return NewSet{std::move(*ca_key_pem), std::move(*server_key_pem), std::move(*ca_pem), std::move(*server_pem)};
}

// O_EXCL and O_NOFOLLOW refuse an existing file or a link at the path, so only a file this call
// has just made is ever written. When before_write is set, it runs after creation and before any
// byte is written; a nonzero value it returns is reported as that write errno.
AgentResult<void> write_new_file(const fs::path& path, std::string_view content, mode_t mode,
                                 const TlsMaterialOptions& options) {
  // Keys are private from their first byte: the mode is given at creation,
  // never tightened afterwards.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(io_error(errno, "create", path));
  if (options.before_write) {
    if (const int injected = options.before_write(path); injected != 0) {
      return fail(io_error(injected, "write", path));
    }
  }
  if (auto written = base::write_all(fd.get(), content); !written)
    return fail(io_error(written.error(), "write", path));
  // The contents are flushed before close so that they are on disk before the folder is renamed
  // into place.
  if (::fsync(fd.get()) != 0) return fail(io_error(errno, "flush", path));
  if (auto closed = fd.close(); !closed) return fail(io_error(closed.error(), "close", path));
  return {};
}

// The stamp is sixteen characters in %Y%m%dT%H%M%SZ form, well inside the 32-byte buffer, and is
// taken in UTC from the given clock.
std::string replaced_name(const base::WallClock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("{}{}", kReplacedPrefix, stamp.data());
}

// Keeps a replaced set under a dated name; a second replacement in the same
// second gets a numbered one.
AgentResult<fs::path> keep_replaced(const fs::path& from, const fs::path& data_directory,
                                    const base::WallClock& clock) {
  const std::string name = replaced_name(clock);
  for (int attempt = 1; attempt <= kReplacedNameAttempts; ++attempt) {
    // The first attempt takes the bare name, and attempts 2 to 100 append .2 through .100. Only
    // EEXIST moves on to the next name; any other rename error ends the search.
    const fs::path target = data_directory / (attempt == 1 ? name : fmt::format("{}.{}", name, attempt));
    auto moved = base::rename_no_replace(from, target);
    if (moved) return target;
    if (moved.error() != EEXIST) return fail(io_error(moved.error(), "keep the replaced certificates as", target));
  }
  return fail(io_error(EEXIST, "find a free name for the replaced certificates in", data_directory));
}

AgentResult<void> create_set(const fs::path& data_directory, const Paths& live, std::string_view agent_id,
                             std::string_view host_name, const TlsMaterialOptions& options, NewSet& out) {
  // Generation happens in full before anything is written to disk.
  auto generated = generate_set(agent_id, host_name);
  if (!generated) return fail(generation_error(generated.error()));

  // The staging folder is made inside the data directory, so the renames below stay within one
  // file system.
  auto staging = base::TempDir::create(kStagingPrefix, data_directory);
  if (!staging) return fail(AgentError::other(staging.error()));
  const Paths staged = paths_in(staging->path());
  // Both keys are created as 0600 and both certificates as 0644.
  if (auto w = write_new_file(staged.ca_key, generated->ca_key_pem, 0600, options); !w) return w;
  if (auto w = write_new_file(staged.server_key, generated->server_key_pem, 0600, options); !w) return w;
  if (auto w = write_new_file(staged.ca_certificate, generated->ca_certificate_pem, 0644, options); !w) return w;
  if (auto w = write_new_file(staged.server_certificate, generated->server_certificate_pem, 0644, options); !w) {
    return w;
  }
  // Syncing the staging folder makes its four entries durable before the folder is published.
  if (auto synced = base::fsync_directory(staging->path()); !synced) return fail(AgentError::other(synced.error()));

  // options.clock, when it is set, takes the place of the system clock for the dated name given to
  // a replaced set.
  const base::WallClock& clock = options.clock ? *options.clock : base::system_wall_clock();
  struct stat info {};
  // lstat is used, so a link at the live name counts as present and takes part in the exchange
  // rather than being followed.
  if (::lstat(live.folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(io_error(errno, "read the information of", live.folder));
    if (auto moved = base::rename_no_replace(staging->path(), live.folder); !moved) {
      return fail(io_error(moved.error(), "move the new certificates to", live.folder));
    }
    staging->release();
  } else if (auto exchanged = base::rename_exchange(staging->path(), live.folder)) {
    // The staging name now holds the previous set: keep it, never delete it.
    const fs::path previous = staging->path();
    staging->release();
    (void)keep_replaced(previous, data_directory, clock);
  } else if (exchanged.error() == EINVAL) {
    // No exchange on this file system: move the old set aside first. A crash
    // between the two renames leaves no folder, so the next start makes a
    // new set again, never a mixed one.
    if (auto kept = keep_replaced(live.folder, data_directory, clock); !kept) return fail(kept.error());
    if (auto moved = base::rename_no_replace(staging->path(), live.folder); !moved) {
      return fail(io_error(moved.error(), "move the new certificates to", live.folder));
    }
    staging->release();
  } else {
    return fail(io_error(exchanged.error(), "swap in the new certificates at", live.folder));
  }
  // Syncing the data directory makes the renames durable before the new set is returned.
  if (auto synced = base::fsync_directory(data_directory); !synced) return fail(AgentError::other(synced.error()));
  out = std::move(*generated);
  return {};
}

AgentError mixed_set(const fs::path& folder, std::string detail) {
  return AgentError::other(fmt::format(
      "The agent certificates in {} do not form one set: {} Move the folder aside to have a new set made; every "
      "console and peer agent must then pair again.",
      folder.string(), detail));
}

// The CA key is read here because TlsMaterial never holds it. Read errors stay Io errors. Every
// file must parse, and then the checks run in order: the CA key matches ca.pem, ca.pem is
// self-issued, the server key matches server.pem, and server.pem was issued by ca.pem. Each parse
// or match failure is reported as a mixed set.
AgentResult<void> check_set(const Paths& paths, const std::string& ca_pem, const std::string& server_pem,
                            const std::string& server_key_pem) {
  auto ca_key_text = read_regular_file(paths.ca_key);
  if (!ca_key_text) return fail(ca_key_text.error());
  auto unreadable = [&](const fs::path& path, const std::string& why) {
    return fail(mixed_set(paths.folder, fmt::format("{} cannot be read ({})", path.filename().string(), why)));
  };
  auto ca = x509::parse_certificate_pem(ca_pem);
  if (!ca) return unreadable(paths.ca_certificate, ca.error());
  auto ca_key = x509::parse_private_key_pem(*ca_key_text);
  if (!ca_key) return unreadable(paths.ca_key, ca_key.error());
  auto server = x509::parse_certificate_pem(server_pem);
  if (!server) return unreadable(paths.server_certificate, server.error());
  auto server_key = x509::parse_private_key_pem(server_key_pem);
  if (!server_key) return unreadable(paths.server_key, server_key.error());

  if (!x509::key_matches(ca->get(), ca_key->get())) {
    return fail(mixed_set(paths.folder, "ca-key.pem is not the key of ca.pem."));
  }
  if (!x509::issued_by(ca->get(), ca->get())) {
    return fail(mixed_set(paths.folder, "ca.pem is not a self-signed CA certificate."));
  }
  if (!x509::key_matches(server->get(), server_key->get())) {
    return fail(mixed_set(paths.folder, "server-key.pem is not the key of server.pem."));
  }
  if (!x509::issued_by(server->get(), ca->get())) {
    return fail(mixed_set(paths.folder, "server.pem was not issued by ca.pem."));
  }
  return {};
}

}  // namespace

AgentResult<std::shared_ptr<const TlsMaterial>> load_or_create_tls_material(const fs::path& data_directory,
                                                                            std::string_view agent_id,
                                                                            std::string_view host_name,
                                                                            const TlsMaterialOptions& options) {
  if (auto made = ensure_data_directory(data_directory); !made) return fail(made.error());
  // The lock lives in its own file beside the folder, so renaming the folder does not touch it. It
  // is held through guard until this function returns.
  auto lock = from_catalog(catalog::open_writer_lock(data_directory / kCertificatesLockFile, 0600));
  if (!lock) return fail(std::move(lock.error()).wrap("open the certificates lock"));
  auto guard = from_catalog(catalog::lock_writer(*lock));
  if (!guard) return fail(std::move(guard.error()).wrap("lock the certificates"));

  const Paths live = paths_in(data_directory / kCertificatesFolder);
  // The loop stops at the first absent file. A stat error on any file ends the load instead of
  // counting as absence.
  bool all_present = true;
  for (const fs::path* path : {&live.ca_certificate, &live.ca_key, &live.server_certificate, &live.server_key}) {
    auto present = is_present(*path);
    if (!present) return fail(present.error());
    if (!*present) {
      all_present = false;
      break;
    }
  }

  auto material = std::make_shared<TlsMaterial>();
  // Only the CA key's path is kept; sign_console_csr reads the key from it each time it signs.
  material->ca_key_path = live.ca_key;
  // When all four files are present, they are read, checked as one set and returned as they are;
  // nothing is regenerated.
  if (all_present) {
    auto ca_pem = read_regular_file(live.ca_certificate);
    if (!ca_pem) return fail(ca_pem.error());
    auto server_pem = read_regular_file(live.server_certificate);
    if (!server_pem) return fail(server_pem.error());
    auto server_key_pem = read_regular_file(live.server_key);
    if (!server_key_pem) return fail(server_key_pem.error());
    if (auto checked = check_set(live, *ca_pem, *server_pem, *server_key_pem); !checked) return fail(checked.error());
    material->ca_certificate_pem = std::move(*ca_pem);
    material->server_certificate_pem = std::move(*server_pem);
    material->server_key_pem = std::move(*server_key_pem);
    return material;
  }

  // If any file is absent, a whole new set replaces the folder, even when the other three files
  // are still there.
  NewSet created;
  if (auto made = create_set(data_directory, live, agent_id, host_name, options, created); !made) {
    return fail(made.error());
  }
  material->ca_certificate_pem = std::move(created.ca_certificate_pem);
  material->server_certificate_pem = std::move(created.server_certificate_pem);
  material->server_key_pem = std::move(created.server_key_pem);
  return material;
}

// Gives the fingerprint of the server certificate, taken from its PEM, as hex text. A PEM that
// cannot be read fails with an Other error.
AgentResult<std::string> server_certificate_fingerprint(std::string_view server_certificate_pem) {
  auto fingerprint = protocol::certificate_fingerprint_from_pem(server_certificate_pem);
  if (!fingerprint) {
    return fail(AgentError::other(fingerprint.error()).wrap("the persisted server certificate is not valid PEM"));
  }
  return protocol::fingerprint_hex(*fingerprint);
}

}  // namespace morvane::agent
