// The canvas AI keys and header values: stored in the credential store, read back by name, an
// empty value removes them, and names outside the token form are refused before the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/credential_store.h"
#include "support/paths.h"
#include "testing/test_app.h"

namespace quillory {
namespace {
using quillory::testing::TestApp;

// The value is checked twice: once straight from the credential store, which proves where it was
// put, and once through the reading command, which proves the name finds it again.
TEST(CanvasAiSecrets, StoredInTheCredentialStoreAndReadBackByName) {
  TestApp app;
  ASSERT_TRUE(app.call("set_canvas_ai_secret", {{"name", "key.zorv-chat"}, {"value", "sk-zorv-1234"}}));
  ASSERT_TRUE(
      app.call("set_canvas_ai_secret", {{"name", "header.new-api"}, {"value", "{\"X-T\":\"abcd\"}"}}));

  // The store entry is the name behind a fixed prefix: key.zorv-chat is kept as
  // canvas_ai:key.zorv-chat. Changing the prefix would orphan entries already stored.
  auto stored = app.credentials().get(kAppIdentifier, "canvas_ai:key.zorv-chat");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value_or(""), "sk-zorv-1234");

  auto read =
      app.call("get_canvas_ai_secrets", {{"names", {"key.zorv-chat", "header.new-api", "key.mikoto"}}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["key.zorv-chat"], "sk-zorv-1234");
  EXPECT_EQ((*read)["header.new-api"], "{\"X-T\":\"abcd\"}");
  EXPECT_EQ((*read)["key.mikoto"], "");  // absent reads as empty

  // Nothing of it reaches the data folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app.home())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    // The bytes are read whole, whatever the file type, so a plain copy of the key inside a
    // database or log would be found too.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("sk-zorv-1234"), std::string::npos) << entry.path();
  }
}

TEST(CanvasAiSecrets, AnEmptyValueRemovesTheEntry) {
  TestApp app;
  ASSERT_TRUE(app.call("set_canvas_ai_secret", {{"name", "key.new-api"}, {"value", "k-1"}}));
  ASSERT_TRUE(app.call("set_canvas_ai_secret", {{"name", "key.new-api"}, {"value", ""}}));
  auto stored = app.credentials().get(kAppIdentifier, "canvas_ai:key.new-api");
  ASSERT_TRUE(stored);
  // Two levels are told apart here: the lookup itself succeeded, and what it found is no entry,
  // rather than an entry with empty text.
  EXPECT_FALSE(stored->has_value());
}

TEST(CanvasAiSecrets, NamesOutsideTheTokenFormAreRefused) {
  TestApp app;
  for (const std::string& name : {std::string(""), std::string("a b"), std::string("../x"),
                                  std::string("名字"), std::string(97, 'a')}) {
    // The name is checked on both paths; 97 letters are one too many, while the 96 below are
    // accepted.
    auto set = app.call("set_canvas_ai_secret", {{"name", name}, {"value", "v"}});
    EXPECT_FALSE(set) << name;
    auto get = app.call("get_canvas_ai_secrets", {{"names", {name}}});
    EXPECT_FALSE(get) << name;
  }
  EXPECT_TRUE(app.call("set_canvas_ai_secret", {{"name", std::string(96, 'a')}, {"value", "v"}}));
  // The names must come as a list; a bare string is refused even though "key" has an acceptable
  // form.
  EXPECT_FALSE(app.call("get_canvas_ai_secrets", {{"names", "key"}}));
}

}  // namespace
}  // namespace quillory
