#pragma once
// Named commands from the pages: an exact-name table, argument decoding with the fixed
// rejection texts, and exactly one reply per call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/command_shape.h"
#include "shell/service_configs.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory {
class TaskRuntime;
namespace shell {
class Shell;
}
namespace platform {
class CredentialStore;
}

// Process-wide services a command may use. Owned by start-up (or by a test / tools/invoke).
struct AppContext {
  std::filesystem::path data_dir;  // application data folder
  TaskRuntime* runtime = nullptr;
  shell::Shell* shell = nullptr;  // events and windows
  platform::CredentialStore* credentials = nullptr;
  // What each service holds for its handlers (its subsystem's addresses).
  ServiceConfigs configs;
  template <class T>
  const T& config() const {
    return configs.get<T>();
  }
};

// Decodes a command's arguments by lower camel-case key, with the dispatcher's rejection texts.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json* args);  // args == nullptr: a bytes payload

  std::string_view command() const { return command_; }
  const Json& raw() const;  // the arguments object (an empty object for a bytes payload)

  // "invalid args `{key}` for command `{cmd}`: {detail}", coded InvalidArguments
  Error invalid(std::string_view key, std::string_view detail) const;

  // The value under `key`: missing -> "command {} missing required key {}"; bytes payload ->
  // "command {} expected a value for key {} but the IPC call used a bytes payload".
  Result<std::reference_wrapper<const Json>> required(std::string_view key) const;
  // nullptr when missing or null.
  Result<const Json*> optional(std::string_view key) const;

  // Typed reads built on the two above; decoding errors are wrapped in the invalid-args frame.
  template <class T, class F>
  Result<T> required_as(std::string_view key, F&& decode) const {
    auto v = required(key);
    if (!v) return fail(std::move(v).error());
    auto r = decode(v->get());
    if (!r) return fail(invalid(key, r.error().text()));
    return std::move(*r);
  }
  template <class T, class F>
  Result<std::optional<T>> optional_as(std::string_view key, F&& decode) const {
    auto v = optional(key);
    if (!v) return fail(std::move(v).error());
    if (!*v) return std::optional<T>{};
    auto r = decode(**v);
    if (!r) return fail(invalid(key, r.error().text()));
    return std::optional<T>(std::move(*r));
  }

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<std::optional<int64_t>> optional_i64(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<std::optional<double>> optional_f64(std::string_view key) const;
  Result<Json> value(std::string_view key) const;  // any JSON value, required

 private:
  std::string command_;
  const Json* args_;
};

struct CommandCall {
  AppContext& app;
  CommandArgs args;
  std::string window_label;  // the calling window ("" when called outside a window)
};

using CommandReply = Result<Json>;
using CommandHandler = std::function<CommandReply(CommandCall&)>;
using Responder = std::function<void(CommandReply)>;

enum class CommandMode {
  Sync,         // on the calling (main) thread
  SyncOffMain,  // synchronous in the table, but waits on the network or a child process:
                // runs on the blocking pool with the same reply
  Async,        // a task on the worker pool; the handler runs on the blocking pool
};

// The one lane of every command that works on library.db: off the main thread, so no window waits
// on SQLite, and one at a time in call order, so every caller hears back in the order it asked.
inline constexpr const char* kLibraryDatabaseLane = "library-database";

class CommandTable {
 public:
  // Adds a row; a duplicate name or a shape that does not read is a programming error (aborts).
  // `shape` says what the command takes and replies (command_shape.h), e.g.
  // "{path: string, dir?: string} -> string". SyncOffMain commands that share a `lane` run one at
  // a time in call order (the lane defaults to the command's name), as they would have on the main
  // thread.
  void add(std::string name, CommandMode mode, std::string_view shape, CommandHandler handler,
           std::string lane = {});
  struct Row {
    CommandMode mode;
    CommandHandler handler;
    std::string lane;
    CommandShape shape;
  };
  const Row* find(std::string_view name) const;
  const std::unordered_map<std::string, Row>& rows() const { return rows_; }

 private:
  std::unordered_map<std::string, Row> rows_;
};

struct Invocation {
  std::string name;
  std::optional<Json> args;  // nullopt: the call carried a raw bytes body
  std::string window_label;
};

// Handles a call whose name is in the table and returns true; `respond` is then called exactly
// once (on this thread for Sync, else on a pool thread). Unknown names return false without
// replying: the caller rejects with `command_not_found_text`.
bool invoke_dispatcher(const CommandTable& table, AppContext& app, Invocation call, Responder respond);

std::string command_not_found_text(std::string_view name);  // "Command {} not found"

// "sync", "sync_off_main" or "async".
std::string_view command_mode_name(CommandMode mode);

// Every row sorted by name: {"name", "mode", "lane" (sync_off_main only), "shape" (the canonical
// text), "args" (fields_json), "reply" (type_json)}. What `tools/invoke --describe` prints.
Json describe_command_table(const CommandTable& table);

}  // namespace quillory
