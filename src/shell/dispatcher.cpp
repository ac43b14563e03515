/*
 * Holds the command table and carries a call from lookup to reply. A row is registered with its
 * parsed shape, and invoke_dispatcher finds it by exact name and runs its handler inline, in a
 * serial lane or as a pool task, according to its mode. Each of those ways ends in run_handler,
 * which wraps the arguments in CommandArgs, turns exceptions into error replies and filters the
 * texts of returned errors. Rows are referred to by pointer while jobs wait, so the table and the
 * context must outlive queued calls.
 */
#include "shell/dispatcher.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "support/log.h"
#include "support/redaction.h"
#include "support/task_runtime.h"

namespace quillory {

namespace {
// raw() returns a reference, so the fallback object needs static lifetime.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}
}  // namespace

// The command name is copied but the arguments are merely pointed to, so the Json must outlive
// this object and the references it gives out.
CommandArgs::CommandArgs(std::string_view command, const Json* args) : command_(command), args_(args) {}

const Json& CommandArgs::raw() const { return args_ && args_->is_object() ? *args_ : empty_object(); }

Error CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail), ErrorCode::InvalidArguments);
}

Result<std::reference_wrapper<const Json>> CommandArgs::required(std::string_view key) const {
  if (!args_)
    return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         command_, key)));
  const Json* v = json::find(*args_, key);
  // A missing key is refused, but a key holding null passes and its value is returned. Whether
  // null is acceptable is up to the decoder or the handler.
  if (!v) return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return std::cref(*v);
}

Result<const Json*> CommandArgs::optional(std::string_view key) const {
  // A bytes payload is an error even for an optional key, since there is no object in which the
  // key could be absent.
  if (!args_)
    return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         command_, key)));
  const Json* v = json::find(*args_, key);
  if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
  return v;
}

// The typed readers differ in their decoder alone. In the required forms a null reaches that
// decoder; the optional forms turn it into an empty optional first.
Result<std::string> CommandArgs::string(std::string_view key) const { return required_as<std::string>(key, json::to_string); }
Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  return optional_as<std::string>(key, json::to_string);
}
Result<bool> CommandArgs::boolean(std::string_view key) const { return required_as<bool>(key, json::to_bool); }
Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  return optional_as<bool>(key, json::to_bool);
}
Result<int64_t> CommandArgs::i64(std::string_view key) const { return required_as<int64_t>(key, json::to_i64); }
Result<std::optional<int64_t>> CommandArgs::optional_i64(std::string_view key) const {
  return optional_as<int64_t>(key, json::to_i64);
}
Result<double> CommandArgs::f64(std::string_view key) const { return required_as<double>(key, json::to_f64); }
Result<std::optional<double>> CommandArgs::optional_f64(std::string_view key) const {
  return optional_as<double>(key, json::to_f64);
}
Result<Json> CommandArgs::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(std::move(v).error());
  // Copies the value, so unlike the result of required() it may outlive the arguments.
  return v->get();
}

void CommandTable::add(std::string name, CommandMode mode, std::string_view shape, CommandHandler handler,
                       std::string lane) {
  // Parsing at registration makes a malformed shape stop the program when the command is added,
  // not when it is first called or described.
  auto parsed = parse_command_shape(shape);
  if (!parsed) {
    log_info("dispatcher", "command {}: {}", name, parsed.error());
    std::abort();
  }
  // Must come before the name is moved into the map. A lane of its own still makes calls of the
  // same SyncOffMain command wait for each other.
  if (lane.empty()) lane = name;
  auto [it, inserted] =
      rows_.emplace(std::move(name), Row{mode, std::move(handler), std::move(lane), std::move(*parsed)});
  if (!inserted) {
    // The name may already have been moved from, so the log takes it from the row that was there
    // first.
    log_info("dispatcher", "command {} registered twice", it->first);
    std::abort();
  }
}

// The pointer stays valid when further rows are added, since unordered_map does not move its
// elements; queued jobs depend on this.
const CommandTable::Row* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(std::string(name));
  return it == rows_.end() ? nullptr : &it->second;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string_view command_mode_name(CommandMode mode) {
  switch (mode) {
    case CommandMode::Sync: return "sync";
    case CommandMode::SyncOffMain: return "sync_off_main";
    case CommandMode::Async: return "async";
  }
  return "sync";
}

