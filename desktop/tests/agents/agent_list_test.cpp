#include "morvane/desktop/agents/agent_list.h"

#include "agents/agent_registry_fixture.h"
#include "morvane/desktop/agents/agent_records_json.h"

namespace morvane::desktop {
namespace {

using testing::AgentRegistryTest;

constexpr std::string_view kCurrentLibrary = "/libraries/current";

class AgentListTest : public AgentRegistryTest {
 protected:
  // The list for the current library as the page receives it.
  std::string listed() {
    auto db = open_controller_db(data());
    EXPECT_TRUE(db) << db.error();
    auto agents = list_agents(*db, kCurrentLibrary);
    if (!agents) return "error: " + agents.error();
    return remote_agents_json(*agents).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
};

// What a registration alone stores, every other column at its default.
constexpr const char* kRegistrationOnly =
    "INSERT INTO agents(agent_id,console_id,name,endpoint,fingerprint,ca_cert_pem,client_cert_pem,key_path,"
    "created_at) VALUES('a1','c-a1','Alpha','https://alpha:7443','ab','ca','cert','/k/a1',1),"
    "('b1','c-b1','beta','https://beta:7443','ab','ca','cert','/k/b1',1),"
    "('z1','c-z1','zeta','https://127.0.0.1:7443','ab','ca','cert','/k/z1',1);";

constexpr const char* kZetaReported =
    "UPDATE agents SET managed=1, connection_kind='local', hostname='host\"\\' || char(9) || char(1) || 'é', "
    "os='linux', architecture='x86_64', version='0.9.0', data_version=-1, scan_state='scanning', status='online', "
    "last_seen_at=100, last_error='', last_poll_at=200, poll_failures=-2, next_poll_at=300, bytes_sent=-5, "
    "bytes_received=10, session_bytes_sent=3, session_bytes_received=4, client_cert_expires_at=999, "
    "thumbnail_format='jpeg', thumbnail_quality=250, paused=2, dino_enabled=1, timing_logs=0, fast_mode=1, "
    "bin_folders='{\"binPath\":\"/bin\"}', database_version='catalog 12', database_migration='12_x.sql', "
    "sync_warning='rows may be missing' WHERE agent_id='z1';"
    "UPDATE agents SET thumbnail_quality=0, bin_folders='not json', next_poll_at=-10 WHERE agent_id='b1';";

constexpr const char* kZetaFolders =
    "INSERT INTO agent_folders(agent_id,folder_id,path,label,suggested_access_roots,scan_interval_seconds,"
    "last_scanned_at,data_version,scan_state,volume_label,stats_json) VALUES"
    "('z1','f1','/a','A','[1]',-5,-7,-3,'queued','Vol','not json'),"
    "('z1','f2','/b/photos','Photos','[\"//nas/b\"]',60,40,2,'scanning','Disk',"
    "'{\"videos\":1,\"files\":3,\"hashes\":[{\"total\":10,\"name\":\"pdq\",\"failed\":1,\"done\":7}],"
    "\"metadata\":null,\"bytes\":5}'),"
    "('z1','f3','/c','C','[\"a\"] x',0,0,0,'idle',NULL,NULL),"
    "('z1','f4','/Z','Zed','[\"//nas/z\", \"/mnt/z\"]',3600,50,5,'idle',NULL,'{\"files\":0}  ');"
    "INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id,access_root) VALUES"
    "('/libraries/other','z1','f1',3,'/elsewhere'),"
    "('/libraries/current','z1','f2',7,NULL),"
    "('/libraries/current','z1','f3',9,'/mnt/c'),"
    "('/libraries/other','z1','f3',11,'/other/c');"
    "INSERT INTO agent_commands(command_id,agent_id,folder_id,kind,state,created_at) VALUES"
    "('c1','b1','f','scan','pending',1),('c2','b1','f','verify','pending',1),"
    "('c3','b1','f','scan','completed',1),('c4','b1','f','scan','failed',1),('c5','a1','f','scan','done',1);";

constexpr const char* kGolden =
    "["
    R"({"id":"z1","name":"zeta","connectionKind":"local","managed":true,"endpoint":"https://127.0.0.1:7443",)"
    R"("hostname":"host\"\\\t\u0001é","os":"linux","architecture":"x86_64","version":"0.9.0","dataVersion":0,)"
    R"("scanState":"scanning","status":"online","lastSeenAt":100,"lastError":"","lastPollAt":200,)"
    R"("pollFailures":0,"nextPollAt":300,"bytesSent":0,"bytesReceived":10,"sessionBytesSent":3,)"
    R"("sessionBytesReceived":4,"pendingCommands":0,"certificateExpiresAt":999,"thumbnailFormat":"jpeg",)"
    R"("thumbnailQuality":100,"paused":true,"dinoEnabled":true,"timingLogs":false,"fastMode":true,)"
    R"("binFolders":{"binKind":"","binPath":"/bin","binDefaultPath":"","stagePath":""},)"
    R"("databaseVersion":"catalog 12","databaseMigration":"12_x.sql","syncWarning":"rows may be missing",)"
    R"("folders":[)"
    R"({"id":"f4","path":"/Z","label":"Zed","suggestedAccessRoots":["//nas/z","/mnt/z"],)"
    R"("scanIntervalSeconds":3600,"lastScannedAt":50,"dataVersion":5,"scanState":"idle","attached":false,)"
    R"("sourceId":null,"accessRoot":null,"volumeLabel":null,"stats":{"files":0}},)"
    R"({"id":"f1","path":"/a","label":"A","suggestedAccessRoots":[],"scanIntervalSeconds":0,)"
    R"("lastScannedAt":-7,"dataVersion":0,"scanState":"queued","attached":false,"sourceId":null,)"
    R"("accessRoot":null,"volumeLabel":"Vol","stats":null},)"
    R"({"id":"f2","path":"/b/photos","label":"Photos","suggestedAccessRoots":["//nas/b"],)"
    R"("scanIntervalSeconds":60,"lastScannedAt":40,"dataVersion":2,"scanState":"scanning","attached":true,)"
    R"("sourceId":7,"accessRoot":null,"volumeLabel":"Disk","stats":{"bytes":5,"files":3,)"
    R"("hashes":[{"done":7,"failed":1,"name":"pdq","total":10}],"metadata":null,"videos":1}},)"
    R"({"id":"f3","path":"/c","label":"C","suggestedAccessRoots":[],"scanIntervalSeconds":0,)"
    R"("lastScannedAt":0,"dataVersion":0,"scanState":"idle","attached":true,"sourceId":9,)"
    R"("accessRoot":"/mnt/c","volumeLabel":null,"stats":null}]},)"
    R"({"id":"a1","name":"Alpha","connectionKind":"network","managed":false,"endpoint":"https://alpha:7443",)"
    R"("hostname":"","os":"","architecture":"","version":"","dataVersion":0,"scanState":"idle",)"
    R"("status":"offline","lastSeenAt":null,"lastError":null,"lastPollAt":null,"pollFailures":0,)"
    R"("nextPollAt":0,"bytesSent":0,"bytesReceived":0,"sessionBytesSent":0,"sessionBytesReceived":0,)"
    R"("pendingCommands":0,"certificateExpiresAt":0,"thumbnailFormat":"webp","thumbnailQuality":80,)"
    R"("paused":false,"dinoEnabled":false,"timingLogs":false,"fastMode":false,)"
    R"("binFolders":{"binKind":"","binPath":"","binDefaultPath":"","stagePath":""},)"
    R"("databaseVersion":"","databaseMigration":"","syncWarning":null,"folders":[]},)"
    R"({"id":"b1","name":"beta","connectionKind":"network","managed":false,"endpoint":"https://beta:7443",)"
    R"("hostname":"","os":"","architecture":"","version":"","dataVersion":0,"scanState":"idle",)"
    R"("status":"offline","lastSeenAt":null,"lastError":null,"lastPollAt":null,"pollFailures":0,)"
    R"("nextPollAt":-10,"bytesSent":0,"bytesReceived":0,"sessionBytesSent":0,"sessionBytesReceived":0,)"
    R"("pendingCommands":2,"certificateExpiresAt":0,"thumbnailFormat":"webp","thumbnailQuality":1,)"
    R"("paused":false,"dinoEnabled":false,"timingLogs":false,"fastMode":false,)"
    R"("binFolders":{"binKind":"","binPath":"","binDefaultPath":"","stagePath":""},)"
    R"("databaseVersion":"","databaseMigration":"","syncWarning":null,"folders":[]})"
    "]";

TEST_F(AgentListTest, NoPairedAgentIsAnEmptyList) { EXPECT_EQ(listed(), "[]"); }

TEST_F(AgentListTest, ListsEveryAgentWithItsFoldersAsThePageReadsThem) {
  ASSERT_EQ(sql(kRegistrationOnly), "");
  ASSERT_EQ(sql(kZetaReported), "");
  ASSERT_EQ(sql(kZetaFolders), "");
  EXPECT_EQ(listed(), kGolden);
}

TEST_F(AgentListTest, AttachingToTheCurrentLibraryMarksTheFolder) {
  ASSERT_EQ(sql(kRegistrationOnly), "");
  ASSERT_EQ(sql(kZetaFolders), "");
  ASSERT_EQ(sql("INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) "
                "VALUES('/libraries/current','z1','f1',12)"),
            "");
  const auto list = nlohmann::json::parse(listed());
  const auto& f1 = list.at(2).at("folders").at(1);
  ASSERT_EQ(f1.at("id"), "f1");
  EXPECT_EQ(f1.at("attached"), true);
  EXPECT_EQ(f1.at("sourceId"), 12);
  EXPECT_TRUE(f1.at("accessRoot").is_null());
}

TEST_F(AgentListTest, TheThumbnailQualityIsHeldBetweenOneAndAHundred) {
  ASSERT_EQ(sql(kRegistrationOnly), "");
  const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {80, 80}, {100, 100}, {101, 100}, {250, 100}};
  for (auto [stored, shown] : cases) {
    ASSERT_EQ(sql("UPDATE agents SET thumbnail_quality=" + std::to_string(stored)), "");
    const auto list = nlohmann::json::parse(listed());
    EXPECT_EQ(list.at(0).at("thumbnailQuality"), shown) << stored;
  }
}

TEST_F(AgentListTest, AnAgentWhoseNameTiesIsStillOrderedTheSameWay) {
  ASSERT_EQ(sql("INSERT INTO agents(agent_id,console_id,name,endpoint,fingerprint,ca_cert_pem,client_cert_pem,"
                "key_path,created_at) VALUES('m','c-m','same','e','f','ca','c','k',1),('k','c-k','SAME','e','f','ca',"
                "'c','k',1),('x','c-x','Same','e','f','ca','c','k',1)"),
            "");
  const auto list = nlohmann::json::parse(listed());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.at(0).at("id"), "k");
  EXPECT_EQ(list.at(1).at("id"), "m");
  EXPECT_EQ(list.at(2).at("id"), "x");
}

