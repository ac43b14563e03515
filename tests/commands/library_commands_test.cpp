// The library commands through the dispatcher, with arguments as the pages send them.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "main/command_registry.h"
#include "repositories/storage_mode.h"
#include "testing/test_app.h"

namespace quillory {
namespace {

using testing::TestApp;

// Lets the tests write arguments as raw JSON text, with the exact keys and types a page would
// send.
Json j(const char* text) {
  return Json::parse(text);
}

// Googletest builds a new fixture for each test, so every test starts with its own TestApp. The
// storage mode or folders one test changes need no undoing for the next.
class LibraryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A canvas command creates library.db; from then on the asset commands use it.
    auto r = app_.call("list_canvases");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
    // half-prepared app.
    ASSERT_TRUE(r) << r.error().text();
  }
  // Runs a command that must succeed. It uses EXPECT because ASSERT macros do not compile in a
  // function that returns a value. On failure it records the error and returns a null Json, so a
  // later comparison with null may pass but the test has already failed.
  Json ok(const std::string& name, const Json& args) {
    auto r = app_.call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return r ? *r : Json();
  }
  TestApp app_;
};

// Uses TEST rather than the fixture because SetUp runs list_canvases, which creates library.db,
// and the last check here needs that file to be absent.
TEST(LibraryCommandArguments, RejectionsBeforeAnyStoreOpens) {
  TestApp app;
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The full table of refusals is tests/commands/library_arguments.txt; these few also show that
  // a refusal opens no store.
  const std::vector<Case> cases = {
      {"list_assets", "{}",
       "invalid args `options` for command `list_assets`: command list_assets missing required key options"},
      {"get_asset_thumbnails", R"({"asset_id":"a"})",
       "invalid args `assetId` for command `get_asset_thumbnails`: command get_asset_thumbnails missing "
       "required key assetId"},
  };
  // The second case does send an id, but as asset_id. The reply still reports assetId as missing,
  // which shows that this top-level key has no snake-case spelling.
  for (const auto& c : cases) {
    auto r = app.call(c.command, j(c.args));
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.command << " " << c.args;
  }
  // A bytes payload has no keys to look up, so it gets a wording different from the missing-key
  // refusal for the same command.
  auto bytes = app.call_bytes("list_assets");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(),
            "invalid args `options` for command `list_assets`: command list_assets expected a value for key "
            "options "
            "but the IPC call used a bytes payload");
  // No store was opened: not even the canvas commands created the database.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "library.db"));
}

