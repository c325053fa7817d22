// The moved-file matcher: directory renames, object identities, then equal
// content. Works in memory; the only I/O is hashing new paths whose size
// some candidate with a current digest has.
#include "morvane/catalog/listing/moved_file_matching.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "morvane/catalog/volumes/object_identity.h"

namespace morvane::catalog {

// A stored identity counts only when both the object id and the guard are present and were
// recorded at the candidate's current size and modification time; otherwise the file may have
// changed since, and `by_identity` skips it.
bool MoveCandidate::has_usable_identity() const {
  return object_id.has_value() && guard.has_value() && identity_size == size && identity_mtime_ms == mtime_ms;
}

// Returns the text before the last slash, or an empty view for a root-level path: "a/b/c.jpg"
// gives "a/b" and "c.jpg" gives "". The view points into `rel_path`, so that string must outlive
// it.
std::string_view parent_rel_dir(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel_path.substr(0, slash);
}

namespace {

// Holds references to the three input lists, so they must outlive the matcher. `cand_used` and
// `new_used` line up index for index with `cands` and `news`, and they carry claims from one step
// to the next.
struct Matcher {
  const std::vector<ListedFile>& news;
  const std::vector<MoveCandidate>& cands;
  const std::vector<MoveCandidate>& others;
  std::vector<bool> cand_used;
  std::vector<bool> new_used;
  RelocationOutcome out;

  // Every within-folder pairing goes through here, so no candidate or new file is claimed twice;
  // callers check both flags or group only unused entries before calling.
  void pair(std::size_t c, std::size_t n, MoveReason reason) {
    cand_used[c] = true;
    new_used[n] = true;
    out.within.push_back({c, n, reason});
  }

  // Each new path is mapped back through its nearest renamed ancestor. With moves {"B" -> "A"},
  // the path "B/x/p.jpg" tries "B/x" (absent), then "B", giving old path "A" + "/x/p.jpg" =
  // "A/x/p.jpg". A candidate at that path with equal size and mtime joins the group of "B".
  void by_directory(const DirectoryMoves& moves) {
    if (moves.empty()) return;
    std::unordered_map<std::string_view, std::size_t> by_path;
    // `emplace` keeps the first candidate when two share a path; the keys view into `cands`.
    for (std::size_t c = 0; c < cands.size(); ++c) by_path.emplace(cands[c].rel_path, c);
    // Groups in the order their first pair was found.
    struct Group {
      std::string old_dir;
      std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (candidate, new)
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t n = 0; n < news.size(); ++n) {
      const std::string& path = news[n].rel_path;
      std::string_view anc = parent_rel_dir(path);
      while (!anc.empty()) {
        auto moved = moves.find(std::string(anc));
        if (moved != moves.end()) {
          std::string old_path = moved->second + path.substr(anc.size());
          auto c = by_path.find(old_path);
          if (c != by_path.end() && cands[c->second].size == news[n].size &&
              cands[c->second].mtime_ms == news[n].mtime_ms) {
            auto [it, fresh] = group_of.emplace(std::string(anc), groups.size());
            if (fresh) groups.push_back({moved->second, {}});
            groups[it->second].pairs.emplace_back(c->second, n);
          }
          // Breaks even when no candidate matched, so a farther renamed ancestor never gets a
          // second try.
          break;  // the nearest renamed ancestor decides
        }
        anc = parent_rel_dir(anc);
      }
    }
    for (const auto& g : groups) {
      std::size_t h = 0;
      // `h` counts every candidate sitting directly in the old directory, not in its subfolders.
      for (const auto& c : cands) h += parent_rel_dir(c.rel_path) == g.old_dir ? 1 : 0;
      std::size_t direct = 0;
      for (const auto& [c, n] : g.pairs) direct += parent_rel_dir(cands[c].rel_path) == g.old_dir ? 1 : 0;
      // A group is accepted only if at least 90% of the old directory's direct children matched.
      // With h = 10, direct = 8 gives 80 < 90 and the group is skipped, while direct = 9 is
      // accepted. h = 0 (only deeper files) is always accepted.
      if (h != 0 && 10 * direct < 9 * h) continue;
      for (const auto& [c, n] : g.pairs) {
        // Two groups can map different new paths onto the same old path; the group found first
        // keeps the candidate.
        if (!cand_used[c] && !new_used[n]) pair(c, n, MoveReason::Directory);
      }
    }
  }

  // Pairs by (object id, guard), but only when exactly one unused candidate and exactly one unused
  // new file share the key; any tie on either side leaves all of them for the content step. New
  // files need no size or mtime check here.
  void by_identity() {
    using Key = std::pair<Blob, Blob>;
    std::map<Key, std::vector<std::size_t>> cand_groups;
    std::map<Key, std::vector<std::size_t>> new_groups;
    for (std::size_t c = 0; c < cands.size(); ++c) {
      if (cand_used[c] || !cands[c].has_usable_identity()) continue;
      cand_groups[{*cands[c].object_id, *cands[c].guard}].push_back(c);
    }
    for (std::size_t n = 0; n < news.size(); ++n) {
      if (new_used[n] || !news[n].object_id || !news[n].guard) continue;
      new_groups[{*news[n].object_id, *news[n].guard}].push_back(n);
    }
    // Pairs in new-path order, so the result does not depend on map order.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const auto& [key, cs] : cand_groups) {
      auto ns = new_groups.find(key);
      if (ns == new_groups.end() || cs.size() != 1 || ns->second.size() != 1) continue;
      found.emplace_back(ns->second.front(), cs.front());
    }
    // Sorts by (new index, candidate index) before pairing, so claims follow new-file order.
    std::sort(found.begin(), found.end());
    for (const auto& [n, c] : found) pair(c, n, MoveReason::ObjectId);
  }

