/*
 * Checks the command table and the Dispatcher that routes each Invoke to its row. Most tests
 * install recording bodies, which echo the decoded arguments and note the thread they ran on, so a
 * reply shows exactly what decoding produced and where the body ran. The tests pin the table's
 * order and counts, and the split between rows that run on the calling thread and tasks that
 * answer later. They also check that the state check comes before argument decoding and the
 * decoding rules of each ArgKind. Finally they check how body errors, exceptions and absent bodies
 * are answered, and which built-in bodies work before the state is managed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/json/json_reader.h"
#include "morvane/desktop/bridge/invoke.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/state/app_state.h"

using namespace morvane;
using namespace morvane::desktop;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// value() is taken unchecked, so every text passed here must be valid JSON.
json parse(std::string_view text) { return base::read_json_as<json>(text).value(); }

// A valid value of each kind, and what the body receives for it.
json sample(ArgKind kind) {
  // Most samples sit at a range boundary, such as the largest unsigned 64- and 32-bit values and
  // 255 for Byte, so a decoder that narrowed a range fails here. The echo in the reply must equal
  // the sample.
  switch (kind) {
    case ArgKind::String: return "text";
    case ArgKind::Integer: return parse("-7");
    case ArgKind::Unsigned: return parse("18446744073709551615");
    case ArgKind::Unsigned32: return parse("4294967295");
    case ArgKind::Byte: return parse("255");
    case ArgKind::Number: return parse("2.5");
    case ArgKind::Boolean: return true;
    case ArgKind::IntegerList: return parse("[1, -2]");
    case ArgKind::UnsignedList: return parse("[0, 18446744073709551615]");
    case ArgKind::StringList: return parse("[\"a\", \"b\"]");
    case ArgKind::Object: return parse("{\"k\": [1]}");
    case ArgKind::AnyValue: return parse("[null, 1.5]");
    case ArgKind::Disposal: return "stage";
    case ArgKind::ListQuery: return parse("{\"search\": \"x\"}");
    case ArgKind::PairAgentInput: return parse("{\"address\": \"a\"}");
    case ArgKind::RuleSet: return parse("{\"rules\": []}");
  }
  // Reached only for a value outside the listed kinds.
  return nullptr;
}

// handled is what dispatch returned; answer is what the channel received, and for an unknown name
// call itself supplies it.
struct Answered {
  bool handled = false;
  std::optional<CommandAnswer> answer;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : data_(base::TempDir::create("dispatch").value()),
        app_(AppHandle::Setup{data_.path(), data_.path() / "share", [] {}}) {}

  // Every row records where it ran and what it received.
  CommandBodies recording(std::shared_future<void> gate = {}) {
    // Every row gets the same body. Each copy holds the shared_future, so one promise can hold
    // back all bodies, while a default gate is invalid and does not wait. The reply re-encodes the
    // decoded arguments, so defaults for absent optional keys show up in it.
    CommandBodies bodies;
    for (const auto& spec : command_table()) {
      bodies.set(spec.name, [this, gate](CommandCall& call) -> CommandResult {
        if (gate.valid()) gate.wait();
        {
          // Task bodies run on other threads, so the write to threads_ takes mutex_.
          std::lock_guard lock(mutex_);
          threads_[std::string(call.spec.name)] = std::this_thread::get_id();
        }
        return ordered_json{{"command", call.spec.name}, {"args", call.args.to_json()}};
      });
    }
    return bodies;
  }

  // An unknown command must leave the answer channel untouched; the test then answers it with
  // command_not_found_text, so every call ends with an answer to wait for. pending.wait blocks
  // until either the sync body or the task answers.
  Answered call(const Dispatcher& dispatcher, AppHandle& app, std::string name, InvokePayload payload) {
    auto [channel, pending] = PendingAnswer::make(name);
    Invoke invoke{std::move(name), std::move(payload), std::move(channel)};
    Answered out;
    out.handled = dispatcher.dispatch(app, invoke);
    if (!out.handled) {
      EXPECT_FALSE(invoke.answer.answered()) << "an unknown command must be left untouched";
      invoke.answer.answer(CommandAnswer::error(command_not_found_text(invoke.name)));
    }
    out.answer = pending.wait();
    return out;
  }
  // Uses app_, whose state each test manages.
  Answered call(const Dispatcher& dispatcher, std::string name, InvokePayload payload) {
    return call(dispatcher, app_, std::move(name), std::move(payload));
  }

  std::string recorded(std::string_view command, const ordered_json& args) {
    return ordered_json{{"command", command}, {"args", args}}.dump();
  }

  // data_ is declared before app_, so the AppHandle is built from a folder that already exists.
  base::TempDir data_;
  AppHandle app_;
  // Guards threads_, which task bodies write from their own threads while the test reads it.
  std::mutex mutex_;
  std::map<std::string, std::thread::id> threads_;
};

}  // namespace

TEST_F(DispatcherTest, EveryRowDecodesItsArgumentsAndRunsWhereItShould) {
  const auto& table = command_table();
  // The table has 118 rows with names strictly ascending, which also makes them unique, and
  // find_command returns the row itself. 45 rows run synchronously, which leaves the 73 tasks the
  // next test counts.
  ASSERT_EQ(table.size(), 118u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    names.insert(table[i].name);
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
    sync += table[i].runs == CommandRuns::Sync;
    EXPECT_EQ(find_command(table[i].name), &table[i]);
  }
  EXPECT_EQ(names.size(), 118u);
  EXPECT_EQ(sync, 45u);

  ASSERT_TRUE(app_.state().manage(std::make_shared<AppState>(AppStateInit{})));
  std::promise<void> open;
  // The gate opens right after the dispatcher is built, so no body waits here. The state is
  // managed first because rows that take it would otherwise fail before their body runs.
  const Dispatcher dispatcher(recording(open.get_future().share()));
  open.set_value();

  for (const auto& spec : table) {
    json args = json::object();
    ordered_json expected = ordered_json::object();
    for (const auto& arg : spec.args) {
      args[std::string(arg.key)] = sample(arg.kind);
      // The sample goes through dump and parse to become ordered_json, the type the body echoes
      // back.
      expected[std::string(arg.key)] = ordered_json::parse(sample(arg.kind).dump());
    }
    args["notAnArgument"] = 1;  // ignored
    const auto result = call(dispatcher, std::string(spec.name), args);
    ASSERT_TRUE(result.handled) << spec.name;
    ASSERT_TRUE(result.answer && result.answer->ok) << spec.name << ": " << (result.answer ? result.answer->body : "");
    EXPECT_EQ(result.answer->body, recorded(spec.name, expected));
    std::lock_guard lock(mutex_);
    // The answer has arrived, so the body has already stored its thread. Sync rows must have run
    // on this thread and every task on another.
    const bool here = threads_.at(std::string(spec.name)) == std::this_thread::get_id();
    EXPECT_EQ(here, spec.runs == CommandRuns::Sync) << spec.name;
  }
}

TEST_F(DispatcherTest, TasksAnswerOnlyAfterDispatchHasReturned) {
  ASSERT_TRUE(app_.state().manage(std::make_shared<AppState>(AppStateInit{})));
  std::promise<void> open;
  const Dispatcher dispatcher(recording(open.get_future().share()));
  // Every task body waits for the gate, which opens only after all 73
  // dispatches have returned: a dispatcher that waited for a task would
  // never get there.
  std::vector<std::pair<std::string, PendingAnswer>> waiting;
  for (const auto& spec : command_table()) {
    if (spec.runs != CommandRuns::Task) continue;
    auto [channel, pending] = PendingAnswer::make(std::string(spec.name));
    // No arguments at all: rows with a required one answer the missing-key
    // error from the task, as a sync row would at once.
    Invoke invoke{std::string(spec.name), json::object(), std::move(channel)};
    ASSERT_TRUE(dispatcher.dispatch(app_, invoke));
    waiting.emplace_back(std::string(spec.name), std::move(pending));
  }
  ASSERT_EQ(waiting.size(), 73u);
  open.set_value();
  for (auto& [name, pending] : waiting) {
    const auto answer = pending.wait();
    ASSERT_TRUE(answer) << name;
    const CommandSpec& spec = *find_command(name);
    // The expected error names the first non-optional argument in the row's order.
    const ArgSpec* required = nullptr;
    for (const auto& arg : spec.args) {
      if (!arg.optional) {
        required = &arg;
        break;
      }
    }
    // Rows whose arguments are all optional, or that have none, run and answer ok.
    if (required == nullptr) {
      EXPECT_TRUE(answer->ok) << name;
    } else {
      EXPECT_FALSE(answer->ok) << name;
      EXPECT_EQ(answer->body, "invalid args `" + std::string(required->key) + "` for command `" + name +
                                  "`: command " + name + " missing required key " + std::string(required->key));
    }
  }
}

TEST_F(DispatcherTest, StateComesBeforeArgumentsAndBytesFailAtTheFirstArgument) {
  // stateless never has its state managed, while app_ does; one dispatcher with ungated recording
  // bodies serves both.
  AppHandle stateless(AppHandle::Setup{data_.path(), data_.path() / "share", [] {}});
  const Dispatcher dispatcher(recording());
  ASSERT_TRUE(app_.state().manage(std::make_shared<AppState>(AppStateInit{})));
  std::size_t free_rows = 0;
  for (const auto& spec : command_table()) {
    const std::string name(spec.name);
    // A raw bytes payload instead of a JSON object.
    const InvokePayload bytes = std::vector<std::uint8_t>{1, 2, 3};
    // Without the state: its error comes first, even with a bad payload.
    const auto early = call(dispatcher, stateless, name, bytes);
    ASSERT_TRUE(early.handled && early.answer) << name;
    // Rows that take the state must start their answer with the state error.
    if (spec.takes_state) {
      EXPECT_FALSE(early.answer->ok) << name;
      EXPECT_EQ(early.answer->body.find("state not managed for field `state` on command `" + name + "`"), 0u)
          << early.answer->body;
    } else {
      ++free_rows;
    }
    // With the state: a raw byte payload fails at the first argument,
    // optional or not; a row without arguments runs.
    const auto late = call(dispatcher, name, bytes);
    ASSERT_TRUE(late.answer) << name;
    if (spec.args.empty()) {
      EXPECT_TRUE(late.answer->ok) << name;
      if (!spec.takes_state) {
        EXPECT_TRUE(early.answer->ok) << name;
      }
    } else {
      // The decoder's bytes-payload message, naming the row's first argument.
      const std::string key(spec.args.front().key);
      EXPECT_EQ(late.answer->body, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                                       " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
  }
  // Only 11 rows run without the state; the remaining 107 must report it.
  EXPECT_EQ(free_rows, 11u);
}

TEST_F(DispatcherTest, ArgumentEdgeCases) {
  ASSERT_TRUE(app_.state().manage(std::make_shared<AppState>(AppStateInit{})));
  const Dispatcher dispatcher(recording());
  // Whole-number kinds accept only JSON integers in range: 3.0 and 1e0 are floats and are shown in
  // float form, and strings or null are refused. A non-object payload counts as missing every key.
  // Optional keys may be null or absent and echo as null. A required key given null passes, as
  // open_compare_window shows, but its absence fails. 18446744073709551616 is beyond the unsigned
  // 64-bit range, so the parser reads it as a float and the error is a type error. List errors
  // give the failing element's index. Disposal matches lower case only, and a Number given 1
  // echoes 1.0. Command names match exactly, so case, a trailing space or a hyphen make them
  // unknown.
  const struct {
    std::string name;
    std::string args;
    std::string answer;  // the decoded arguments, or the error text
    bool ok;
  } cases[] = {
      {"get_file", "{}", "invalid args `id` for command `get_file`: command get_file missing required key id", false},
      {"get_file", "[1]", "invalid args `id` for command `get_file`: command get_file missing required key id", false},
      {"get_file", "{\"id\": 3.0}",
       "invalid args `id` for command `get_file`: invalid type: floating point `3.0`, expected a whole number from "
       "-9223372036854775808 to 9223372036854775807",
       false},
      {"get_file", "{\"id\": 1e0}",
       "invalid args `id` for command `get_file`: invalid type: floating point `1.0`, expected a whole number from "
       "-9223372036854775808 to 9223372036854775807",
       false},
      {"get_file", "{\"id\": \"3\"}",
       "invalid args `id` for command `get_file`: invalid type: string \"3\", expected a whole number from "
       "-9223372036854775808 to 9223372036854775807",
       false},
      {"get_file", "{\"id\": 9223372036854775808}",
       "invalid args `id` for command `get_file`: invalid value: integer `9223372036854775808`, expected a whole "
       "number from -9223372036854775808 to 9223372036854775807",
       false},
      {"get_file", "{\"id\": null}",
       "invalid args `id` for command `get_file`: invalid type: null, expected a whole number from "
       "-9223372036854775808 to 9223372036854775807",
       false},
      {"get_file", "{\"id\": 3, \"extra\": true}", R"({"id":3})", true},
      {"get_file", "{\"id\": -9223372036854775808}", R"({"id":-9223372036854775808})", true},
      {"list_issues", "{\"kind\": null, \"offset\": 0, \"limit\": 50}",
       R"({"kind":null,"sourceId":null,"offset":0,"limit":50})", true},
      {"list_issues", "{\"kind\": 5, \"offset\": 0, \"limit\": 50}",
       "invalid args `kind` for command `list_issues`: invalid type: integer `5`, expected a string", false},
      {"remote_agent_diagnostics", "{\"agentId\": \"a\", \"limit\": 4294967296}",
       "invalid args `limit` for command `remote_agent_diagnostics`: invalid value: integer `4294967296`, expected a "
       "whole number from 0 to 4294967295",
       false},
      {"remote_agent_diagnostics", "{\"agentId\": \"a\", \"limit\": 4294967295}",
       R"({"agentId":"a","offset":null,"limit":4294967295})", true},
      {"set_agent_thumbnail_settings",
       "{\"agentId\": \"a\", \"format\": \"webp\", \"quality\": 256, \"recomputeAll\": false}",
       "invalid args `quality` for command `set_agent_thumbnail_settings`: invalid value: integer `256`, expected a "
       "whole number from 0 to 255",
       false},
      {"set_agent_thumbnail_settings",
       "{\"agentId\": \"a\", \"format\": \"webp\", \"quality\": 255, \"recomputeAll\": false}",
       R"({"agentId":"a","format":"webp","quality":255,"recomputeAll":false})", true},
      {"find_similar_files", "{\"fileId\": 1, \"limit\": -1}",
       "invalid args `limit` for command `find_similar_files`: invalid value: integer `-1`, expected a whole number "
       "from 0 to 18446744073709551615",
       false},
      {"find_similar_files", "{\"fileId\": 1, \"limit\": 18446744073709551616}",
       "invalid args `limit` for command `find_similar_files`: invalid type: floating point `1.8446744073709552e+19`, "
       "expected a whole number from 0 to 18446744073709551615",
       false},
      {"remove_missing_files", "{\"ids\": [1, \"2\"]}",
       "invalid args `ids` for command `remove_missing_files`: element 1: invalid type: string \"2\", expected a whole "
       "number from -9223372036854775808 to 9223372036854775807",
       false},
      {"remove_missing_files", "{\"ids\": []}", R"({"ids":[]})", true},
      {"remove_duplicate_files", "{\"ids\": [1], \"disposal\": \"Bin\"}",
       "invalid args `disposal` for command `remove_duplicate_files`: invalid value: string \"Bin\", expected one of "
       "\"delete\", \"bin\", \"stage\"",
       false},
      {"remove_duplicate_files", "{\"ids\": [1], \"disposal\": \"bin\"}", R"({"ids":[1],"disposal":"bin"})", true},
      {"start_duplicate_scan", "{\"threshold\": 1}", R"({"threshold":1.0,"sourceId":null})", true},
      {"start_duplicate_scan", "{\"threshold\": \"0.5\"}",
       "invalid args `threshold` for command `start_duplicate_scan`: invalid type: string \"0.5\", expected a number",
       false},
      {"open_compare_window", "{\"session\": null}", R"({"session":null})", true},
      {"open_compare_window", "{}",
       "invalid args `session` for command `open_compare_window`: command open_compare_window missing required key "
       "session",
       false},
      {"pair_remote_agent", "{\"input\": \"x\"}",
       "invalid args `input` for command `pair_remote_agent`: invalid type: string \"x\", expected a pairing input "
       "object",
       false},
      {"vault_call", "{\"method\": \"m\"}", R"({"method":"m","params":null})", true},
      {"accept_agreement", "{\"version\": \"1\"}",
       "invalid args `version` for command `accept_agreement`: invalid type: string \"1\", expected a whole number "
       "from -9223372036854775808 to 9223372036854775807",
       false},
      {"set_agent_processing", "{\"agentId\": \"a\", \"paused\": 1}",
       "invalid args `paused` for command `set_agent_processing`: invalid type: integer `1`, expected true or false",
       false},
      {"Get_file", "{\"id\": 1}", "Command Get_file not found", false},
      {"get_file ", "{\"id\": 1}", "Command get_file  not found", false},
      {"get-file", "{\"id\": 1}", "Command get-file not found", false},
      {"", "{}", "Command  not found", false},
  };
  for (const auto& c : cases) {
    const auto result = call(dispatcher, c.name, parse(c.args));
    // handled must be false exactly for names find_command does not know; their not-found text
    // comes from call.
    EXPECT_EQ(result.handled, find_command(c.name) != nullptr) << c.name;
    ASSERT_TRUE(result.answer) << c.name << " " << c.args;
    EXPECT_EQ(result.answer->ok, c.ok) << c.name << " " << c.args << ": " << result.answer->body;
    EXPECT_EQ(result.answer->body, c.ok ? recorded(c.name, ordered_json::parse(c.answer)) : c.answer)
        << c.name << " " << c.args;
  }
}

TEST_F(DispatcherTest, BodiesErrorsAndMissingBodies) {
  // Only three rows get bodies and every other row has none. A body's own error text comes back
  // unchanged, an exception's message is wrapped with the command name, and a row without a body
  // says it is not built yet, but only after its arguments decode.
  CommandBodies bodies;
  bodies.set("get_settings", [](CommandCall&) -> CommandResult { return std::unexpected("no settings here"); });
  bodies.set("get_stats", [](CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
  bodies.set("selftest_enabled", [](CommandCall&) -> CommandResult { throw std::runtime_error("bang"); });
  const Dispatcher dispatcher(std::move(bodies));
  ASSERT_TRUE(app_.state().manage(std::make_shared<AppState>(AppStateInit{})));
  const struct {
    std::string name;
    std::string args;
    std::string error;
  } cases[] = {
      {"get_settings", "{}", "no settings here"},
      {"get_stats", "{}", "The command get_stats failed: boom"},
      {"selftest_enabled", "{}", "The command selftest_enabled failed: bang"},
      {"get_file", "{\"id\": 1}", "The command get_file is not built yet."},
      {"forget_library", "{\"path\": \"/x\"}", "The command forget_library is not built yet."},
      // Arguments are still decoded before the missing body is reported.
      {"forget_library", "{}",
       "invalid args `path` for command `forget_library`: command forget_library missing required key path"},
  };
  for (const auto& c : cases) {
    const auto result = call(dispatcher, c.name, parse(c.args));
    ASSERT_TRUE(result.answer) << c.name;
    EXPECT_FALSE(result.answer->ok) << c.name;
    EXPECT_EQ(result.answer->body, c.error);
  }
}

TEST_F(DispatcherTest, BuiltInBodiesWorkBeforeTheStateAndOthersWaitForIt) {
  // set_menu_theme and licence_text answer without the state. The licence reply reports no licence
  // files because data_/share was never created. app_info gives the state error until manage is
  // called.
  const Dispatcher dispatcher;  // the program's own bodies
  const auto theme = call(dispatcher, "set_menu_theme", parse("{\"theme\": \"dark\"}"));
  ASSERT_TRUE(theme.answer);
  EXPECT_TRUE(theme.answer->ok);
  EXPECT_EQ(theme.answer->body, "null");
  const auto licence = call(dispatcher, "licence_text", parse("{\"file\": \"MIT.txt\"}"));
  ASSERT_TRUE(licence.answer);
  EXPECT_EQ(licence.answer->body, "this build has no licence files");
  const auto info = call(dispatcher, "app_info", json::object());
  ASSERT_TRUE(info.answer);
  EXPECT_EQ(info.answer->body.rfind("state not managed for field `state` on command `app_info`", 0), 0u);

  ASSERT_TRUE(app_.state().manage(std::make_shared<AppState>(AppStateInit{})));
  // With the state managed, get_import_plan reaches its row and answers that it is not built yet.
  const auto later = call(dispatcher, "get_import_plan", json::object());
  ASSERT_TRUE(later.answer);
  EXPECT_EQ(later.answer->body, "The command get_import_plan is not built yet.");
}