// The steps share one database and build on each other: a1 and a2 are stored first, and the later
// counts depend on the patches, moves and deletes before them.
TEST_F(LibraryCommandsTest, AssetsRoundTrip) {
  // The third element is a string, not a record. It is skipped without failing the call, so the
  // count is 2 and not 3.
  EXPECT_EQ(ok("upsert_assets", j(R"({"assets":[{"id":"a1","name":"Cat","type":"image","remarks":["#pet"]},
                                              {"id":"a2","name":"Dog","type":"image","folderId":"f1"},
                                              "not an asset"]})")),
            2);
  // Unknown keys inside the record are ignored; snake-case copies at the top level too.
  Json list = ok("list_assets", j(R"({"options":{"keyword":"cat","bogus":1,"limit":null}})"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "a1");
  // Inside the options record folder_id is understood. Of the two assets just a2 is in f1, hence
  // 1.
  EXPECT_EQ(ok("get_asset_count", j(R"({"options":{"folder_id":"f1"}})")), 1);
  // An unknown id is answered with null and not with an error.
  EXPECT_EQ(ok("get_asset_by_id", j(R"({"id":"nope"})")), Json(nullptr));
  // Asking for a2 twice returns it once, so the reply can be shorter than the id list.
  EXPECT_EQ(ok("get_assets_by_ids", j(R"({"ids":["a2","a2"]})")).size(), 1u);

  // The patch uses other spellings than the stored record: note comes back as remark, and an empty
  // folder_id comes back as a null folderId.
  Json updated = ok("update_asset", j(R"({"id":"a1","patch":{"note":"n","folder_id":"","metadata":null}})"));
  EXPECT_EQ(updated["remark"], "n");
  EXPECT_TRUE(updated["folderId"].is_null());
  // Updating an id that does not exist is not an error either, and the null tells the caller that
  // nothing matched.
  EXPECT_EQ(ok("update_asset", j(R"({"id":"nope","patch":{}})")), Json(nullptr));
  EXPECT_EQ(ok("update_assets_batch", j(R"({"updates":[{"ids":["a1","a2"],"patch":{"rating":4}}]})")).size(),
            2u);

  Json tags = ok("list_tags", j(R"({"library_id":"elsewhere"})"));  // snake case is not read
  ASSERT_EQ(tags.size(), 1u);
  // The tag comes from the "#pet" remark that a1 was stored with. The hash is dropped, and the
  // note patch above has not removed the tag.
  EXPECT_EQ(tags[0]["name"], "pet");
  EXPECT_EQ(ok("get_tag_asset_counts", Json::object()).size(), 1u);
  // At this point a1 is in no folder and a2 is in f1, and the reply has two entries.
  EXPECT_EQ(ok("get_folder_asset_counts", j(R"({"libraryId":null})")).size(), 2u);
  EXPECT_EQ(ok("get_glimra_analysis_counts", Json::object())["total"], 2);
  // An asset without thumbnails gives an empty array rather than null, so a page can loop over the
  // reply directly.
  EXPECT_EQ(ok("get_asset_thumbnails", j(R"({"assetId":"a1"})")), Json::array());

  // The reply counts moved assets, not folders: a2 is the one asset in f1.
  EXPECT_EQ(ok("move_assets_from_folders", j(R"({"sourceFolderIds":["f1"],"destinationFolderId":"f2"})")), 1);
  EXPECT_EQ(ok("delete_asset", j(R"({"id":"a1"})")), true);
  // Deleting the same id again succeeds as a call and answers false, so a repeated delete does no
  // harm.
  EXPECT_EQ(ok("delete_asset", j(R"({"id":"a1"})")), false);
  // With a1 gone, a2 is the one asset left. The padded spelling of its id neither fails the call
  // nor raises the count.
  EXPECT_EQ(ok("delete_assets_batch", j(R"({"ids":["a2"," a2 "]})")), 1);
}

// Starts from three folders at the top level, then puts B and C under A. The last step depends on
// B already being a child of A.
TEST_F(LibraryCommandsTest, FoldersAndMoveOptionKeys) {
  Json folders = ok("replace_folders",
                    j(R"({"folders":[{"id":"A","name":"A"},{"id":"B","name":"B"},{"id":"C","name":"C"}]})"));
  EXPECT_EQ(folders.size(), 3u);
  // Each field under both keys with the same value is accepted.
  Json moved = ok("move_folders",
                  j(R"({"options":{"folderIds":["B"],"folder_ids":["B"],"newParentId":"A","new_parent_id":"A",
                                                  "sortOrder":4,"sort_order":4}})"));
  // Looks the folder up by id so that the test does not depend on the order of the reply.
  auto b = std::find_if(moved.begin(), moved.end(), [](const Json& f) { return f["id"] == "B"; });
  // Must be fatal, because the next lines dereference the iterator.
  ASSERT_NE(b, moved.end());
  EXPECT_EQ((*b)["parentId"], "A");
  EXPECT_EQ((*b)["sortOrder"], 4);
  // Snake-case keys alone work inside this record.
  ok("move_folders", j(R"({"options":{"folder_ids":["C"],"new_parent_id":"A","insert_position":9}})"));
  // Reads the folders back with a separate call, which shows that the move was stored and not just
  // echoed in its reply.
  Json listed = ok("list_folders", Json::object());
  auto c = std::find_if(listed.begin(), listed.end(), [](const Json& f) { return f["id"] == "C"; });
  ASSERT_NE(c, listed.end());
  // The insert position is taken as it stands: 9 becomes the sort order although A has just two
  // children.
  EXPECT_EQ((*c)["sortOrder"], 9);

  // B is now below A, so moving A under B would close a loop. The call goes through app_ directly
  // because ok() would record the expected refusal as a failure.
  auto loop = app_.call("move_folders", j(R"({"options":{"folderIds":["A"],"newParentId":"B"}})"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "cannot move a folder into its own descendant");
}

