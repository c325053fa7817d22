// The local catalogue service's read operations, through the real agent
// program on its socket, over a catalogue the agent scanned itself and that
// was then edited with SQL: capture dates on both sides of a month that
// Berlin's time zone moves, a missing file, a copy of another agent's
// folder, a vault holding one file and a picture like another.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "local_catalog/local_catalog_fixture.h"
#include "morvane/catalog/statistics/issue_counts.h"

namespace morvane::agent {
namespace {

using testing::Json;
using testing::LocalClient;
using testing::ScannedAgent;
namespace v1 = ::morvane::agent::v1;

// 2021-12-31 23:30 UTC is 2022-01-01 00:30 in Berlin.
constexpr std::int64_t kNewYearsEveUtcMs = 1'640'993'400'000;
// A capture time that the date tree and the month filters place in June 2021. Together with p0's
// time it gives the library exactly two dated photos, each in its own month.
constexpr std::int64_t kMidJune2021Ms = 1'623'758'400'000;

// Runs an oracle query on the catalogue and collects its first column as ids, in the query's row
// order. Order matters because callers compare these lists element by element with what the
// service answers. A query that fails to prepare records a test failure and yields an empty list,
// so the caller keeps running.
std::vector<std::int64_t> ids_of(catalog::Database& db, const std::string& sql) {
  std::vector<std::int64_t> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return out;
  (void)catalog::for_each_row(*stmt, [&](const catalog::Statement& row) { out.push_back(row.column_int64(0)); });
  return out;
}

// Reads ids from a service answer in either shape. list_files items are objects carrying "id", and
// list_file_ids answers bare numbers, so each element is taken as whichever it is.
std::vector<std::int64_t> ids_of(const Json& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(item.is_object() ? item["id"].get<std::int64_t>() : item.get<std::int64_t>());
  return out;
}

// One agent is scanned, edited with SQL and started once for the whole suite, and every test reads
// it through its socket. Rows a test adds, such as the integrity rows, stay for the tests that run
// after it.
class LocalCatalogReadsTest : public ::testing::Test {
 protected:
  // Builds the shared catalogue in a fixed order. It scans two folders of four and three pictures,
  // looks up their source and file ids, edits rows with SQL, and only then calls start(). That way
  // the running agent's first answers already see every edit.
  static void SetUpTestSuite() {
    agent_ = new ScannedAgent();
    const auto folders = agent_->scan({{"alpha", 4}, {"beta", 3}});
    // The scan answers one folder uuid per requested folder. The first is taken as alpha's and the
    // second as beta's.
    ASSERT_EQ(folders.size(), 2u);
    alpha_ = folders[0];
    beta_ = folders[1];
    auto db = agent_->catalog();
    using testing::exec;
    using testing::query_int;
    // Source ids are catalogue row ids found by folder uuid. The tests use them to check scopes
    // and to build oracle SQL.
    alpha_id_ = query_int(db, "SELECT id FROM sources WHERE folder_uuid = ?1", alpha_);
    beta_id_ = query_int(db, "SELECT id FROM sources WHERE folder_uuid = ?1", beta_);
    // Finds one of a folder's scanned files by its name. Alpha's four pictures are looked up this
    // way.
    auto file = [&](std::int64_t source, const char* name) {
      return query_int(db, "SELECT id FROM files WHERE source_id = ?1 AND name = ?2", source, std::string(name));
    };
    // Only alpha's files get names here. Beta's three stay as scanned and serve as the plain,
    // undated part of the library.
    p0_ = file(alpha_id_, "p0.jpg");
    p1_ = file(alpha_id_, "p1.jpg");
    p2_ = file(alpha_id_, "p2.jpg");
    p3_ = file(alpha_id_, "p3.jpg");
    // Gives p0 an exif capture time of New Year's Eve in UTC, which is already January 2022 in
    // Berlin. Month filters and the date tree then show whether dates are bucketed in the agent's
    // local time rather than in UTC.
    exec(db, "UPDATE media_metadata SET taken_at = ?1, taken_source = 'exif' WHERE id = "
             "(SELECT metadata_id FROM files WHERE id = ?2)", kNewYearsEveUtcMs, p0_);
    // Gives p1 the June 2021 time, so the library has one dated photo in each of two different
    // years.
    exec(db, "UPDATE media_metadata SET taken_at = ?1, taken_source = 'exif' WHERE id = "
             "(SELECT metadata_id FROM files WHERE id = ?2)", kMidJune2021Ms, p1_);
    // p3's metadata could not be read.
    exec(db, "UPDATE media_metadata SET state = 'error', error = 'bad tag' WHERE id = "
             "(SELECT metadata_id FROM files WHERE id = ?1)", p3_);
    // p2 is gone from its folder.
    std::filesystem::remove(agent_->tmp() / "alpha" / "p2.jpg");
    // The missing mark is set after the file is removed from disk, so the catalogue and the folder
    // agree. p2 then counts among missing files and not among present photos: stats expects 6
    // photos, 3 in alpha and 3 in beta.
    exec(db, "UPDATE files SET missing_at = 1700000000 WHERE id = ?1", p2_);
    // A copy of another agent's folder holding alpha's rows.
    other_owner_ = testing::insert_row(db, "INSERT INTO owners (agent_uuid) VALUES ('other-agent')");
    // Adds the copy's source under the other owner with a Windows-style root. list_files answers
    // this root in fullPath when the request gives no access root.
    copy_id_ = testing::insert_row(
        db, "INSERT INTO sources (owner_id, origin_id, path, label, added_at, kind, folder_uuid) "
            "VALUES (?1, 900, 'D:\\Pictures', 'their pictures', 1, 'local', 'their-folder')", other_owner_);
    // Copies only alpha's present rows, so the copy holds p0, p1 and p3 (photoCount 3). origin_id
    // keeps the alpha file's id. Metadata and content ids are shared with alpha's rows, which is
    // what identical-file grouping relies on. The 'copy-' prefix keeps the copied uuids distinct
    // from alpha's.
    exec(db, "INSERT INTO files (owner_id, origin_id, source_id, rel_path, name, ext, kind, size, mtime_ms, "
             "availability, scanned_at, uuid, metadata_id, content_id) SELECT ?1, id, ?2, rel_path, name, ext, kind, "
             "size, mtime_ms, availability, scanned_at, 'copy-' || uuid, metadata_id, content_id FROM files "
             "WHERE source_id = ?3 AND missing_at IS NULL", other_owner_, copy_id_, alpha_id_);
    // This cursor's warning is what folders answers for the held copy. The own folders have no
    // cursor and answer a null warning.
    exec(db, "INSERT INTO mesh_cursors (owner_id, folder_uuid, version, warning) "
             "VALUES (?1, 'their-folder', 5, 'the owner has not answered for 3 days')", other_owner_);
    // The vault holds p1's bytes and a picture like p3's.
    auto agent_db = catalog::open_database(agent_->data_dir() / "agent.sqlite");
    ASSERT_TRUE(agent_db);
    exec(*agent_db, "INSERT INTO vault_config (id, name, items_location, vault_id, updated_at) "
                    "VALUES (1, 'Home vault', '/srv/vault', 'vault-1', 0)");
    // p1 gets an exact match at 100 percent and p3 a similar one at 93.5; p0 and p2 get none.
    // Items and matches take their digest and size from the file's content row. p1's item is
    // inserted first, which is why get_file expects itemId 1.
    for (auto [file_id, kind, percent] : {std::tuple{p1_, "exact", 100.0}, std::tuple{p3_, "similar", 93.5}}) {
      const auto item = testing::insert_row(
          db, "INSERT INTO vault_item (vault_id, digest, size_bytes, kind, name, item_key, meta_key, uploaded_at, "
              "uploaded_by, meta_json) SELECT 'vault-1', c.exact_digest, c.size_bytes, 'photo', f.name, "
              "'items/' || f.name, 'meta/' || f.name, 1700000000000, 'anna', '{}' FROM files f "
              "JOIN content c ON c.id = f.content_id WHERE f.id = ?1", file_id);
      exec(db, "INSERT INTO vault_match (digest, size_bytes, item_id, kind, percent, computed_at) "
               "SELECT c.exact_digest, c.size_bytes, ?2, ?3, ?4, 0 FROM files f JOIN content c ON c.id = f.content_id "
               "WHERE f.id = ?1", file_id, item, std::string(kind), percent);
    }
    // Started only after every edit, so no answer is ever built from the unedited catalogue.
    ASSERT_TRUE(agent_->start());
  }
  // Stops the shared agent and expects exit code 0, with the agent's errors() attached when it
  // fails.
  static void TearDownTestSuite() {
    if (agent_) {
      EXPECT_EQ(agent_->stop(), 0u) << agent_->errors();
    }
    delete agent_;
    agent_ = nullptr;
  }