TEST_F(AgentListTest, AStoredValueOfTheWrongTypeFailsTheWholeList) {
  ASSERT_EQ(sql(kRegistrationOnly), "");
  ASSERT_EQ(sql(kZetaFolders), "");
  struct Case {
    const char* name;
    const char* damage;
    const char* column;
  };
  const Case cases[] = {
      {"text in an integer column", "UPDATE agents SET poll_failures='many' WHERE agent_id='b1'", "poll_failures"},
      {"a blob in a text column", "UPDATE agents SET name=x'41' WHERE agent_id='a1'", "name"},
      {"a folder's label as a blob", "UPDATE agent_folders SET label=x'41' WHERE folder_id='f2'", "label"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sql(c.damage), "") << c.name;
    const std::string shown = listed();
    EXPECT_EQ(shown.rfind("error: ", 0), 0u) << c.name << ": " << shown;
    EXPECT_NE(shown.find(c.column), std::string::npos) << c.name << ": " << shown;
    ASSERT_EQ(sql("DELETE FROM agents; DELETE FROM agent_folders; DELETE FROM agent_attachments; "
                  "DELETE FROM agent_commands;"),
              "");
    ASSERT_EQ(sql(kRegistrationOnly), "");
    ASSERT_EQ(sql(kZetaFolders), "");
  }
}

