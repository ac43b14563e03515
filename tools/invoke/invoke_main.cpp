// Runs commands from JSON lines {"cmd": NAME, "args": {...}} through the dispatcher, with no
// window, and prints one line per call: {"ok": VALUE} or {"err": TEXT}. Events print as
// {"event": NAME, "payload": ...} (with "label" when sent to one window).
// `--describe` prints every registered command instead (name, mode, lane, shapes; JSON, sorted
// by name): the source of web/shared/commands.gen.ts and of the command-names test.
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "main/application.h"
#include "main/command_registry.h"
#include "platform/credential_store.h"
#include "shell/bridge.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"

namespace {

std::mutex out_mutex;

void print_line(const quillory::Json& value) {
  std::lock_guard lock(out_mutex);
  std::string line = quillory::dump_json(value);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintingShell : public quillory::shell::Shell {
 public:
  void emit(std::string_view event, const quillory::Json& payload) override {
    print_line({{"event", event}, {"payload", payload}});
  }
  void emit_to(std::string_view label, std::string_view event, const quillory::Json& payload) override {
    print_line({{"event", event}, {"label", label}, {"payload", payload}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quillory;
  bool memory_credentials = false;
  std::string window = "main";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--memory-credentials")) memory_credentials = true;
    else if (!std::strcmp(argv[i], "--window") && i + 1 < argc) window = argv[++i];
    else if (!std::strcmp(argv[i], "--describe") && argc == 2) {
      // One command a line, so a change to one shows as one changed line.
      Json commands = describe_command_table(application_command_table());
      std::string text = "[\n";
      for (size_t k = 0; k < commands.size(); ++k)
        text += dump_json(commands[k]) + (k + 1 < commands.size() ? ",\n" : "\n");
      text += "]\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else {
      std::fprintf(stderr,
                   "usage: invoke [--memory-credentials] [--window LABEL] < calls.jsonl\n"
                   "       invoke --describe\n");
      return 2;
    }
  }
  PrintingShell shell;
  ApplicationOptions options;
  options.shell = &shell;
  if (memory_credentials) options.credentials = platform::make_memory_credential_store();
  // Commands only: the long-lived services (servers) are not started.
  Application app(std::move(options));
  // Calls can be megabytes long (a whole canvas's nodes): read stdin in blocks, not a character at a
  // time through the C library.
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object() || !(*parsed)["cmd"].is_string()) {
      print_line({{"err", parsed ? std::string("expected {\"cmd\": NAME, \"args\": {...}}") : parsed.error().text()}});
      continue;
    }
    Json& call = *parsed;
    std::string name = call["cmd"].get<std::string>();
    Json args = call.contains("args") ? call["args"] : Json::object();
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    bool handled = app.dispatch(Invocation{name, std::move(args), window},
                                [&promise](CommandReply reply) { promise.set_value(std::move(reply)); });
    if (!handled) {
      print_line({{"err", command_not_found_text(name)}});
      continue;
    }
    print_line(quillory::shell::reply_envelope(future.get()));
  }
  app.stop();
  return 0;
}