  // Own folders are named through the agent's own id. copy() names the other owner's folder the
  // way a library entry would.
  static v1::LocalFolder alpha() { return agent_->own(alpha_); }
  static v1::LocalFolder beta() { return agent_->own(beta_); }
  static v1::LocalFolder copy() { return testing::library_folder("other-agent", "their-folder"); }
  // The usual request scope: both own folders, without the copy.
  static std::vector<v1::LocalFolder> library() { return {alpha(), beta()}; }

  // The answer of a Call that must succeed.
  static Json call(const std::string& op, const std::vector<v1::LocalFolder>& folders, const std::string& params) {
    auto answer = agent_->client().call(op, folders, params);
    EXPECT_TRUE(answer.status.ok()) << op << ": " << answer.status.error_message();
    return answer.status.ok() ? testing::parse(answer.result) : Json();
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so every test in the suite shares
  // one agent process.
  static inline ScannedAgent* agent_ = nullptr;
  static inline std::string alpha_, beta_;
  static inline std::int64_t alpha_id_ = 0, beta_id_ = 0, copy_id_ = 0, other_owner_ = 0;
  static inline std::int64_t p0_ = 0, p1_ = 0, p2_ = 0, p3_ = 0;
};

// Each operation must give the same result text over the unary Call, the streaming Run and
// RunChunked. RunChunked must carry it as exactly one whole-result event. The parameters '' and
// 'null' must be accepted like '{}', and remove_missing with no ids must succeed.
TEST_F(LocalCatalogReadsTest, EveryOperationAnswersTheSameOnAllThreeMethods) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"folders", ""},
      {"list_sources", "{}"},
      {"pipelines", "null"},
      {"stats", ""},
      {"date_tree", "{}"},
      {"get_file", R"({"id":)" + std::to_string(p1_) + "}"},
      {"file_by_uuid", R"({"sourceId":1,"uuid":"none"})"},
      {"files_by_uuid", R"({"files":[]})"},
      {"list_files", R"({"limit":10})"},
      {"list_file_ids", "{}"},
      {"period_counts", "{}"},
      {"integrity", R"({"ownerId":"other-agent","folderId":""})"},
      {"list_missing", R"({"sourceId":null,"offset":0,"limit":10})"},
      {"missing_ids", "{}"},
      {"list_issues", R"({"offset":0,"limit":10})"},
      {"remove_missing", R"({"ids":[]})"},
  };
  // One client is reused for all three methods, so the requests differ only in the method they
  // use.
  LocalClient client = agent_->client();
  for (const auto& [op, params] : cases) {
    SCOPED_TRACE(op);
    const auto called = client.call(op, library(), params);
    ASSERT_TRUE(called.status.ok()) << called.status.error_message();
    const auto run = client.run(testing::make_request(op, library(), params));
    ASSERT_TRUE(run.status.ok()) << run.status.error_message();
    const auto chunked = client.run_chunked(op, library(), params);
    ASSERT_TRUE(chunked.status.ok()) << chunked.status.error_message();
    // result() joins what the stream delivered, so both streaming answers can be compared as text
    // with Call's answer.
    EXPECT_EQ(run.result(), called.result);
    EXPECT_EQ(chunked.result(), called.result);
    EXPECT_EQ(chunked.count(v1::LocalEvent::kWholeResult), 1u);
    // Integers stay integers; nothing is NaN.
    EXPECT_EQ(called.result.find("NaN"), std::string::npos);
    EXPECT_NO_THROW((void)testing::parse(called.result));
  }
}

