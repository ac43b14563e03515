/*
 * Pins down the text hash, the record ids built on it, and the choice between JSON and SQLite
 * storage. The id tests make ids faster than the clock ticks and from several threads at once,
 * then look for repeats. The storage tests set up a temporary directory with a mode file, a
 * database entry or neither, and check what the mode and choice functions read from it. The
 * directory is their only state, so the order of steps within a test matters.
 */
#include "repositories/record_ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "repositories/storage_mode.h"
#include "support/files.h"
#include "testing/test_support.h"

namespace quillory::testing {
namespace {
namespace fs = std::filesystem;

TEST(StableHash, KnownValues) {
  // The hashes are literals, so a change of algorithm or of byte handling fails here. The inputs
  // run from no bytes through 3, 6 (two UTF-8 characters) and 8 up to 32.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "ef09e0f4895a251d"},
      {"", "30406ea523c53def"},
      {"风景", "7120007d7982e540"},
      {"exactly8", "1e415208b530191e"},
      {"a longer text over sixteen bytes", "2bf198dddbdf593e"},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(stable_hash_hex(text), hash) << text;
}

TEST(RecordIds, FormAndUniquenessWithinOneMillisecond) {
  const std::regex form("canvas-(\\d+)-([0-9a-f]{16})");
  std::set<std::string> ids;
  std::string previous_ms;
  int plain = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string id = make_record_id("canvas", "seed");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_TRUE(ids.insert(id).second) << "repeated " << id;
    // The first id of each millisecond keeps the plain hash of prefix:ms:seed.
    if (m[1] != previous_ms) {
      EXPECT_EQ(m[2].str(), stable_hash_hex("canvas:" + m[1].str() + ":seed"));
      ++plain;
    }
    previous_ms = m[1];
  }
  // If each id had fallen in a millisecond of its own, plain would be 2000 and the loop would have
  // shown nothing about ids that share one.
  EXPECT_LT(plain, 2000);  // some ids did share a millisecond
}

TEST(RecordIds, UniqueAcrossThreads) {
  // Sized before the threads start, so the references they capture stay valid. Each thread fills
  // its own vector and needs no lock.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& out : made) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(make_record_id("canvas-snapshot", "s"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : made) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST(StorageMode, ModeFileContents) {
  const std::pair<std::string, bool> cases[] = {
      {"json", true},
      {"  JSON \n", true},
      {"Json", true},
      {"\u3000json\t", true},
      {"jsonx", false},
      {"json mode", false},
      {"", false},
      {"sqlite", false},
      {std::string("\xff json"), false},
      {"j son", false},
  };
  // Letter case and surrounding white space, the ideographic space included, are ignored, but what
  // remains must be exactly "json".
  for (const auto& [content, forced] : cases) {
    TempDir dir;
    write_text(dir / "library_storage_mode.txt", content);
    EXPECT_EQ(is_json_mode_forced(dir.path()), forced) << content;
  }
  TempDir empty;
  EXPECT_FALSE(is_json_mode_forced(empty.path()));
}

TEST(StorageMode, SetAndRelease) {
  TempDir dir;
  ASSERT_TRUE(set_json_storage_mode(dir.path(), true));
  EXPECT_EQ(read_text(dir / "library_storage_mode.txt"), "json");
  EXPECT_TRUE(is_json_mode_forced(dir.path()));
  ASSERT_TRUE(set_json_storage_mode(dir.path(), false));
  EXPECT_FALSE(fs::exists(dir / "library_storage_mode.txt"));
  EXPECT_TRUE(set_json_storage_mode(dir.path(), false));  // already released

  // A missing data directory is an error and is not created on the way.
  auto missing = set_json_storage_mode(dir / "absent", true);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(StorageMode, DatabaseExistenceAndChoice) {
  TempDir dir;
  EXPECT_FALSE(library_database_exists(dir.path()));
  EXPECT_EQ(asset_storage_choice(dir.path()), AssetStorage::Json);
  EXPECT_FALSE(fs::exists(dir / "library.db"));  // choosing never creates it

  // A directory of that name does not count as a database.
  fs::create_directories(dir / "library.db");
  EXPECT_FALSE(library_database_exists(dir.path()));
  EXPECT_EQ(asset_storage_choice(dir.path()), AssetStorage::Json);
  fs::remove(dir / "library.db");

  // The link is followed, and an empty target is enough: existence decides, not content.
  write_text(dir / "real.db", "");
  fs::create_symlink(dir / "real.db", dir / "library.db");
  EXPECT_TRUE(library_database_exists(dir.path()));
  EXPECT_TRUE(is_sqlite_storage_mode(dir.path()));
  EXPECT_EQ(asset_storage_choice(dir.path()), AssetStorage::Sqlite);

  // The mode file outranks a database that is present, and releasing it lets the database count
  // again.
  ASSERT_TRUE(set_json_storage_mode(dir.path(), true));
  EXPECT_FALSE(is_sqlite_storage_mode(dir.path()));
  EXPECT_EQ(asset_storage_choice(dir.path()), AssetStorage::Json);
  ASSERT_TRUE(set_json_storage_mode(dir.path(), false));

  fs::remove(dir / "real.db");  // a dangling link is no database
  EXPECT_FALSE(library_database_exists(dir.path()));
}

}  // namespace
}  // namespace quillory::testing