// Follows one canvas from creation through nodes, snapshot, copy and activation to its permanent
// deletion. The order matters, since each count relies on what the earlier calls left behind.
TEST_F(LibraryCommandsTest, CanvasCommands) {
  // Snake-case scope keys are not read: this lists the scope "default".
  Json listed = ok("list_canvases", j(R"({"project_id":"p","library_id":"l"})"));
  // The one canvas here is the default one, present since the list_canvases call in SetUp.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "default");

  Json created = ok("create_canvas", j(R"({"projectId":" p ","libraryId":null,"name":"Board"})"));
  // The project id is trimmed from " p " to "p", and the null library falls back to "default".
  // Later calls must therefore use "p" to find this canvas.
  EXPECT_EQ(created["projectId"], "p");
  EXPECT_EQ(created["libraryId"], "default");
  const std::string id = created["id"];
  // Reading, renaming and restoring an unknown canvas each answer null rather than an error.
  EXPECT_EQ(ok("get_canvas", j(R"({"canvasId":"nope"})")), Json(nullptr));
  EXPECT_EQ(ok("rename_canvas", j(R"({"canvasId":"nope","name":"x"})")), Json(nullptr));
  EXPECT_EQ(ok("restore_canvas", j(R"({"canvasId":"nope"})")), Json(nullptr));

  // n2 carries nothing but an id, so a node without position or size is accepted.
  Json args = {{"canvasId", id},
               {"nodes", j(R"([{"id":"n1","x":0,"y":0,"width":10,"height":10},{"id":"n2"}])")}};
  EXPECT_EQ(ok("update_canvas_nodes", args), 2);
  // The reply counts patches, not distinct nodes: n1 is patched twice and gives 2.
  EXPECT_EQ(ok("patch_canvas_nodes",
               Json{{"canvasId", id}, {"nodes", j(R"([{"id":"n1","x":5},{"id":"n1","x":6}])")}}),
            2);
  EXPECT_EQ(ok("list_canvas_nodes", Json{{"canvasId", id}}).size(), 2u);
  // The keys inside options are snake case, and a fractional height is accepted. After the patches
  // n1 still overlaps the 10 wide view, and n2 is returned too although it was sent without
  // geometry.
  Json in_view = ok("get_canvas_nodes_in_viewport", Json{{"options",
                                                          {{"canvas_id", id},
                                                           {"viewport_x", 0},
                                                           {"viewport_y", 0},
                                                           {"viewport_width", 10},
                                                           {"viewport_height", 10.5}}}});
  EXPECT_EQ(in_view.size(), 2u);
  // Without a canvas id the command falls back to the canvas "default".
  EXPECT_EQ(ok("debug_get_all_canvas_nodes", j(R"({"options":{}})"))["canvasId"], "default");

  Json snap = ok("save_canvas_snapshot", Json{{"canvasId", id}, {"snapshotName", "S"}});
  EXPECT_EQ(snap["isSnapshot"], true);
  Json dup = ok("duplicate_canvas", Json{{"canvasId", id}, {"newName", "D"}});
  EXPECT_EQ(dup["isSnapshot"], false);
  EXPECT_EQ(ok("set_active_canvas", Json{{"projectId", "p"}, {"canvasId", id}})["isActive"], true);
  EXPECT_EQ(ok("get_active_canvas", Json{{"projectId", "p"}})["id"], id);
  // The deleted canvas was the active one, so the reply also names the canvas that is active
  // afterwards.
  Json deleted = ok("soft_delete_canvas", Json{{"canvasId", id}});
  EXPECT_EQ(deleted["deletedCanvasId"], id);
  EXPECT_TRUE(deleted["activeCanvasId"].is_string());
  EXPECT_EQ(ok("get_canvas_trash_count", Json{{"projectId", "p"}}), 1);
  EXPECT_EQ(ok("list_deleted_canvases", Json{{"projectId", "p"}}).size(), 1u);
  // The canvas is in the trash by now, and its two nodes n1 and n2 are counted as they go with it.
  EXPECT_EQ(ok("permanently_delete_canvas", Json{{"canvasId", id}})["deletedNodeCount"], 2);

  // Nodes through the asset store do not look at the canvas.
  EXPECT_EQ(ok("upsert_canvas_nodes", j(R"({"canvasId":"anywhere","nodes":[{"id":"z"}]})")), 1);
  EXPECT_EQ(
      ok("get_assets_in_viewport",
         j(R"({"options":{"canvas_id":"anywhere","viewport_x":0,"viewport_y":0,"viewport_width":1,"viewport_height":1}})"))
          .size(),
      1u);
}