// folders ignores the request's scope and lists every folder. Own folders come first, then the
// copies held for other owners, each with its source id and the owner's warning.
TEST_F(LocalCatalogReadsTest, FoldersListsOwnFoldersThenHeldCopies) {
  const Json folders = call("folders", {}, "{}");
  ASSERT_EQ(folders.size(), 3u) << folders.dump();
  // Own folders are expected sorted by uuid, so the expectation sorts alpha_ and beta_ instead of
  // relying on scan order.
  std::vector<std::string> own = {alpha_, beta_};
  std::sort(own.begin(), own.end());
  const std::map<std::string, std::int64_t> source_of = {{alpha_, alpha_id_}, {beta_, beta_id_}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(folders[i]["ownerId"], agent_->agent_id());
    EXPECT_EQ(folders[i]["folderId"], own[i]);
    EXPECT_EQ(folders[i]["sourceId"], source_of.at(own[i]));
    EXPECT_EQ(folders[i]["own"], true);
    EXPECT_TRUE(folders[i]["warning"].is_null());
  }
  EXPECT_EQ(folders[2]["ownerId"], "other-agent");
  EXPECT_EQ(folders[2]["folderId"], "their-folder");
  EXPECT_EQ(folders[2]["sourceId"], copy_id_);
  EXPECT_EQ(folders[2]["warning"], "the owner has not answered for 3 days");
  // The same ids on every request.
  EXPECT_EQ(call("folders", library(), "{}"), folders);
}

