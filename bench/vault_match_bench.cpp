// Vault matching speed: N catalogue contents against M vault items on the
// worker threads the matcher would use. Prints matches per second (catalogue
// contents settled per second) and pairs examined per second.
//
//   bench_vault_match [N] [M]      (defaults 2000 and 5000)
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "morvane/catalog/similarity/vault_match.h"

using namespace morvane::catalog;

namespace {

// A photo with every fingerprint filled. Every tenth content is a noisy copy
// of a vault item so that some pairs pass the prefilter and get scored.
MatchCandidate random_photo(std::mt19937_64& rng, std::int64_t id) {
  MatchCandidate c;
  c.kind = MatchCandidate::Kind::Photo;
  c.id = id;
  c.name = fmt::format("IMG_{:05}.JPG", id);
  c.size_bytes = 1'000'000 + id;
  c.digest.resize(32);
  for (auto& b : c.digest) b = static_cast<std::uint8_t>(rng());
  c.blake3 = blake3_from_stored(c.digest);
  auto bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  c.fingerprints.pdq = bytes(33);
  c.fingerprints.p_hash = bytes(8);
  c.fingerprints.d_hash = bytes(8);
  c.fingerprints.wavelet = bytes(8);
  c.fingerprints.zernike = bytes(20);
  c.fingerprints.dinohash = bytes(32);
  std::normal_distribution<float> normal;
  std::vector<float> d(512);
  float norm = 0;
  for (auto& x : d) {
    x = normal(rng);
    norm += x * x;
  }
  for (auto& x : d) x /= std::sqrt(norm);
  c.fingerprints.sscd = std::move(d);
  c.pdq_prefix = pdq_prefix_of(c.fingerprints.pdq);
  c.width = 4000;
  c.height = 3000;
  return c;
}

MatchCandidate noisy_copy(const MatchCandidate& item, std::mt19937_64& rng, std::int64_t id) {
  MatchCandidate c = random_photo(rng, id);
  c.fingerprints = item.fingerprints;
  for (int k = 0; k < 20; ++k) (*c.fingerprints.pdq)[rng() % 32] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  c.pdq_prefix = pdq_prefix_of(c.fingerprints.pdq);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  std::size_t m = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  std::mt19937_64 rng(42);
  std::vector<MatchCandidate> vault, contents;
  vault.reserve(m);
  contents.reserve(n);
  for (std::size_t i = 0; i < m; ++i) vault.push_back(random_photo(rng, static_cast<std::int64_t>(i)));
  for (std::size_t i = 0; i < n; ++i) {
    auto id = static_cast<std::int64_t>(m + i);
    contents.push_back(m > 0 && i % 10 == 0 ? noisy_copy(vault[rng() % m], rng, id) : random_photo(rng, id));
  }
  auto index = build_vault_digest_index(vault);
  std::atomic<bool> cancel{false};
  std::size_t workers = vault_match_worker_count(std::thread::hardware_concurrency());

  auto start = std::chrono::steady_clock::now();
  auto run = match_vault_contents(contents, vault, index, 90.0, cancel, workers);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t similar = 0;
  for (const auto& r : run.matches) similar += r.has_value();
  fmt::print("vault match: {} contents x {} vault items, {} workers\n", n, m, workers);
  fmt::print("  {:.3f} s, {:.0f} contents matched per second, {:.3g} pairs examined per second\n", secs,
             static_cast<double>(n) / secs, static_cast<double>(n) * static_cast<double>(m) / secs);
  fmt::print("  {} contents found a similar item at 90 or above\n", similar);
  return 0;
}
