// The command channel's dispatcher: the table of every command the page may
// invoke (its arguments, whether it runs at once or as a task, whether it
// needs the application's state), the decoding of arguments, and the
// hand-over to the command's body. It only matches, decodes and hands over;
// bodies live with the features they belong to.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/disposal/disposal.h"

namespace morvane::desktop {

class AppHandle;
struct Invoke;
struct AppState;

// Sync commands run inside dispatch() on the caller's thread (the command
// thread) and have answered when it returns; tasks run on the program's
// executor and answer when their body ends.
enum class CommandRuns { Sync, Task };

enum class ArgKind {
  String,
  Integer,          // whole number in the signed 64-bit range, no fraction or exponent
  Unsigned,         // whole number from 0 to 2^64-1
  Unsigned32,       // whole number from 0 to 4294967295
  Byte,             // whole number from 0 to 255
  Number,           // any number
  Boolean,
  IntegerList,      // array of Integer
  UnsignedList,     // array of Unsigned
  StringList,       // array of String
  Object,           // any object, passed on as it is
  AnyValue,         // any value, null included
  Disposal,         // "delete", "bin" or "stage"
  ListQuery,        // the browsing commands' file-list query: an object until its reader exists
  PairAgentInput,   // the pairing input: an object until its reader exists
  RuleSet,          // a reference-rule set: an object until its reader exists
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;  // absent or null means "not given"
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;  // decoded in this order
  CommandRuns runs;
  bool takes_state;  // needs AppState from the state store
};

// Every command, in alphabetical order of name.
const std::vector<CommandSpec>& command_table();
// Exact, byte-for-byte match; null when the name is not a command.
const CommandSpec* find_command(std::string_view name);

// One decoded argument; monostate for an optional argument not given.
using ArgValue = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool,
                              std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<std::string>,
                              nlohmann::json, base::Disposal>;

class CommandArgs {
 public:
  void add(std::string_view key, ArgValue value);
  // Null when the key is not an argument, or is an argument not given.
  const ArgValue* find(std::string_view key) const;
  template <class T>
  const T* get(std::string_view key) const {
    const ArgValue* v = find(key);
    return v == nullptr ? nullptr : std::get_if<T>(v);
  }
  // The decoded arguments, in decoding order, as JSON (null for not given);
  // what a recording body keeps.
  nlohmann::ordered_json to_json() const;

 private:
  std::vector<std::pair<std::string, ArgValue>> values_;
};

struct CommandCall {
  AppHandle& app;
  const CommandSpec& spec;
  std::shared_ptr<AppState> state;  // set when the row takes state
  CommandArgs args;
};

// A body answers its result (written as JSON, keys in the order given) or
// one error text meant for the user.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandBody = std::function<CommandResult(CommandCall&)>;

// The bodies by command name. A command without a body answers "The
// command {name} is not built yet." once its arguments are decoded.
class CommandBodies {
 public:
  // The bodies this program has.
  static CommandBodies built_in();

  void set(std::string_view name, CommandBody body);
  const CommandBody* find(std::string_view name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// Decodes the invoke's arguments for `spec`; the error is the page's text
// ("invalid args `{key}` for command `{name}`: ...").
std::expected<CommandArgs, std::string> decode_arguments(const CommandSpec& spec, const Invoke& invoke);

// What a body that reads an argument further says when it cannot:
// "invalid args `{key}` for command `{name}`: {reason}", and a reason of
// the form "invalid type: {what was found}, expected {expected}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

// "state not managed for field `state` on command `{name}`. ..."
std::string state_not_managed_text(std::string_view command);
// "Command {name} not found": what the caller answers when dispatch says false.
std::string command_not_found_text(std::string_view name);
// "The command {name} is not built yet."
std::string not_built_text(std::string_view command);

class Dispatcher {
 public:
  explicit Dispatcher(CommandBodies bodies = CommandBodies::built_in());

  // False, leaving the invoke untouched, when its name is not a command.
  // Otherwise true: a sync command has answered through the invoke's
  // channel; a task command has been moved to the executor and answers
  // later. State and argument failures answer the same way, only for a task
  // from the task. Must be called from one thread at a time (the command
  // thread): sync bodies rely on running one at a time.
  bool dispatch(AppHandle& app, Invoke& invoke) const;

 private:
  std::shared_ptr<const CommandBodies> bodies_;
};

// The program's dispatcher with the built-in bodies.
bool dispatch_command(AppHandle& app, Invoke& invoke);

}  // namespace morvane::desktop