// stats counts only the folders the request names. Each case's oracle counts present photos in the
// matching sources straight from the catalogue.
TEST_F(LocalCatalogReadsTest, TheRequestsFoldersAreTheScope) {
  auto db = agent_->catalog();
  const auto present = [&](const std::string& where) {
    return testing::query_int(db, "SELECT COUNT(*) FROM files WHERE missing_at IS NULL AND kind = 'photo' AND " + where);
  };
  struct Case {
    std::string name;
    std::vector<v1::LocalFolder> folders;
    std::int64_t sources;
    std::int64_t photos;
  };
  // library_folder("other-agent", alpha_) pairs a known owner with a folder uuid that owner does
  // not hold. It must match nothing, so a folder resolves by owner and uuid together.
  const std::vector<Case> cases = {
      {"no folders: nothing", {}, 0, 0},
      {"one own folder", {alpha()}, 1, present("source_id = " + std::to_string(alpha_id_))},
      {"the library", library(), 2, present("source_id IN (" + std::to_string(alpha_id_) + "," + std::to_string(beta_id_) + ")")},
      {"a folder named twice counts once", {alpha(), alpha()}, 1, present("source_id = " + std::to_string(alpha_id_))},
      {"another agent's copy", {copy()}, 1, present("source_id = " + std::to_string(copy_id_))},
      {"unknown agent and unknown folder are ignored",
       {testing::library_folder("nobody", alpha_), agent_->own("no-such-folder"), testing::library_folder("other-agent", alpha_)},
       0,
       0},
      {"an empty folder entry is ignored", {v1::LocalFolder()}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json stats = call("stats", c.folders, "{}");
    EXPECT_EQ(stats["sources"], c.sources);
    EXPECT_EQ(stats["photos"], c.photos);
    // An empty scope must answer all-zero stats with exactly these keys in this order, and empty
    // arrays from the list operations.
    if (c.sources == 0) {
      EXPECT_EQ(stats.dump(), R"({"sources":0,"photos":0,"videos":0,"missing":0,"totalBytes":0})");
      EXPECT_EQ(call("list_file_ids", c.folders, "{}"), Json::array());
      EXPECT_EQ(call("list_sources", c.folders, "{}"), Json::array());
    }
  }
}

// Names and the access root sent with the request's folder override what the catalogue stores for
// the copy's source. An empty user label answers null.
TEST_F(LocalCatalogReadsTest, TheLibrarysNamesAndAccessRootWin) {
  v1::LocalFolder folder = copy();
  folder.set_label("NAS copy");
  folder.set_role("auxiliary");
  folder.set_logical_name("Trip");
  folder.set_user_label("");
  folder.set_category("holiday");
  folder.set_access_root("smb://nas/their pictures");
  const Json sources = call("list_sources", {folder}, "{}");
  ASSERT_EQ(sources.size(), 1u);
  const Json& s = sources[0];
  EXPECT_EQ(s["id"], copy_id_);
  EXPECT_EQ(s["label"], "NAS copy");
  EXPECT_EQ(s["role"], "auxiliary");
  EXPECT_EQ(s["logicalName"], "Trip");
  EXPECT_TRUE(s["userLabel"].is_null());
  EXPECT_EQ(s["category"], "holiday");
  EXPECT_EQ(s["accessRoot"], "smb://nas/their pictures");
  // Three photos: the copied rows of p0, p1 and p3.
  EXPECT_EQ(s["photoCount"], 3);

  const Json page = call("list_files", {folder}, R"({"sort":"name","limit":10})");
  ASSERT_EQ(page["items"].size(), 3u);
  // Sorted by name, p0 comes first. Its path is the access root joined to the relative path with
  // '/'.
  EXPECT_EQ(page["items"][0]["fullPath"], "smb://nas/their pictures/p0.jpg");
  // Without an access root the agent's own root stays.
  const Json plain = call("list_files", {copy()}, R"({"sort":"name","limit":1})");
  // Without an access root the stored root 'D:\Pictures' is used, joined with a backslash.
  EXPECT_EQ(plain["items"][0]["fullPath"], "D:\\Pictures\\p0.jpg");
}

TEST_F(LocalCatalogReadsTest, FileRecordsCarryVaultMarksAndUnknownIdsAreNamed) {
  const Json backed = call("get_file", library(), R"({"id":)" + std::to_string(p1_) + "}");
  // A file record has 47 keys. list_issues checks the same count for its file records.
  ASSERT_EQ(backed.size(), 47u);
  EXPECT_EQ(backed["id"], p1_);
  // The exact dump fixes the key order and the values; the percent is written as a float (100.0).
  EXPECT_EQ(backed["vault"].dump(),
            R"({"state":"backed_up","percent":100.0,"itemId":1,"itemName":"p1.jpg","itemKey":"items/p1.jpg",)"
            R"("uploadedAt":1700000000000,"uploadedBy":"anna","vault":"Home vault"})");
  const Json similar = call("get_file", library(), R"({"id":)" + std::to_string(p3_) + "}");
  EXPECT_EQ(similar["vault"]["state"], "similar");
  EXPECT_EQ(similar["vault"]["percent"], 93.5);
  const Json none = call("get_file", library(), R"({"id":)" + std::to_string(p0_) + "}");
  EXPECT_TRUE(none["vault"].is_null());
  // For an own folder, fullPath is the file's real path under the scanned folder.
  EXPECT_EQ(none["fullPath"], (agent_->tmp() / "alpha" / "p0.jpg").string());

  struct Case {
    std::string name;
    std::vector<v1::LocalFolder> folders;
    std::int64_t id;
  };
  // Every case must fail the same way, with NOT_FOUND and the id in the message. This includes p1
  // asked for with only beta in scope.
  for (const auto& c : std::vector<Case>{{"unknown id", library(), 999'999},
                                         {"outside the scope", {beta()}, p1_},
                                         {"negative id", library(), -4}}) {
    SCOPED_TRACE(c.name);
    const auto answer = agent_->client().call("get_file", c.folders, R"({"id":)" + std::to_string(c.id) + "}");
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(answer.status.error_message(), "no such file: " + std::to_string(c.id));
  }
}

TEST_F(LocalCatalogReadsTest, UuidLookupsKeepOrderAndAnswerNullForUnknownFiles) {
  auto db = agent_->catalog();
  const auto uuid = [&](std::int64_t id) { return testing::query_text(db, "SELECT uuid FROM files WHERE id = ?1", id); };
  const std::string a = std::to_string(alpha_id_);
  Json files = Json::array();
  // Answers are positional, one entry per requested file. Entry 2 pairs p1's uuid with beta's
  // source id and must find nothing. A repeated request answers the same record again.
  files.push_back({{"sourceId", alpha_id_}, {"uuid", uuid(p3_)}});
  files.push_back({{"sourceId", alpha_id_}, {"uuid", "no-such-uuid"}});
  files.push_back({{"sourceId", beta_id_}, {"uuid", uuid(p1_)}});  // wrong folder
  files.push_back({{"sourceId", alpha_id_}, {"uuid", uuid(p1_)}});
  files.push_back({{"sourceId", alpha_id_}, {"uuid", uuid(p3_)}});  // asked twice
  const Json params = {{"files", files}};
  const Json found = call("files_by_uuid", library(), params.dump());
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0]["id"], p3_);
  EXPECT_TRUE(found[1].is_null());
  EXPECT_TRUE(found[2].is_null());
  EXPECT_EQ(found[3]["id"], p1_);
  EXPECT_EQ(found[3]["vault"]["state"], "backed_up");
  EXPECT_EQ(found[4], found[0]);
  // Out of scope finds nothing.
  EXPECT_EQ(call("files_by_uuid", {beta()}, params.dump()), Json::array({nullptr, nullptr, nullptr, nullptr, nullptr}));

  EXPECT_EQ(call("file_by_uuid", library(), R"({"sourceId":)" + a + R"(,"uuid":")" + uuid(p1_) + R"("})")["id"], p1_);
  EXPECT_TRUE(call("file_by_uuid", library(), R"({"sourceId":)" + a + R"(,"uuid":"nope"})").is_null());

  // 1001 entries is one over the limit, so the whole request is refused with INVALID_ARGUMENT
  // rather than partly answered.
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back({{"sourceId", alpha_id_}, {"uuid", "u"}});
  const auto refused = agent_->client().call("files_by_uuid", library(), Json{{"files", many}}.dump());
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.status.error_message(), "files_by_uuid looks up at most 1000 files at a time; 1001 were asked for.");
}

