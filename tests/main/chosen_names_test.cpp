// Files and folders whose names are not UTF-8, chosen in the shell's dialogs and handed on by the
// page as it got them: what is stored, saved or read names those very bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/application.h"
#include "main/command_registry.h"
#include "media/file_names.h"
#include "platform/credential_store.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/headless/headless_shell.h"
#include "support/text.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Latin-1 bytes, as an old disk or archive names things: "café", "dépôt", "résumé".
const std::string kCafe = "caf\xE9";
// A `\x` escape takes in all hex digits that follow. `p` and `t` are not hex digits, so both
// escapes here end after two.
const std::string kDepot = "d\xE9p\xF4t";
const std::string kResume = "r\xE9sum\xE9";

// Runs the application's command table behind the page's bridge on a headless shell, with home,
// data and cache folders inside a temporary directory. A chosen path thus makes the full trip:
// dialog, JSON text, command, disk.
class ChosenNames : public ::testing::Test {
 protected:
  ChosenNames()
      : env_home_("HOME", home_.path().string()),
        env_data_("XDG_DATA_HOME", (home_ / "data").string()),
        env_cache_("XDG_CACHE_HOME", (home_ / "cache").string()),
        shell_(shell::window_table()) {
    ApplicationOptions options;
    options.data_dir = home_ / "data" / "app";
    fs::create_directories(options.data_dir);
    options.shell = &shell_;
    options.credentials = platform::make_memory_credential_store();
    options.workers = 2;
    options.commands = &application_command_table();
    app_ = std::make_unique<Application>(std::move(options));
    bridge_ = std::make_unique<shell::CommandBridge>(shell_, [this](Invocation call, Responder respond) {
      // Copied first, because `call` is moved into `dispatch` and the name is still needed for the
      // failure text. `respond` is passed without a move for the same reason.
      std::string name = call.name;
      if (!app_->dispatch(std::move(call), respond)) respond(fail(command_not_found_text(name)));
    });
  }

  // One call as the main window's page makes it, the reply waited for (bounded) and read from
  // the JSON text the page gets.
  Result<Json> call(const std::string& cmd, Json args = Json::object()) {
    std::optional<Result<Json>> reply;
    bridge_->handle("main", true, shell::BridgeMessage{cmd, std::move(args)},
                    [&](Result<Json> r) { reply = std::move(r); });
    // A reply may depend on work queued in the shell, so the loop keeps running that work, for at
    // most 300 rounds. A reply that came during `handle` skips the loop.
    for (int i = 0; i < 300 && !reply; ++i) shell_.wait_and_run_pending(100);
    if (!reply) return fail("no reply to " + cmd);
    if (!*reply) return *reply;
    return parse_json(dump_json(**reply));
  }

  // What the page gets from a dialog that answers `chosen`.
  std::string chosen_in(const std::string& dialog, const fs::path& chosen, Json options = Json::object()) {
    // The answer has to be queued before the call, as no user is there to choose.
    shell_.queue_dialog_paths(std::vector<std::string>{chosen.native()});
    auto reply = call("plugin:dialog|" + dialog, Json{{"options", std::move(options)}});
    // With `multiple` the dialog replies with an array, otherwise with a single value. An empty
    // array is kept as it is and then fails the string check below.
    const Json* first = reply && reply->is_array() && !reply->empty() ? &(*reply)[0]
                        : reply                                       ? &*reply
                                                                      : nullptr;
    // A function that returns a value cannot use ASSERT, so a bad reply is recorded as a failure
    // and the caller gets an empty string.
    EXPECT_TRUE(first && first->is_string())
        << dialog << ": " << (reply ? dump_json(*reply) : reply.error().text());
    return first && first->is_string() ? first->get<std::string>() : std::string();
  }

  // The bytes a path the pages hold stands for.
  static std::string bytes_of(const std::string& page_path) {
    // Text that is not a file URL is already the path, so it stands for itself.
    return media::local_path_from_url(page_path).value_or(page_path);
  }

