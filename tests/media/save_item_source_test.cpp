#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>
#include <string>

#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::testing {
namespace {

namespace fs = std::filesystem;

// Paths not listed here, such as `/gone`, get a 404, which the failure test relies on.
void routes(const TestRequest& req, TestResponder& res) {
  if (req.path() == "/pic.png") return res.respond(200, {{"Content-Type", "image/png"}}, "PNGDATA");
  if (req.path() == "/page") return res.respond(200, {{"Content-Type", "text/html"}}, "<html></html>");
  if (req.path() == "/cut") {
    // The head announces 4096 bytes but just the 7 of "partial" follow, so the transfer ends short
    // after a successful status.
    if (res.respond_head(200, {{"Content-Type", "image/png"}}, 4096)) res.write("partial");
    return;
  }
  res.respond(404, {}, "");
}

class SaveItemSourceTest : public ::testing::Test {
 protected:
  SaveItemSourceTest() : server_(routes) {
    // Both spellings of each name are cleared because HTTP clients differ in which one they read;
    // a proxy setting could divert requests meant for the loopback server.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  // A null argument is left out of the call, so an absent `content` and an empty string are
  // different inputs.
  CommandReply save(const std::string& source, const Json& content = nullptr,
                    const Json& item_type = nullptr) {
    Json args = {{"source", source}, {"dest", dest_.string()}};
    if (!content.is_null()) args["content"] = content;
    if (!item_type.is_null()) args["itemType"] = item_type;
    return app_.call("save_item_source_as", args);
  }

  // Declared first and so destroyed last: the environment overrides outlive the app and the
  // server.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TestApp app_;
  LoopbackServer server_;
  TempDir dir_;
  // Built from `dir_`, so it has to stay declared after it.
  fs::path dest_ = dir_ / "out.bin";
};

TEST_F(SaveItemSourceTest, TextItemsAndEmptySources) {
  write_text(dir_ / "existing.txt", "file bytes");
  // For item type "text" the content wins, even though the source names an existing file.
  ASSERT_TRUE(save((dir_ / "existing.txt").string(), "the text", "text"));
  EXPECT_EQ(read_text(dest_), "the text");
  ASSERT_TRUE(save("", nullptr, "text"));
  EXPECT_EQ(read_text(dest_), "");

  // The item type is compared case-sensitively: "Text" does not count as text, so the file is
  // copied and the content ignored.
  ASSERT_TRUE(save((dir_ / "existing.txt").string(), "ignored", "Text"));
  EXPECT_EQ(read_text(dest_), "file bytes");

  // A blank source is accepted here because content was given, even though it is empty; the same
  // kind of source without content is an error.
  ASSERT_TRUE(save("   ", ""));
  EXPECT_EQ(read_text(dest_), "");
  EXPECT_EQ(save("  ").error().text(), "empty source");
}

TEST_F(SaveItemSourceTest, DataUrls) {
  // Leading spaces are dropped before the scheme is looked at. QUJD is base64 for the three bytes
  // ABC.
  ASSERT_TRUE(save("  data:image/png;base64,QUJD", nullptr, "image"));
  EXPECT_EQ(read_text(dest_), "ABC");
  ASSERT_TRUE(save("data:text/plain;base64,aGk=", nullptr, "file"));
  EXPECT_EQ(read_text(dest_), "hi");
  EXPECT_EQ(save("data:nocomma").error().text(), "invalid data url");
  EXPECT_EQ(read_text(dest_), "hi");
  // A data URL without the base64 marker is refused, even though its payload is readable text.
  EXPECT_FALSE(save("data:text/plain,hello"));
  // The scheme is matched in lower case, so this is not seen as a data URL and ends in the general
  // error that echoes the source.
  EXPECT_EQ(save("DATA:image/png;base64,QUJD").error().text(), "unsupported source: DATA:image/png;base64,QUJD");
  EXPECT_EQ(read_text(dest_), "hi");
}

TEST_F(SaveItemSourceTest, LocalFilesPathsAndFileUrls) {
  const fs::path src = dir_ / "my pic.png";
  write_text(src, "local bytes");
  // Mode 0640 differs from the 0644 a new file gets under the common umask of 022, so the
  // comparison below can tell a copied mode from a default one.
  fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(save(src.string()));
  EXPECT_EQ(read_text(dest_), "local bytes");
  EXPECT_EQ(fs::status(dest_).permissions() & fs::perms::all, fs::status(src).permissions() & fs::perms::all);

  write_text(src, "changed");
  // The `%20` has to be decoded to find "my pic.png"; the changed bytes prove the file was read
  // again.
  ASSERT_TRUE(save("file://" + (dir_ / "my%20pic.png").string()));
  EXPECT_EQ(read_text(dest_), "changed");

  // Saving a file onto itself keeps it.
  Json args = {{"source", src.string()}, {"dest", src.string()}};
  ASSERT_TRUE(app_.call("save_item_source_as", args));
  EXPECT_EQ(read_text(src), "changed");

  EXPECT_EQ(save(dir_.path().string()).error().text(), "unsupported source: " + dir_.path().string());
  EXPECT_EQ(save("/no/such/file.png").error().text(), "unsupported source: /no/such/file.png");
  EXPECT_EQ(save("HTTPS://example.invalid/x").error().text(), "unsupported source: HTTPS://example.invalid/x");
}

// Each of the two destinations is tried with three source kinds, six calls in all. A rename would
// silently replace a pipe, so the refusal has to come before it, while a folder yields the
// system's own error.
TEST_F(SaveItemSourceTest, NeverReplacesADestinationThatIsNotARegularFile) {
  write_text(dir_ / "existing.png", "file bytes");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  // Every source kind ends in a rename over the destination.
  const std::vector<std::pair<std::string, Json>> sources = {
      {"", "text"}, {"data:image/png;base64,QUJD", "image"}, {(dir_ / "existing.png").string(), "image"}};
  for (const fs::path& dest : {dir_ / "pipe", dir_ / "folder"}) {
    for (const auto& [source, item_type] : sources) {
      Json args = {{"source", source}, {"dest", dest.string()}, {"content", "text"}, {"itemType", item_type}};
      auto saved = app_.call("save_item_source_as", args);
      ASSERT_FALSE(saved) << dest << " " << source;
      EXPECT_EQ(saved.error().text(), dest.filename() == "folder"
                                   ? std::string("Is a directory (os error 21)")
                                   : "the destination exists and is not a regular file, so it is not replaced: " +
                                         dest.string());
    }
  }
  // `lstat` looks at the entry itself, so a pipe swapped for a regular file would be noticed.
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(SaveItemSourceTest, WebAddressesAndTheirMediaType) {
  ASSERT_TRUE(save(server_.url("/pic.png"), nullptr, "image"));
  EXPECT_EQ(read_text(dest_), "PNGDATA");
  // The response succeeds, but its text/html type does not fit an image item, so the earlier PNG
  // bytes stay. Item type "file" accepts the same address below.
  auto page = save(server_.url("/page"), nullptr, "image");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "download response is not the expected media type: text/html");
  EXPECT_EQ(read_text(dest_), "PNGDATA");
  ASSERT_TRUE(save(server_.url("/page"), nullptr, "file"));
  EXPECT_EQ(read_text(dest_), "<html></html>");
}

TEST_F(SaveItemSourceTest, NamesOfTheFullLengthAreWrittenFromEverySource) {
  // An export name of 83 Chinese characters and its extension: 253 bytes.
  std::string stem;
  // Each character takes 3 bytes in UTF-8: 83 * 3 = 249, plus 4 for the extension is 253. Common
  // file systems allow 255, so a temporary name made by adding a longer suffix to the full name
  // would fail.
  for (int i = 0; i < 83; ++i) stem += "长";
  write_text(dir_ / "existing.png", "file bytes");
  struct Case {
    std::string source, ext;
    Json item_type;
    std::string expected;
  };
  const Case cases[] = {
      {"", ".txt", "text", "the text"},
      {(dir_ / "existing.png").string(), ".png", "image", "file bytes"},
      {"data:image/png;base64,QUJD", ".gif", "image", "ABC"},
      {server_.url("/pic.png"), ".jpg", "image", "PNGDATA"},
  };
  // The extensions differ, so the four results do not overwrite each other; with existing.png that
  // makes the five entries counted at the end.
  for (const auto& c : cases) {
    dest_ = dir_ / (stem + c.ext);
    auto reply = save(c.source, "the text", c.item_type);
    ASSERT_TRUE(reply) << c.source << ": " << reply.error().text();
    EXPECT_EQ(read_text(dest_), c.expected) << c.source;
  }
  // Only the written files, no temporary sibling left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 5);
}

TEST_F(SaveItemSourceTest, FailuresLeaveTheOldDestinationWhole) {
  write_text(dest_, "precious");
  // One body cut short, one 404 and one payload that is not base64.
  for (const std::string& source :
       {server_.url("/cut"), server_.url("/gone"), std::string("data:x;base64,@@")}) {
    EXPECT_FALSE(save(source, nullptr, "image")) << source;
    EXPECT_EQ(read_text(dest_), "precious") << source;
  }
  // A folder that cannot be written leaves its file alone too.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores the mode bits, so the refusals are expected just where the folder really is
  // unwritable.
  if (::access(dir_.path().c_str(), W_OK) != 0) {
    EXPECT_FALSE(save("data:x;base64,QUJD"));
    EXPECT_FALSE(save("", "text", "text"));
    EXPECT_EQ(read_text(dest_), "precious");
  }
  // Write permission has to be back before the temporary folder can be emptied.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"out.bin"});
}

// A local copy that cannot be written reports why, whoever runs the test (root included).
TEST_F(SaveItemSourceTest, AnUnwritableTargetReportsTheSystemError) {
  const fs::path src = dir_ / "pic.png";
  write_text(src, "local bytes");
  write_text(dir_ / "plain-file", "x");
  fs::create_directory(dir_ / "a-folder");
  // Each destination fails for a different reason, and the error must name that reason rather than
  // a general copy failure.
  struct Case {
    fs::path dest;
    const char* error;
  } cases[] = {
      {dir_ / "missing" / "out.png", "No such file or directory (os error 2)"},
      {dir_ / "plain-file" / "out.png", "Not a directory (os error 20)"},
      {dir_ / "a-folder", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto r = app_.call("save_item_source_as", {{"source", src.string()}, {"dest", c.dest.string()}});
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error().text(), c.error) << c.dest;
  }
  if (::geteuid() != 0) {
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = app_.call("save_item_source_as",
                       {{"source", src.string()}, {"dest", (dir_ / "locked" / "o").string()}});
    // Restored ahead of the ASSERT, which returns from the test when it fails.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Permission denied (os error 13)");
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "a-folder"));
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".copy-"), std::string::npos) << entry.path();
}

TEST_F(SaveItemSourceTest, MissingArgumentsAreRejected) {
  // The source is not a usable one either, yet the missing key is what gets reported.
  auto r = app_.call("save_item_source_as", Json{{"source", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "invalid args `dest` for command `save_item_source_as`: command save_item_source_as missing "
            "required key dest");
}

}  // namespace
}  // namespace quillory::testing