// Each case's oracle SQL gives the expected ids in order. Both list_files and list_file_ids must
// answer exactly that list under the same filters.
TEST_F(LocalCatalogReadsTest, ListQueriesFilterOrderAndPage) {
  auto db = agent_->catalog();
  const std::string lib = std::to_string(alpha_id_) + "," + std::to_string(beta_id_);
  const std::string present = "SELECT f.id FROM files f JOIN media_metadata m ON m.id = f.metadata_id WHERE f.source_id IN (" +
                              lib + ") AND f.missing_at IS NULL";
  struct Case {
    std::string name;
    std::string query;
    std::vector<v1::LocalFolder> folders;
    std::string oracle;  // the expected ids, in order
    std::int64_t offset = 0;
  };
  // Undated rows sort last, then rows by capture time, with ties broken by file id.
  const std::string taken_order = " ORDER BY (m.taken_at IS NULL), m.taken_at, f.id";
  // In the grouping case, MIN(f.id) picks alpha's rows, because the copy's rows were inserted
  // after the scan. p2 stays out because it is missing.
  const std::vector<Case> cases = {
      {"default: capture time, ties by id", "{}", library(), present + taken_order},
      {"by name, descending", R"({"sort":"name","descending":true})", library(),
       present + " ORDER BY lower(f.name) DESC, f.name DESC, f.id"},
      {"by size", R"({"sort":"size"})", library(), present + " ORDER BY f.size, f.id"},
      {"search ignores case", R"({"search":"P1"})", library(), present + " AND lower(f.name) LIKE '%p1%'" + taken_order},
      {"search in the relative path", R"({"search":"P1.JPG"})", library(),
       present + " AND lower(f.rel_path) LIKE '%p1.jpg%'" + taken_order},
      {"one folder", R"({"sourceId":)" + std::to_string(beta_id_) + "}", library(),
       present + " AND f.source_id = " + std::to_string(beta_id_) + taken_order},
      {"a folder outside the scope", R"({"sourceId":)" + std::to_string(copy_id_) + "}", library(),
       present + " AND 0"},
      {"with missing files", R"({"includeMissing":true})", library(),
       "SELECT f.id FROM files f JOIN media_metadata m ON m.id = f.metadata_id WHERE f.source_id IN (" + lib + ")" +
           taken_order},
      {"January 2022 in Berlin holds New Year's Eve UTC", R"({"year":2022,"month":1})", library(),
       "SELECT " + std::to_string(p0_)},
      {"December 2021 in Berlin is empty", R"({"year":2021,"month":12})", library(), present + " AND 0"},
      {"a whole year", R"({"year":2021})", library(), "SELECT " + std::to_string(p1_)},
      {"month 13 matches nothing", R"({"month":13})", library(), present + " AND 0"},
      {"undated: no capture time or the file's own", R"({"undated":true})", library(),
       present + " AND (m.taken_at IS NULL OR m.taken_source = 'file_mtime')" + taken_order},
      {"negative offset counts as 0", R"({"offset":-1,"limit":2})", library(), present + taken_order + " LIMIT 2"},
      {"offset and limit", R"({"offset":2,"limit":2})", library(), present + taken_order + " LIMIT 2 OFFSET 2", 2},
      {"negative limit answers nothing", R"({"limit":-1})", library(), present + " AND 0"},
      {"offset past the end", R"({"offset":100,"limit":5})", library(), present + " AND 0", 100},
      {"identical files once: the first present file per content", R"({"groupIdentical":true,"sort":"name"})",
       {copy(), alpha()},
       "SELECT MIN(f.id) FROM files f WHERE f.source_id IN (" + std::to_string(alpha_id_) + "," +
           std::to_string(copy_id_) + ") AND f.missing_at IS NULL GROUP BY f.content_id ORDER BY lower(MIN(f.name)), MIN(f.id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json query = testing::parse(c.query);
    const std::vector<std::int64_t> expected = ids_of(db, c.oracle);
    // list_file_ids with limit 0 answers every id; list_files needs a limit.
    Json for_ids = query;
    const bool paged = query.contains("limit");
    if (!paged) {
      query["limit"] = 100;
      for_ids["limit"] = 0;
    }
    const Json page = call("list_files", c.folders, query.dump());
    EXPECT_EQ(ids_of(page["items"]), expected);
    // The answer echoes the offset it used. A negative offset comes back as 0, and an offset past
    // the end comes back unchanged as 100.
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(call("list_file_ids", c.folders, for_ids.dump()), Json(expected));
    // total is compared only for unpaged cases, where the expected list holds every match and not
    // just one page.
    if (!paged) {
      EXPECT_EQ(page["total"], static_cast<std::int64_t>(expected.size()));
    }
  }
}

TEST_F(LocalCatalogReadsTest, DatesAreCountedInTheAgentsLocalTime) {
  auto db = agent_->catalog();
  // The oracle for undated counts files with no capture time, or whose time came from the file's
  // own mtime.
  const std::int64_t undated = testing::query_int(
      db, "SELECT COUNT(*) FROM files f JOIN media_metadata m ON m.id = f.metadata_id WHERE f.source_id IN (?1, ?2) "
          "AND f.missing_at IS NULL AND (m.taken_at IS NULL OR m.taken_source = 'file_mtime')",
      alpha_id_, beta_id_);
  const Json tree = call("date_tree", library(), "{}");
  // Buckets are ascending. p1 falls in June 2021 and p0 in January 2022, since it is counted in
  // Berlin time. The undated count comes last.
  EXPECT_EQ(tree.dump(), R"({"buckets":[{"year":2021,"month":6,"count":1},{"year":2022,"month":1,"count":1}],"undated":)" +
                             std::to_string(undated) + "}");
  // Period counts ignore the chosen period, not the other filters.
  EXPECT_EQ(call("period_counts", library(), R"({"year":2021,"month":6,"undated":true})"), tree["buckets"]);
  // A search for p0 leaves only p0's bucket, so the non-period filters still apply.
  EXPECT_EQ(call("period_counts", library(), R"({"search":"p0"})").dump(), R"([{"year":2022,"month":1,"count":1}])");
  // Beta has no dated photos, so the bucket list is empty.
  EXPECT_EQ(call("period_counts", {beta()}, "{}"), Json::array());

  // Over the library, photos is 6 (alpha's 3 present plus beta's 3) and missing is 1 (p2).
  // totalBytes sums present files only.
  const Json stats = call("stats", library(), "{}");
  EXPECT_EQ(stats["sources"], 2);
  EXPECT_EQ(stats["photos"], 6);
  EXPECT_EQ(stats["videos"], 0);
  EXPECT_EQ(stats["missing"], 1);
  EXPECT_EQ(stats["totalBytes"],
            testing::query_int(db, "SELECT SUM(size) FROM files WHERE source_id IN (?1, ?2) AND missing_at IS NULL",
                               alpha_id_, beta_id_));
}

TEST_F(LocalCatalogReadsTest, MissingFilesByFolderWhateverTheFilter) {
  auto db = agent_->catalog();
  const std::int64_t size = testing::query_int(db, "SELECT size FROM files WHERE id = ?1", p2_);
  // bySource lists every source in the scope that has missing files, whatever sourceId filter the
  // request gives.
  const Json expected_by_source = Json::array({{{"sourceId", alpha_id_}, {"count", 1}, {"bytes", size}, {"available", true}}});
  const Json all = call("list_missing", library(), R"({"sourceId":null,"offset":0,"limit":200})");
  EXPECT_EQ(all["total"], 1);
  EXPECT_EQ(all["totalBytes"], size);
  EXPECT_EQ(all["bySource"], expected_by_source);
  EXPECT_EQ(ids_of(all["items"]), std::vector<std::int64_t>{p2_});
  EXPECT_FALSE(all["items"][0]["missingAt"].is_null());

  const Json other = call("list_missing", library(), R"({"sourceId":)" + std::to_string(beta_id_) + R"(,"offset":0,"limit":200})");
  EXPECT_EQ(other["total"], 0);
  EXPECT_EQ(other["items"], Json::array());
  // Filtering to beta empties the page, but bySource still reports alpha's missing file.
  EXPECT_EQ(other["bySource"], expected_by_source);

  // A negative offset with limit 0 answers an empty page, not an error.
  EXPECT_EQ(call("list_missing", library(), R"({"offset":-1,"limit":0})")["items"], Json::array());
  EXPECT_EQ(call("missing_ids", library(), "{}"), Json::array({p2_}));
  EXPECT_EQ(call("missing_ids", library(), R"({"sourceId":)" + std::to_string(beta_id_) + "}"), Json::array());
  // list_missing needs an explicit limit; leaving it out is refused with INVALID_ARGUMENT.
  const auto missing_limit = agent_->client().call("list_missing", library(), R"({"offset":0})");
  EXPECT_EQ(missing_limit.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing_limit.status.error_message(), "The parameters of list_missing lack \"limit\".");
}

TEST_F(LocalCatalogReadsTest, PipelinesAndIntegrityPerFolderAndOwner) {
  // Pipelines follow the request's folder order, beta then alpha, and skip a folder the agent does
  // not know.
  const Json pipelines = call("pipelines", {beta(), alpha(), agent_->own("unknown")}, "{}");
  ASSERT_EQ(pipelines.size(), 2u);
  EXPECT_EQ(pipelines[0]["sourceId"], beta_id_);
  EXPECT_EQ(pipelines[1]["sourceId"], alpha_id_);
  EXPECT_EQ(pipelines[0]["pipeline"]["files"], 3);
  EXPECT_EQ(pipelines[0]["pipeline"]["metadata"]["name"], "metadata");
  // A copy has no summary here: zeros and no hashing steps.
  const Json copy_pipeline = call("pipelines", {copy()}, "{}");
  EXPECT_EQ(copy_pipeline[0]["pipeline"].dump(),
            R"({"files":0,"photos":0,"videos":0,"bytes":0,"metadata":{"name":"metadata","total":0,"done":0,"failed":0},)"
            R"("thumbnails":{"name":"thumbnails","total":0,"done":0,"failed":0},"hashes":[]})");

  auto db = agent_->catalog();
  // Integrity rows are inserted while the agent runs, under the other owner. The next requests
  // must see them.
  testing::exec(db, "INSERT INTO integrity_runs (owner_id, run_id, started_at, finished_at, state, folder_ids) "
                    "VALUES (?1, 'run-1', 100, 200, 'done', '[\"their-folder\"]')", other_owner_);
  testing::exec(db, "INSERT INTO integrity_findings (owner_id, run_id, folder_id, file_id, file_uuid, rel_path, state, "
                    "message, expected_digest, observed_digest, found_at) VALUES (?1, 'run-1', 'their-folder', 1, 'u1', "
                    "'p0.jpg', 'modified', 'bytes differ', x'00ff', NULL, 150)", other_owner_);
  // integrity is selected by ownerId, not by the request's folders, which are empty here. Digests
  // are answered as hex ("00ff"), and a NULL digest is answered as null.
  EXPECT_EQ(call("integrity", {}, R"({"ownerId":"other-agent","folderId":""})").dump(),
            R"({"runs":[{"runId":"run-1","startedAt":100,"finishedAt":200,"state":"done","folderIds":"[\"their-folder\"]"}],)"
            R"("findings":[{"runId":"run-1","folderId":"their-folder","fileUuid":"u1","relPath":"p0.jpg","state":"modified",)"
            R"("message":"bytes differ","expected":"00ff","observed":null,"foundAt":150}]})");
  EXPECT_EQ(call("integrity", {}, R"({"ownerId":"unknown-agent","folderId":""})").dump(), R"({"runs":[],"findings":[]})");
  // The agent's own id has no integrity rows here, so the answer is empty, as it is for an unknown
  // owner.
  EXPECT_EQ(call("integrity", {}, R"({"ownerId":")" + agent_->agent_id() + R"(","folderId":""})").dump(),
            R"({"runs":[],"findings":[]})");
}

