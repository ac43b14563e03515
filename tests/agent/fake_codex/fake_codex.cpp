// A scripted stand-in for the Codex app server, for the agent's tests. Copied into a folder of
// the test's as "codex"; it reads scenario.json beside itself and appends what it saw there:
// calls.jsonl (argv, the two variables, pid) for every run, received.jsonl (each line read) for
// app-server runs. Requests "fake/script" carry steps that write, sleep, hold and exit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path g_dir;
json g_scenario = json::object();

// Read again before each request, so a test can change what the next answer is.
void load_scenario() {
  std::ifstream in(g_dir / "scenario.json");
  g_scenario = in ? json::parse(in, nullptr, false) : json::object();
  if (g_scenario.is_discarded() || !g_scenario.is_object()) g_scenario = json::object();
}

void append(const char* name, const std::string& line) {
  std::ofstream out(g_dir / name, std::ios::app | std::ios::binary);
  out << line << '\n';
}

void write_out(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(9);
    done += static_cast<size_t>(n);
  }
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// "$id", "$id_text" and "$id_float" stand for the current request's id.
json with_id(const json& value, uint64_t id) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "$id") return id;
    if (s == "$id_text") return std::to_string(id);
    if (s == "$id_float") return static_cast<double>(id);
    return value;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(with_id(v, id));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = with_id(v, id);
    return out;
  }
  return value;
}

void reply(const json& id, const json& result) { write_out(1, json{{"id", id}, {"result", result}}.dump() + "\n"); }

std::vector<std::pair<json, json>> g_held;

void run_steps(const json& id, const json& steps) {
  const uint64_t num = id.is_number_unsigned() ? id.get<uint64_t>() : 0;
  for (const auto& step : steps) {
    if (step.contains("stdout")) write_out(1, step["stdout"].get<std::string>());
    if (step.contains("stdout_hex")) write_out(1, unhex(step["stdout_hex"].get<std::string>()));
    if (step.contains("stderr")) write_out(2, step["stderr"].get<std::string>());
    if (step.contains("stderr_hex")) write_out(2, unhex(step["stderr_hex"].get<std::string>()));
    if (step.contains("stderr_fill")) {
      // Lines of 99 bytes and a line feed, until the count is written.
      const size_t total = step["stderr_fill"].get<size_t>();
      std::string chunk;
      for (int i = 0; i < 100; ++i) chunk += std::string(99, 'e') + "\n";
      for (size_t done = 0; done < total; done += chunk.size()) write_out(2, chunk);
    }
    if (step.contains("long_reply")) {
      // A reply whose line has `long_reply` bytes of padding in its result.
      const size_t pad = step["long_reply"].get<size_t>();
      write_out(1, "{\"id\":" + id.dump() + ",\"result\":\"" + std::string(pad, 'x') + "\"}\n");
    }
    if (step.contains("json")) write_out(1, with_id(step["json"], num).dump() + "\n");
    if (step.contains("reply")) reply(id, step["reply"]);
    if (step.contains("hold_reply")) g_held.emplace_back(id, step["hold_reply"]);
    if (step.contains("release_held")) {
      for (auto it = g_held.rbegin(); it != g_held.rend(); ++it) reply(it->first, it->second);
      g_held.clear();
    }
    if (step.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    if (step.contains("read_line")) {
      // Waits for the next line (an answer of the page) before going on.
      std::string line;
      if (!std::getline(std::cin, line)) std::exit(0);
      append("received.jsonl", line);
    }
    if (step.contains("exit")) std::exit(step["exit"].get<int>());
  }
}

int app_server() {
  if (g_scenario.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  if (g_scenario.contains("exit_at_start")) {
    if (g_scenario.contains("stderr_at_start")) write_out(2, g_scenario["stderr_at_start"].get<std::string>());
    return g_scenario["exit_at_start"].get<int>();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    append("received.jsonl", line);
    load_scenario();
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("method") || !message.contains("id"))
      continue;
    const json id = message["id"];
    const std::string method = message["method"].get<std::string>();
    const json params = message.value("params", json());
    if (method == "initialize") {
      const std::string how = g_scenario.value("initialize", "ok");
      if (g_scenario.contains("initialize_delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(g_scenario["initialize_delay_ms"].get<int>()));
      if (how == "ok") reply(id, json{{"userAgent", "fake-codex"}});
      if (how == "error") write_out(1, json{{"id", id}, {"error", {{"message", "bad init"}}}}.dump() + "\n");
      if (how == "exit") return 3;
      continue;  // "silent": no answer
    }
    if (method == "account/read") {
      reply(id, g_scenario.value("account", json{{"account", nullptr}}));
      continue;
    }
    if (method == "fake/echo") {
      reply(id, params);
      continue;
    }
    if (method == "fake/script") {
      run_steps(id, params.value("steps", json::array()));
      continue;
    }
    if (method == "fake/hang") continue;
    write_out(1, json{{"id", id}, {"error", {{"code", -32601}, {"message", "unknown method " + method}}}}.dump() + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  g_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  load_scenario();

  json record = json::object();
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  for (const char* name : {"CODEX_HOME", "GLIMRA_CODEX_API_KEY"}) {
    const char* value = std::getenv(name);
    record[name] = value ? json(value) : json();
  }
  record["pid"] = ::getpid();
  append("calls.jsonl", record.dump());

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args == std::vector<std::string>{"--version"}) {
    if (g_scenario.value("version_exit", 0) != 0) {
      write_out(2, g_scenario.value("version_stderr", "") + "\n");
      return g_scenario["version_exit"].get<int>();
    }
    write_out(1, g_scenario.value("version", "codex-cli 0.142.5") + "\n");
    return 0;
  }
  if (args == std::vector<std::string>{"login", "status"}) {
    if (g_scenario.contains("login_stdout_hex"))
      write_out(1, unhex(g_scenario["login_stdout_hex"].get<std::string>()));
    else
      write_out(1, g_scenario.value("login_stdout", std::string("Logged in using ChatGPT\n")));
    write_out(2, g_scenario.value("login_stderr", std::string()));
    return g_scenario.value("login_exit", 0);
  }
  if (args == std::vector<std::string>{"app-server", "--listen", "stdio://"}) return app_server();
  std::cerr << "fake codex: unexpected arguments\n";
  return 2;
}