  // The order of the members counts: the environment values are built from `home_`, the
  // application points to the shell, and the bridge calls into both. Destruction runs the other
  // way, bridge first.
  testing::TempDir home_;
  testing::ScopedEnv env_home_, env_data_, env_cache_;
  shell::HeadlessShell shell_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<shell::CommandBridge> bridge_;
};

TEST_F(ChosenNames, ADialogsNameReachesThePageWhole) {
  const fs::path folder = home_ / kDepot;
  const fs::path file = folder / (kCafe + ".png");
  fs::create_directories(folder);
  write_text(file, "png bytes");
  struct Case {
    const char* dialog;
    Json options;
    fs::path chosen;
  };
  // Covers the dialog's forms: one file, several files, a folder, and a save target that does not
  // exist yet.
  const std::vector<Case> cases = {
      {"open", Json::object(), file},
      {"open", Json{{"multiple", true}}, file},
      {"open", Json{{"directory", true}}, folder},
      {"save", Json::object(), folder / (kResume + ".png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialog) + " " + dump_json(c.options));
    shell_.queue_dialog_paths(std::vector<std::string>{c.chosen.native()});
    auto reply = call(std::string("plugin:dialog|") + c.dialog, Json{{"options", c.options}});
    ASSERT_TRUE(reply) << reply.error().text();
    const Json& first = reply->is_array() ? (*reply)[0] : *reply;
    ASSERT_TRUE(first.is_string()) << dump_json(*reply);
    const std::string text = first.get<std::string>();
    // Cleaning leaves valid UTF-8 unchanged, so equal texts mean there was nothing to repair.
    EXPECT_EQ(sanitize_utf8(text), text) << "the page's text is UTF-8";
    // Compared as native bytes, so a replaced or re-encoded character would show.
    EXPECT_EQ(bytes_of(text), c.chosen.native());
  }
  // A name that is UTF-8 stays the plain path.
  const fs::path plain = home_ / "plain.png";
  // Compared with the reply itself, not its decoded form: a name that needs no escaping must not
  // come back as a URL.
  EXPECT_EQ(chosen_in("open", plain), plain.string());
}

TEST_F(ChosenNames, AChosenFileIsStoredUnderItsOwnName) {
  const fs::path file = home_ / kDepot / (kCafe + ".png");
  fs::create_directories(file.parent_path());
  write_text(file, "png bytes");
  const std::string chosen = chosen_in("open", file, Json{{"multiple", true}});
  ASSERT_FALSE(chosen.empty());
  // Answering "file" means the command found the file on disk from the page's text.
  auto kind = call("path_kind", {{"path", chosen}});
  ASSERT_TRUE(kind) << kind.error().text();
  EXPECT_EQ(*kind, "file");

  ASSERT_TRUE(call("ensure_sqlite_asset_library"));
  // The name shown is UTF-8 while the file on disk has a Latin-1 byte, so the two differ. The path
  // must come from `path` and not be rebuilt from `name`.
  Json item = {{"id", "chosen"}, {"type", "image"}, {"name", "café.png"}, {"path", chosen}, {"createdAt", 1}};
  auto stored = call("upsert_assets", {{"assets", Json::array({item})}});
  ASSERT_TRUE(stored) << stored.error().text();
  auto read = call("get_asset_by_id", {{"id", "chosen"}});
  ASSERT_TRUE(read && read->is_object()) << (read ? dump_json(*read) : read.error().text());
  ASSERT_TRUE((*read)["path"].is_string()) << dump_json(*read);
  // The library may spell the path in its own way; what must match is the bytes it stands for.
  EXPECT_EQ(bytes_of((*read)["path"].get<std::string>()), file.native());

  // Its copy in the cache is made from it.
  auto cached = call("cache_local_file_to_dir", {{"path", chosen}});
  ASSERT_TRUE(cached && cached->is_string()) << (cached ? dump_json(*cached) : cached.error().text());
  EXPECT_EQ(read_text(bytes_of(cached->get<std::string>())), "png bytes");
}

TEST_F(ChosenNames, SavesAndExportsLandInTheChosenPlace) {
  const fs::path source = home_ / "source.png";
  write_text(source, "the picture");
  const fs::path folder = home_ / kDepot;
  fs::create_directories(folder);

  // "Save as": the dialog's file.
  const fs::path saved = folder / (kResume + ".png");
  // The target does not exist yet; the save has to create it under exactly these bytes.
  const std::string dest = chosen_in("save", saved);
  auto save =
      call("save_item_source_as", {{"source", source.string()}, {"dest", dest}, {"itemType", "image"}});
  ASSERT_TRUE(save) << save.error().text();
  EXPECT_EQ(read_text(saved), "the picture");

  // An export: the dialog's folder, and the item's name after it as the page writes it.
  const std::string chosen = chosen_in("open", folder, Json{{"directory", true}});
  // The page appends an escaped name to the text it got for the folder, and the whole is decoded
  // together: `%E5%9B%BE` is 图, `%20` a blank and `%23` the `#`. Left undecoded, the file would
  // carry the escapes in its name.
  auto exported =
      call("save_item_source_as",
           {{"source", source.string()}, {"dest", chosen + "/%E5%9B%BE%20%231.png"}, {"itemType", "image"}});
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(read_text(folder / "图 #1.png"), "the picture");
}

TEST_F(ChosenNames, AChosenCacheFolderKeepsItsName) {
  const fs::path folder = home_ / kDepot;
  // The folder is not created by this test, so the copy further down can exist only if the
  // commands make it.
  const std::string chosen = chosen_in("open", folder, Json{{"directory", true}});
  auto set = call("set_web_image_cache_dir", {{"dir", chosen}});
  ASSERT_TRUE(set && set->is_string()) << (set ? dump_json(*set) : set.error().text());
  EXPECT_EQ(bytes_of(set->get<std::string>()), folder.native());
  // Asked for separately, because the setter's reply alone would not show that the choice was
  // kept.
  auto got = call("get_web_image_cache_dir");
  ASSERT_TRUE(got && got->is_string()) << (got ? dump_json(*got) : got.error().text());
  EXPECT_EQ(bytes_of(got->get<std::string>()), folder.native());

  // Files cached later go into that folder.
  const fs::path file = home_ / "photo.png";
  write_text(file, "photo");
  auto cached = call("cache_local_file_to_dir", {{"path", file.string()}});
  ASSERT_TRUE(cached && cached->is_string()) << (cached ? dump_json(*cached) : cached.error().text());
  const fs::path copy = bytes_of(cached->get<std::string>());
  // No folder is passed with the file, so the copy's place comes from the remembered choice.
  EXPECT_EQ(copy.parent_path(), folder);
  EXPECT_EQ(read_text(copy), "photo");
}

TEST_F(ChosenNames, AChosenEagleLibraryIsRead) {
  // The odd byte is in the library's root, so the paths of everything inside it carry it too.
  const fs::path root = home_ / (kCafe + ".library");
  fs::create_directories(root / "images" / "A1.info");
  // The picture is found through its metadata: name `cat` and extension `png` belong to `cat.png`
  // in the same folder.
  write_text(root / "images" / "A1.info" / "metadata.json", R"({"id":"A1","name":"cat","ext":"png"})");
  write_text(root / "images" / "A1.info" / "cat.png", "cat");
  const std::string chosen = chosen_in("open", root, Json{{"directory", true}});
  auto read = call("eagle_read_offline_library", {{"path", chosen}});
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ((*read)["items"].size(), 1u) << dump_json(*read);
  // The item's path must lead back to the real file, with the root's Latin-1 byte intact.
  EXPECT_EQ(bytes_of((*read)["items"][0]["filePath"].get<std::string>()),
            (root / "images" / "A1.info" / "cat.png").native());
}

}  // namespace
}  // namespace quillory
