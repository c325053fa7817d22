/*
 * Tests save_comparison and lookup_content_and_asset against a real catalogue seeded in SetUp with
 * files, content, assets, representations and two saved searches. A save writes a comparison
 * session under a saved search id: group and member rows, rule decisions in selection_decision
 * under the context "comparison:<id>", and candidate asset_relation rows between assets. The
 * helpers session() and relations() dump those rows through the sqlite3 shell in a fixed order, so
 * each check compares a whole text snapshot. The tests trace how saving again replaces groups,
 * members and rule decisions while keeping the user's decisions and settled relations, and how a
 * failed save is rolled back whole.
 */
#include "morvane/desktop/library/comparison_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_fixture.h"

namespace morvane::desktop {
namespace {

using catalog::DupGroup;
using catalog::DupMember;
using catalog::DupResult;
using catalog::MatchKind;
using testing::LibraryTest;
using testing::sqlite3_shell;

// Sets only id, percent, match kind and the reference flag; all other member fields keep their
// defaults.
DupMember member(std::int64_t id, double percent, MatchKind kind, bool best = false) {
  DupMember m;
  m.id = id;
  m.percent = percent;
  m.match_kind = kind;
  m.is_best = best;
  return m;
}

// The group id is what session() prints as the ordinal, so group(5, ...) shows as "group|5|...".
DupGroup group(std::uint64_t id, MatchKind kind, double min_percent, std::vector<DupMember> members) {
  DupGroup g;
  g.id = id;
  g.kind = kind;
  g.min_percent = min_percent;
  g.members = std::move(members);
  return g;
}

// Files 1..7 and what the catalogue knows of them:
//   1: content 1, asset 9        2: content 2, asset 4     3: content 3, asset 9
//   4: content 4, asset 5        5: no content             6: content 6, no asset
//   7: content 7, assets 8 (representation 30) and 7 (representation 31)
// File 99 is not catalogued. Saved searches 42 and 43 exist.
class ComparisonSessionTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    path_ = dir() / "catalog.sqlite";
    auto db = catalog::open_catalog(path_);
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    // Representations 30 (asset 8) and 31 (asset 7) both point at content 7, so file 7 resolves to
    // asset 8 through the lower id 30; file 5 has NULL content and file 6's content has no
    // representation.
    auto done = db_.execute(
        "INSERT INTO sources(id,path,label,added_at) VALUES(1,'/photos','Photos',1);"
        "INSERT INTO content(id,exact_digest,size_bytes,created_at) VALUES"
        "(1,x'01',1,1),(2,x'02',1,1),(3,x'03',1,1),(4,x'04',1,1),(6,x'06',1,1),(7,x'07',1,1);"
        "INSERT INTO media_asset(id,uuid,media_type,created_at,updated_at) VALUES"
        "(4,'a4','photo',1,1),(5,'a5','photo',1,1),(7,'a7','photo',1,1),(8,'a8','photo',1,1),(9,'a9','photo',1,1);"
        "INSERT INTO media_representation(id,asset_id,content_id,created_at) VALUES"
        "(11,9,1,1),(12,4,2,1),(13,9,3,1),(14,5,4,1),(31,7,7,1),(30,8,7,1);"
        "INSERT INTO files(id,uuid,source_id,rel_path,name,ext,kind,size,mtime_ms,scanned_at,content_id) VALUES"
        "(1,'u1',1,'1.jpg','1.jpg','jpg','photo',1,1,1,1),(2,'u2',1,'2.jpg','2.jpg','jpg','photo',1,1,1,2),"
        "(3,'u3',1,'3.jpg','3.jpg','jpg','photo',1,1,1,3),(4,'u4',1,'4.jpg','4.jpg','jpg','photo',1,1,1,4),"
        "(5,'u5',1,'5.jpg','5.jpg','jpg','photo',1,1,1,NULL),(6,'u6',1,'6.jpg','6.jpg','jpg','photo',1,1,1,6),"
        "(7,'u7',1,'7.jpg','7.jpg','jpg','photo',1,1,1,7);"
        "INSERT INTO saved_duplicate_searches(id,name,created_at,groups,duplicate_files,threshold,result_json) VALUES"
        "(42,'one',1,0,0,0,'{}'),(43,'two',1,0,0,0,'{}');");
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // The session's rows as the sqlite3 shell prints them.
  std::string session(std::int64_t id) {
    const std::string s = std::to_string(id);
    return sqlite3_shell(
        path_,
        "SELECT 'group', ordinal, kind, min_percent, quote(rule_set) FROM comparison_group WHERE session_id = " + s +
            " ORDER BY id;"
            "SELECT 'member', g.ordinal, file_id, quote(content_id), quote(asset_id), percent, match_kind, "
            "is_reference, selected_for_action FROM comparison_member m JOIN comparison_group g ON g.id = m.group_id "
            "WHERE g.session_id = " + s + " ORDER BY g.id, file_id;"
            "SELECT 'decision', asset_id, quote(representation_id), decision, source, rule_version FROM "
            "selection_decision WHERE context = 'comparison:" + s + "' ORDER BY id;");
  }
  // The last column prints 1 only if a save moved updated_at past 1, which the test sets it back
  // to before saving again.
  std::string relations() {
    return sqlite3_shell(path_,
                         "SELECT asset_a, asset_b, kind, state, confidence, evidence, source, created_at, updated_at > 1 "
                         "FROM asset_relation ORDER BY asset_a, asset_b");
  }
  // A failed ASSERT here returns only from this helper, not from the calling test.
  void save(std::int64_t id, const DupResult& result) {
    auto done = save_comparison(db_, id, result);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::filesystem::path path_;
  catalog::Database db_;
};

TEST_F(ComparisonSessionTest, LookupContentAndAsset) {
  struct Case {
    std::int64_t file;
    std::optional<std::int64_t> content, asset;
  } const cases[] = {
      {1, 1, 9}, {2, 2, 4}, {5, std::nullopt, std::nullopt}, {6, 6, std::nullopt},
      {7, 7, 8},  // the representation with the lowest id decides
      {99, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the file in any failure message from this loop.
    SCOPED_TRACE(c.file);
    auto found = lookup_content_and_asset(db_, c.file);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->first, c.content);
    EXPECT_EQ(found->second, c.asset);
  }
}

TEST_F(ComparisonSessionTest, SaveWritesGroupsMembersDecisionsAndRelations) {
  DupResult first;
  first.groups = {
      // Reference file 1 (asset 9): file 2 is a similar copy of another asset,
      // file 3 a similar copy within the reference's own asset, file 4 an
      // exact copy; file 5 has no content and occurs twice (the last row wins).
      group(0, MatchKind::similar, 87.5,
            {member(1, 100, MatchKind::exact, true), member(2, 87.5, MatchKind::similar),
             member(3, 95, MatchKind::similar), member(4, 100, MatchKind::exact), member(5, 70, MatchKind::similar),
             member(5, 80, MatchKind::similar)}),
      // A reference copy without an asset: members only.
      group(1, MatchKind::similar, 60, {member(6, 100, MatchKind::exact, true), member(7, 60, MatchKind::similar)}),
  };
  // Selected copies 2 and 4 show as selected_for_action 1; 99 is not a member and leaves no row,
  // and the reference stays 0.
  first.selected_ids = {2, 4, 99};
  save(42, first);
  // Only reference file 1 yields a decision, for its asset 9 and representation 11; reference file
  // 6 has no asset, so group 1 gets none.
  EXPECT_EQ(session(42),
            "group|0|similar|87.5|NULL\n"
            "group|1|similar|60.0|NULL\n"
            "member|0|1|1|9|100.0|exact|1|0\n"
            "member|0|2|2|4|87.5|similar|0|1\n"
            "member|0|3|3|9|95.0|similar|0|0\n"
            "member|0|4|4|5|100.0|exact|0|1\n"
            "member|0|5|NULL|NULL|80.0|similar|0|0\n"
            "member|1|6|6|NULL|100.0|exact|1|0\n"
            "member|1|7|7|8|60.0|similar|0|0\n"
            "decision|9|11|preferred|rule|builtin\n");
  // Only file 2 yields a relation: file 3 shares asset 9, file 4 is an exact copy, and group 1's
  // reference has no asset. Its 87.5 percent becomes confidence 0.875, with the lower asset id 4
  // first.
  EXPECT_EQ(sqlite3_shell(path_, "SELECT asset_a, asset_b, kind, state, confidence, evidence, source FROM asset_relation"),
            "4|9|candidate_duplicate|candidate|0.875|saved comparison 42|auto\n");

  // A second session with a rule set and a reference that is not first.
  DupResult other;
  // The rule set shows in the group rows and as the decisions' rule_version; without one the
  // decisions read "builtin".
  other.rule_set = "rules";
  other.groups = {group(5, MatchKind::similar, 50,
                        {member(7, 50, MatchKind::similar), member(2, 100, MatchKind::exact, true)})};
  // Reference file 2 is listed second yet gets is_reference 1 and the decision for asset 4 with
  // representation 12; file 7 (asset 8, 50 percent) adds relation 4|8 at 0.5.
  save(43, other);
  EXPECT_EQ(session(43),
            "group|5|similar|50.0|'rules'\n"
            "member|5|2|2|4|100.0|exact|1|0\n"
            "member|5|7|7|8|50.0|similar|0|0\n"
            "decision|4|12|preferred|rule|rules\n");

  // The user's own decision in the session, and a relation the user settled.
  ASSERT_TRUE(db_.execute(
      "INSERT INTO selection_decision(context,asset_id,decision,source,created_at) VALUES('comparison:42',4,'keep',"
      "'user',1);"
      "UPDATE asset_relation SET created_at = 1, updated_at = 1;"
      "UPDATE asset_relation SET state = 'confirmed' WHERE asset_a = 4 AND asset_b = 8;"));

  // Saved again with other percentages: groups, members and rule decisions are
  // replaced, a candidate relation takes the new confidence, a settled one
  // keeps every column, the user's decision stays.
  DupResult again;
  again.rule_set = "rules";
  again.groups = {group(0, MatchKind::similar, 60,
                        {member(1, 100, MatchKind::exact, true), member(2, 60, MatchKind::similar)}),
                  group(1, MatchKind::similar, 40,
                        {member(2, 100, MatchKind::exact, true), member(7, 40, MatchKind::similar)})};
  // File 2 at 60 percent moves relation 4|9 to 0.6 with evidence 42 and a newer updated_at; file 7
  // at 40 would give 0.4, but 4|8 is confirmed and keeps 0.5, evidence 43 and updated_at 1. No ids
  // are selected, so every member prints 0.
  save(42, again);
  EXPECT_EQ(session(42),
            "group|0|similar|60.0|'rules'\n"
            "group|1|similar|40.0|'rules'\n"
            "member|0|1|1|9|100.0|exact|1|0\n"
            "member|0|2|2|4|60.0|similar|0|0\n"
            "member|1|2|2|4|100.0|exact|1|0\n"
            "member|1|7|7|8|40.0|similar|0|0\n"
            "decision|4|NULL|keep|user|\n"
            "decision|9|11|preferred|rule|rules\n"
            "decision|4|12|preferred|rule|rules\n");
  EXPECT_EQ(relations(),
            "4|8|candidate_duplicate|confirmed|0.5|saved comparison 43|auto|1|0\n"
            "4|9|candidate_duplicate|candidate|0.6|saved comparison 42|auto|1|1\n");

  // An empty result clears the session but the user's decision; other
  // sessions and relations stay.
  const std::string kept = session(43);
  save(42, DupResult{});
  EXPECT_EQ(session(42), "decision|4|NULL|keep|user|\n");
  EXPECT_EQ(session(43), kept);
  // Both relations remain: an empty save removes none.
  EXPECT_EQ(sqlite3_shell(path_, "SELECT count(*) FROM asset_relation"), "2\n");
}

TEST_F(ComparisonSessionTest, AFailedSaveLeavesThePreviousSessionWhole) {
  DupResult first;
  first.groups = {group(0, MatchKind::similar, 90,
                        {member(1, 100, MatchKind::exact, true), member(2, 90, MatchKind::similar)}),
                  group(1, MatchKind::exact, 100,
                        {member(3, 100, MatchKind::exact, true), member(4, 100, MatchKind::exact)})};
  first.selected_ids = {2, 4};
  save(42, first);
  const std::string before = session(42);
  const std::string relations_before = relations();
  // The snapshot must hold group 1's file 4, so losing those rows would change it.
  ASSERT_NE(before.find("member|1|4|"), std::string::npos) << before;

  // Refuse the second group row of any save.
  ASSERT_TRUE(db_.execute(
      "CREATE TRIGGER one_group_only BEFORE INSERT ON comparison_group WHEN "
      "(SELECT count(*) FROM comparison_group WHERE session_id = new.session_id) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'second group refused'); END"));
  DupResult next;
  next.rule_set = "rules";
  next.groups = {group(0, MatchKind::similar, 50,
                       {member(1, 100, MatchKind::exact, true), member(2, 50, MatchKind::similar)}),
                 group(1, MatchKind::similar, 50,
                       {member(6, 100, MatchKind::exact, true), member(7, 50, MatchKind::similar)})};
  auto failed = save_comparison(db_, 42, next);
  ASSERT_FALSE(failed);
  // The RAISE message comes back with the "database error: " prefix.
  EXPECT_EQ(failed.error().to_string(), "database error: second group refused");
  // The save must end its transaction on failure rather than leave one open on db_.
  EXPECT_FALSE(db_.in_transaction());
  // Both snapshots match: the rows the failed save wrote or removed were all undone.
  EXPECT_EQ(session(42), before);
  EXPECT_EQ(relations(), relations_before);
}

}  // namespace
}  // namespace morvane::desktop