// The oracle is catalog::count_issues run per source in scope. Its counts and totals are summed,
// its items are sorted by issue name and file id, and the case's offset and limit are applied to
// that list.
TEST_F(LocalCatalogReadsTest, IssuesAreTheCataloguesCountsOverTheScope) {
  auto db = agent_->catalog();
  struct Case {
    std::string name;
    std::string params;
    std::optional<std::string> kind;
    std::vector<std::int64_t> sources;
    std::int64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"every kind in the library", R"({"kind":null,"sourceId":null,"offset":0,"limit":100})", std::nullopt,
       {alpha_id_, beta_id_}, 0, 100},
      {"one kind", R"({"kind":"missing","sourceId":null,"offset":0,"limit":100})", "missing", {alpha_id_, beta_id_}, 0, 100},
      {"thumbnails only when asked", R"({"kind":"thumbnail","offset":0,"limit":100})", "thumbnail",
       {alpha_id_, beta_id_}, 0, 100},
      {"one folder", R"({"sourceId":)" + std::to_string(beta_id_) + R"(,"offset":0,"limit":100})", std::nullopt,
       {beta_id_}, 0, 100},
      {"a folder outside the scope", R"({"sourceId":)" + std::to_string(copy_id_) + R"(,"offset":0,"limit":100})",
       std::nullopt, {}, 0, 100},
      {"an unknown kind", R"({"kind":"nope","offset":0,"limit":100})", "nope", {alpha_id_, beta_id_}, 0, 100},
      {"second item on", R"({"offset":1,"limit":1})", std::nullopt, {alpha_id_, beta_id_}, 1, 1},
      {"negative offset and limit", R"({"offset":-3,"limit":-1})", std::nullopt, {alpha_id_, beta_id_}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalog::IssueCounts counts;
    std::int64_t total = 0;
    std::vector<std::pair<std::string, std::int64_t>> all;
    for (const std::int64_t source : c.sources) {
      // From offset 0 with a limit of 1000, one call takes every item of a source in this
      // catalogue.
      auto page = catalog::count_issues(db, c.kind, source, 0, 1000);
      ASSERT_TRUE(page) << page.error().to_string();
      counts.metadata += page->counts.metadata;
      counts.missing += page->counts.missing;
      counts.cloud += page->counts.cloud;
      counts.fingerprint += page->counts.fingerprint;
      counts.thumbnail += page->counts.thumbnail;
      total += page->total;
      for (const auto& item : page->items) all.emplace_back(item.issue, item.file.id);
    }
    std::sort(all.begin(), all.end());
    const Json page = call("list_issues", library(), c.params);
    EXPECT_EQ(page["total"], total);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["counts"].dump(), Json({{"metadata", counts.metadata},
                                           {"missing", counts.missing},
                                           {"cloud", counts.cloud},
                                           {"fingerprint", counts.fingerprint},
                                           {"thumbnail", counts.thumbnail}})
                                          .dump());
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& item : page["items"]) got.emplace_back(item["issue"], item["file"]["id"]);
    std::vector<std::pair<std::string, std::int64_t>> expected;
    // This slices the sorted list like the service should. The negative case expects offset 0 and
    // limit 0, so the page must be empty.
    for (std::size_t i = static_cast<std::size_t>(c.offset); i < all.size() && expected.size() < static_cast<std::size_t>(c.limit); ++i) {
      expected.push_back(all[i]);
    }
    EXPECT_EQ(got, expected);
  }
  // The problems this catalogue was given are among them, with their details.
  const Json page = call("list_issues", library(), R"({"offset":0,"limit":100})");
  // At least one metadata issue, since p3's error is among them. Exactly one missing file, p2.
  EXPECT_GE(page["counts"]["metadata"], 1);
  EXPECT_EQ(page["counts"]["missing"], 1);
  for (const auto& item : page["items"]) {
    if (item["issue"] == "missing") {
      EXPECT_EQ(item["detail"], "Not found on disk at the last scan");
    }
    if (item["issue"] == "metadata" && item["file"]["id"] == p3_) {
      EXPECT_EQ(item["detail"], "bad tag");
    }
    // Each issue carries the same 47-key file record that get_file answers.
    EXPECT_EQ(item["file"].size(), 47u);
  }
}

}  // namespace
}  // namespace morvane::agent