TEST(AgentBinFoldersColumn, ReadsWhatItCanAndNothingElse) {
  struct Case {
    const char* stored;
    AgentBinFolders read;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"binPath":"/p"})", {"", "/p", "", ""}},
      {R"( {"binKind":"custom","other":[1,{"a":2}],"stagePath":"/s"} )" "\n", {"custom", "", "", "/s"}},
      {R"({"binKind":"custom","binPath":"/b","binDefaultPath":"/d","stagePath":"/s"})", {"custom", "/b", "/d", "/s"}},
      {"not json", {}},
      {"", {}},
      {"[]", {}},
      {R"(["custom","/b","/d","/s"])", {}},
      {R"({"binKind":1,"binPath":"/p"})", {}},
      {R"({"binKind":null,"binPath":"/p"})", {}},
      {R"({"binPath":"/a","binPath":"/b"})", {}},
      {R"({"binPath":"/p"} x)", {}},
  };
  for (const auto& c : cases) {
    const AgentBinFolders read = read_bin_folders(c.stored);
    EXPECT_EQ(read.bin_kind, c.read.bin_kind) << c.stored;
    EXPECT_EQ(read.bin_path, c.read.bin_path) << c.stored;
    EXPECT_EQ(read.bin_default_path, c.read.bin_default_path) << c.stored;
    EXPECT_EQ(read.stage_path, c.read.stage_path) << c.stored;
    // The nested record reads exactly as the column's own writer writes it.
    EXPECT_EQ(bin_folders_json(read).dump(), serialize_bin_folders(read)) << c.stored;
  }
}

}  // namespace
}  // namespace morvane::desktop