// A full replace with an empty list would wipe the canvas, so it needs an explicit flag as long as
// live nodes remain.
TEST_F(LibraryCommandsTest, EmptyFullReplaceNeedsAllowEmptyWhileNodesLive) {
  Json created = ok("create_canvas", j(R"({"name":"Board"})"));
  const std::string id = created["id"];
  const Json nodes = {{"canvasId", id}, {"nodes", j(R"([{"id":"a"},{"id":"b"}])")}};
  ASSERT_EQ(ok("update_canvas_nodes", nodes), 2);

  struct Case {
    Json allow;  // the allowEmpty value sent, null: the key is left out
    bool refused;
  };
  for (const Case& c : {Case{nullptr, true}, Case{false, true}}) {
    Json args = {{"canvasId", id}, {"nodes", Json::array()}};
    // Leaving the key out and sending false must have the same result, so the null case adds no
    // key at all.
    if (!c.allow.is_null()) args["allowEmpty"] = c.allow;
    auto r = app_.call("update_canvas_nodes", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().text(),
              "refused to empty a canvas that still holds 2 live nodes; pass allowEmpty to confirm");
    EXPECT_EQ(ok("list_canvas_nodes", Json{{"canvasId", id}}).size(), 2u) << "nothing was removed";
  }
  // A text value does not count as consent. The test leaves the wording of the refusal open and
  // checks that both nodes are still there.
  auto wrong = app_.call("update_canvas_nodes",
                         Json{{"canvasId", id}, {"nodes", Json::array()}, {"allowEmpty", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(ok("list_canvas_nodes", Json{{"canvasId", id}}).size() == 2u);

  // The explicit flag empties the canvas; an empty canvas takes an empty list without it.
  EXPECT_EQ(ok("update_canvas_nodes", Json{{"canvasId", id}, {"nodes", Json::array()}, {"allowEmpty", true}}),
            0);
  EXPECT_TRUE(ok("list_canvas_nodes", Json{{"canvasId", id}}).empty());
  EXPECT_EQ(ok("update_canvas_nodes", Json{{"canvasId", id}, {"nodes", Json::array()}}), 0);
  // A non-empty list replaces as before, without the flag.
  ASSERT_EQ(ok("update_canvas_nodes", nodes), 2);
  // The list replaces the whole content: a and b disappear and c remains, which gives one node in
  // the next check.
  EXPECT_EQ(ok("update_canvas_nodes", Json{{"canvasId", id}, {"nodes", j(R"([{"id":"c"}])")}}), 1);
  EXPECT_EQ(ok("list_canvas_nodes", Json{{"canvasId", id}}).size(), 1u);
}

// The mode is switched on after SetUp, so library.db already exists and holds the default canvas.
TEST_F(LibraryCommandsTest, LegacyFileModeRefusesAssetWritesButKeepsCanvases) {
  ASSERT_TRUE(set_json_storage_mode(app_.data_dir(), true));
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The arguments are well formed, so the refusal comes from the storage mode. The wording differs
  // per command, which is why each case has its full text.
  const std::vector<Case> cases = {
      {"update_asset", R"({"id":"a","patch":{}})",
       "JSON repository is read-only for command updates; use legacy save_items for rollback mode"},
      {"upsert_assets", R"({"assets":[{"id":"a"}]})",
       "JSON repository is read-only for command upserts; use legacy save_items for rollback mode"},
      {"delete_assets_batch", R"({"ids":["a"]})",
       "JSON repository is read-only for command batch deletes; use legacy save_items for rollback mode"},
      {"upsert_canvas_nodes", R"({"canvasId":"c","nodes":[{"id":"n"}]})",
       "JSON repository is read-only for canvas node upserts; use legacy save_canvas_state for rollback "
       "mode"},
  };
  for (const auto& c : cases) {
    auto r = app_.call(c.command, j(c.args));
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(ok("list_canvases", Json::object()).size(), 1u);
  // Reading tags is still allowed in this mode and gives an empty array instead of an error.
  EXPECT_EQ(ok("list_tags", Json::object()), Json::array());
}

// Calls sent without waiting, from two windows at once: each window hears back in its call order,
// and every read sees the writes its window sent before it.
TEST_F(LibraryCommandsTest, CallsSentTogetherAreAnsweredInCallOrder) {
  // Guards heard, because replies may arrive on threads other than the one that runs the test.
  std::mutex mutex;
  std::vector<std::string> heard;
  // Two windows times two calls times 20 rounds makes 80 promises. The vector has its full size
  // from the start, so the pointers taken into it stay valid.
  std::vector<std::promise<void>> done(2 * 2 * 20);
  size_t next = 0;
  auto send = [&](const std::string& window, const std::string& name, const Json& args, std::string tag) {
    // The pointer is fixed now and captured by value. Reading next inside the callback would give
    // a later slot, as more calls have been sent by then.
    std::promise<void>* finished = &done[next++];
    // Calls the dispatcher directly with a callback and a window name, so that the next call can
    // be sent before this one is answered.
    bool handled =
        invoke_dispatcher(application_command_table(), app_.context(), Invocation{name, args, window},
                          [&, finished, window, tag](CommandReply r) {
                            {
                              std::lock_guard lock(mutex);
                              heard.push_back(window + " " + tag + " " + (r ? dump_json(*r) : r.error().text()));
                            }
                            // Set after the entry is in heard, so a ready future means that its
                            // reply has been recorded.
                            finished->set_value();
                          });
    ASSERT_TRUE(handled);
  };
  for (int i = 0; i < 20; ++i) {
    for (const std::string window : {"main", "edge"}) {
      const std::string id = window + std::to_string(i);
      send(window, "upsert_assets",
           Json{{"assets", Json::array({Json{{"id", id}, {"name", id + ".png"}, {"type", "image"}}})}},
           "write " + id);
      // The keyword is the window's own name, which matches just the assets that window wrote. The
      // expected count therefore does not depend on how far the other window has got.
      send(window, "get_asset_count", Json{{"options", Json{{"keyword", window}}}}, "count");
    }
  }
  // The time limit turns a lost reply into a test failure instead of a hang.
  for (auto& d : done)
    ASSERT_EQ(d.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Replies of the two windows may interleave freely in heard, so they are separated by window
  // before the order is checked.
  for (const std::string window : {"main", "edge"}) {
    std::vector<std::string> mine;
    for (const auto& h : heard)
      if (h.rfind(window + " ", 0) == 0) mine.push_back(h);
    ASSERT_EQ(mine.size(), 40u);
    for (int i = 0; i < 20; ++i) {
      // Each round adds a write and then a count. For i = 3, entry 6 of main is "main write main3
      // 1" and entry 7 is "main count 4".
      EXPECT_EQ(mine[2 * i], window + " write " + window + std::to_string(i) + " 1");
      EXPECT_EQ(mine[2 * i + 1], window + " count " + std::to_string(i + 1));
    }
  }
}

}  // namespace
}  // namespace quillory