  // Groups candidates of this folder (`mine`) and of other folders (`theirs`) by size and digest.
  // Only new files of a size some digest has are hashed, and after hashing each joins its group as
  // `fresh`.
  void by_content(MatchProgress& progress, const std::atomic<bool>& cancel) {
    using Key = std::pair<std::int64_t, ContentDigest>;
    struct Group {
      std::vector<std::size_t> mine, theirs, fresh;
    };
    std::map<Key, Group> groups;
    std::set<std::int64_t> sizes;
    for (std::size_t c = 0; c < cands.size(); ++c) {
      if (cand_used[c] || !cands[c].digest) continue;
      sizes.insert(cands[c].size);
      groups[{cands[c].size, *cands[c].digest}].mine.push_back(c);
    }
    for (std::size_t c = 0; c < others.size(); ++c) {
      if (!others[c].digest) continue;
      sizes.insert(others[c].size);
      groups[{others[c].size, *others[c].digest}].theirs.push_back(c);
    }
    // With no digest anywhere, the step returns without reading a file.
    if (sizes.empty()) return;
    for (std::size_t n = 0; n < news.size(); ++n) {
      // Digests already stored in `out.digests` stay in the outcome.
      if (cancel.load()) return;  // no match of this step is given
      const ListedFile& file = news[n];
      if (new_used[n] || file.cloud_only || !sizes.contains(file.size)) continue;
      // Counts every file whose hashing was attempted, including reads that later fail or are
      // rejected.
      ++out.read_to_match;
      ++progress.counter;
      if (progress.stage) progress.stage("matching", progress.counter, std::nullopt);
      HookContext hook{&progress, &cancel};
      // A hasher set on `progress` replaces the built-in BLAKE3 read; only the built-in read
      // passes `pause_hook`.
      auto hashed = progress.hasher ? progress.hasher(file.path) : hash_file_blake3(file.path, pause_hook, &hook);
      if (!hashed) continue;
      // Bytes read while the file changed prove nothing.
      auto after = read_file_metadata(file.path, false);
      // The file must still be regular, with the listed size and mtime, and the hasher must have
      // read exactly that many bytes.
      if (!after || !after->is_regular() || static_cast<std::int64_t>(after->size) != file.size ||
          after->mtime_ms != file.mtime_ms || hashed->size != static_cast<std::uint64_t>(file.size)) {
        continue;
      }
      out.digests[n] = hashed->digest;
      auto g = groups.find({file.size, hashed->digest});
      if (g != groups.end()) g->second.fresh.push_back(n);
    }
    std::vector<std::pair<std::size_t, std::pair<std::size_t, bool>>> found;  // new -> (candidate, within)
    for (const auto& [key, g] : groups) {
      // A digest shared by two new files matches none of them. One own candidate wins over any
      // other-folder candidates; an other-folder match needs no own candidate and exactly one
      // foreign one.
      if (g.fresh.size() != 1) continue;
      if (g.mine.size() == 1) found.push_back({g.fresh.front(), {g.mine.front(), true}});
      else if (g.mine.empty() && g.theirs.size() == 1) found.push_back({g.fresh.front(), {g.theirs.front(), false}});
    }
    std::sort(found.begin(), found.end());
    for (const auto& [n, target] : found) {
      if (target.second) {
        pair(target.first, n, MoveReason::Exact);
      } else {
        // A between-folder match claims only the new file; `others` has no used flags.
        new_used[n] = true;
        out.between.push_back({target.first, n});
      }
    }
  }

  // Carries progress and cancel through the `void*` argument of `pause_hook`; it lives on the
  // stack for one hash call.
  struct HookContext {
    MatchProgress* progress;
    const std::atomic<bool>* cancel;
  };
  // Between blocks: a paused scan stops here until resumed or cancelled.
  static void pause_hook(void* context) {
    auto* hook = static_cast<HookContext*>(context);
    // Without a pause control on `progress`, the hook returns at once.
    if (hook->progress->pause) wait_while_paused(*hook->progress->pause, *hook->cancel);
  }
};

}  // namespace

// Directory renames claim first, then identities, then content; each later step sees only what is
// left. The first two steps run only when identities are available, while content matching always
// runs.
RelocationOutcome match_moved_files(const std::vector<ListedFile>& new_files,
                                    const std::vector<MoveCandidate>& candidates,
                                    const std::vector<MoveCandidate>& other_folder_candidates,
                                    const DirectoryMoves& directory_moves, bool identities_available,
                                    MatchProgress& progress, const std::atomic<bool>& cancel) {
  Matcher m{new_files, candidates, other_folder_candidates, std::vector<bool>(candidates.size(), false),
            std::vector<bool>(new_files.size(), false), {}};
  if (identities_available) m.by_directory(directory_moves);
  if (identities_available) m.by_identity();
  m.by_content(progress, cancel);
  return std::move(m.out);
}

}  // namespace morvane::catalog