Json describe_command_table(const CommandTable& table) {
  // Sorting pointers avoids copying rows with their handlers, and gives a stable listing that the
  // hash map's own order would not.
  std::vector<const std::pair<const std::string, CommandTable::Row>*> rows;
  for (const auto& entry : table.rows()) rows.push_back(&entry);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::array();
  for (const auto* entry : rows) {
    const CommandTable::Row& row = entry->second;
    Json command = {{"name", entry->first}, {"mode", command_mode_name(row.mode)}};
    // The other modes ignore the lane, so naming it for them would suggest an ordering that does
    // not exist.
    if (row.mode == CommandMode::SyncOffMain) command["lane"] = row.lane;
    command["shape"] = shape_text(row.shape);
    command["args"] = fields_json(row.shape.args);
    command["reply"] = type_json(row.shape.reply);
    out.push_back(std::move(command));
  }
  return out;
}

namespace {

// Error texts may quote what a peer sent back, and a proxy that echoes the request sends back
// its own credentials: no reply carries them.
CommandReply without_remembered_secrets(CommandReply reply) {
  if (reply) return reply;
  const Error& error = reply.error();
  std::string text = redact_remembered_secrets(error.text());
  if (text == error.text()) return reply;
  // The error is rebuilt with both of its codes, so callers that branch on the kind of error see
  // no difference after the text changes.
  return fail(Error(std::move(text), error.code(), error.sqlite_code()));
}

CommandReply run_handler(const CommandTable::Row& row, AppContext& app, const Invocation& call) {
  try {
    // CommandArgs points into call.args, so the invocation must stay alive and unmoved until the
    // handler returns. A call without args becomes a null pointer, which stands for the bytes
    // payload.
    CommandCall command{app, CommandArgs(call.name, call.args ? &*call.args : nullptr), call.window_label};
    return without_remembered_secrets(row.handler(command));
  } catch (const std::exception& e) {
    // No exception crosses the bridge: the page gets the text.
    log_info("dispatcher", "command {} threw: {}", call.name, e.what());
    return fail(e.what());
  } catch (...) {
    return fail(fmt::format("command {} failed", call.name));
  }
}

// One queue per lane; a lane drains on one blocking-pool thread at a time.
class SerialLanes {
 public:
  // Appends the job and starts a drain if none is active. When B is posted while A runs, B just
  // joins the queue and the thread running A takes it next, which keeps call order.
  void post(TaskRuntime& runtime, const std::string& lane, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      Lane& l = lanes_[lane];
      l.jobs.push_back(std::move(job));
      // An active drain clears this flag under the same mutex and after finding the queue empty,
      // so a job added here cannot be left behind.
      if (l.running) return;
      l.running = true;
    }
    // Spawned after the lock is released, so the pool is not called with the mutex held.
    runtime.spawn_blocking([this, lane] { drain(lane); });
  }

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };
  void drain(const std::string& lane) {
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        Lane& l = lanes_[lane];
        if (l.jobs.empty()) {
          l.running = false;
          return;
        }
        job = std::move(l.jobs.front());
        l.jobs.pop_front();
      }
      // Runs without the lock, so other threads, or the job itself, can post meanwhile. A job must
      // not throw: the flag would stay set and later jobs in this lane would wait forever.
      job();
    }
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Lane> lanes_;
};

// One set of lanes for the process, so equal lane names share a queue even when they come from
// different tables.
SerialLanes& serial_lanes() {
  static SerialLanes* lanes = new SerialLanes();  // lives past static destruction
  return *lanes;
}

}  // namespace

bool invoke_dispatcher(const CommandTable& table, AppContext& app, Invocation call, Responder respond) {
  const CommandTable::Row* row = table.find(call.name);
  // The responder has not been called at this point, which leaves the rejection to the caller.
  if (!row) return false;
  // Without a runtime each mode runs inline, and the reply arrives before this function returns.
  if (row->mode == CommandMode::Sync || !app.runtime) {
    respond(run_handler(*row, app, call));
    return true;
  }
  // The job owns the call and the responder, but holds the row and the context by address.
  auto job = [row, &app, call = std::move(call), respond = std::move(respond)]() mutable {
    respond(run_handler(*row, app, call));
  };
  if (row->mode == CommandMode::SyncOffMain) {
    serial_lanes().post(*app.runtime, row->lane, std::move(job));
  } else {
    TaskRuntime* runtime = app.runtime;
    // The worker task does no more than pass the job to the blocking pool, so a slow handler does
    // not hold up a worker. No lane is involved: async calls may overlap and finish in a different
    // order than they were made.
    runtime->spawn([runtime, job = std::move(job)]() mutable { runtime->spawn_blocking(std::move(job)); });
  }
  return true;
}

}  // namespace quillory
