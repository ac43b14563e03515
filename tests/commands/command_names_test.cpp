// The application's command surface: the registered table must equal web/shared/commands.json,
// the checked-in output of `tools/invoke --describe` that the pages' typed calls are generated
// from. After changing a registration, `make commands` refreshes both files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "commands/library_commands.h"
#include "main/command_registry.h"

namespace quillory {
namespace {

// Ends the failure messages below, so that whoever breaks the table reads at once how to refresh
// the file.
const char* const kRefresh = "; refresh web/shared/commands.json with `make commands`";

// Keyed by name, so the order of the file doesn't matter; if a name came twice, the later entry
// would win. A file that can't be read gives an empty text, which fails to parse and is reported
// here. ADD_FAILURE is used since gtest's ASSERT macros can't leave a function that returns a
// value.
std::map<std::string, Json> described_in_file() {
  std::ifstream in(QUILLORY_COMMANDS_JSON);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  std::map<std::string, Json> out;
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << QUILLORY_COMMANDS_JSON << " does not hold a JSON array";
    return out;
  }
  for (const Json& c : *parsed) out[c.at("name").get<std::string>()] = c;
  return out;
}

// Names the pages will call once their subsystem registers them, with whether they run as a
// task. Once registered, a name is also in the described surface (and may leave this list).
const std::map<std::string, bool>& commands_still_to_come() {
  static const std::map<std::string, bool> names = {
      {"agent_analyze_glimra", true},      {"agent_cancel_openai", false},
      {"agent_codex_request", true},       {"agent_codex_respond", false},
      {"agent_codex_restart", true},       {"agent_codex_start", true},
      {"agent_codex_status", true},        {"agent_codex_stop", false},
      {"agent_install_codex", true},       {"agent_list_openai_models", true},
      {"agent_open_auth_url", false},      {"agent_openai_chat", true},
      {"agent_query_api_balance", true},   {"agent_test_api_connection", true},
      {"chat_conversation_count", false},  {"chat_copy_generated_file", false},
      {"chat_create_file", true},          {"chat_delete_conversation", false},
      {"chat_get_summary", false},         {"chat_list_conversations", false},
      {"chat_list_messages", false},       {"chat_migrate_legacy", false},
      {"chat_upsert_attachment", false},   {"chat_upsert_conversation", false},
      {"chat_upsert_message", false},      {"chat_upsert_summary", false},
      {"chat_upsert_tool_call", false},    {"chat_web_search", true},
      {"prepare_chat_vision_image", true},
  };
  return names;
}

// Compared in both directions: the first loop finds commands missing from the file or described
// differently, the second finds entries whose command is gone.
TEST(CommandNames, TableEqualsTheDescribedSurface) {
  const std::map<std::string, Json> file = described_in_file();
  std::map<std::string, Json> table;
  for (const Json& c : describe_command_table(application_command_table()))
    table[c.at("name").get<std::string>()] = c;
  for (const auto& [name, entry] : table) {
    auto it = file.find(name);
    if (it == file.end()) {
      ADD_FAILURE() << name << " is registered but not described" << kRefresh;
      continue;
    }
    EXPECT_EQ(dump_json(entry), dump_json(it->second)) << name << " differs from its description" << kRefresh;
  }
  for (const auto& [name, entry] : file)
    EXPECT_TRUE(table.contains(name)) << name << " is described but not registered" << kRefresh;
  // Two empty sides would be equal too, so a lower limit shows that the table was really filled.
  EXPECT_GE(table.size(), 150u);
}

// Both limits are inclusive. A command with a shorter or longer name fails here until the limits
// are changed with it.
TEST(CommandNames, NamesAreOfTheSurfaceLength) {
  for (const auto& [name, row] : application_command_table().rows()) {
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 41u) << name;
  }
}

TEST(CommandNames, CommandsStillToComeKeepTheirMode) {
  for (const auto& [name, is_async] : commands_still_to_come()) {
    const CommandTable::Row* row = application_command_table().find(name);
    // A name that isn't registered yet has no mode to check.
    if (!row) continue;
    // A false entry accepts any mode but Async, so SyncOffMain passes as well.
    EXPECT_EQ(row->mode == CommandMode::Async, is_async) << name << " is registered with the wrong mode";
  }
}

TEST(CommandNames, DatabaseCommandsRunOffTheMainThreadInOneLane) {
  // The library commands are registered alone to learn their names, but mode and lane are read
  // from the application's table, which is the one in use.
  CommandTable library;
  register_library_commands(library);
  std::vector<std::string> names;
  for (const auto& [name, row] : library.rows()) names.push_back(name);
  // Adding or removing a library command means changing this number.
  EXPECT_EQ(names.size(), 38u);
  // Added after the count, so these two don't belong to the 38, yet they are held to the same mode
  // and lane.
  names.push_back("get_migration_status");
  names.push_back("rollback_to_json_mode");
  for (const auto& name : names) {
    const CommandTable::Row* row = application_command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->mode, CommandMode::SyncOffMain) << name;
    EXPECT_EQ(row->lane, kLibraryDatabaseLane) << name;
  }
}

}  // namespace
}  // namespace quillory
