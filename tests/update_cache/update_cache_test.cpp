/*
 * Checks how the update cache is opened, read, saved and named. Opening makes the folders and
 * loads state.json, falling back to an empty state when the file is corrupt or unreadable but
 * failing when a link stands in the way. Saving normalises the state and replaces the file whole.
 * Tables of inputs then pin the path and ownership rules, and the last tests follow reservations
 * and clears by reopening the cache, so that they compare what is on disk and not just what is in
 * memory.
 */
#include "update_cache/update_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/files.h"
#include "testing/test_support.h"

namespace quillory::update_cache {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Keeps the log text beside the result, so a test can check both what opening returned and what it
// printed.
struct Captured {
  std::string err;
  Result<UpdateCache> cache;
};

Captured open_logged(const fs::path& base) {
  ::testing::internal::CaptureStderr();
  auto cache = open_update_cache(base);
  // The capture ends here, before the caller asserts anything. Braced initialisers run from left
  // to right, so the log is taken first and the cache moved after it.
  return {::testing::internal::GetCapturedStderr(), std::move(cache)};
}

TEST(UpdateCacheOpen, CreatesFoldersAndStartsEmptyWithoutALogLine) {
  TempDir dir;
  auto [err, cache] = open_logged(dir.path());
  ASSERT_TRUE(cache) << cache.error().text();
  // A missing state file is the normal first start, so unlike a corrupt one it gives no log line.
  EXPECT_EQ(err, "");
  // The reported root has its links resolved, which matters when TMPDIR itself goes through one.
  EXPECT_EQ(cache->root, fs::canonical(dir / "update-cache"));
  EXPECT_EQ(cache->state_path, cache->root / "state.json");
  EXPECT_TRUE(fs::is_directory(cache->root / "downloaded"));
  EXPECT_TRUE(fs::is_directory(cache->root / "pending"));
  EXPECT_EQ(cache->state, UpdateCacheState{});
  EXPECT_FALSE(fs::exists(cache->state_path)) << "opening writes nothing";
}

// XDG_CACHE_HOME wins if it is absolute; a relative value is passed over in favour of .cache under
// HOME. XDG_DATA_HOME serves when the other two are unset, and with none of the three the call
// fails.
TEST(UpdateCacheOpen, BaseFolderFromTheEnvironment) {
  TempDir dir;
  struct Case {
    std::optional<std::string> cache, home, data;
    std::optional<std::string> base;  // nullopt: an error
  };
  const std::string d = dir.path().native();
  const Case cases[] = {
      {d + "/xc", d + "/h", d + "/xd", d + "/xc/app.quillory.desktop.library"},
      {"relative", d + "/h", std::nullopt, d + "/h/.cache/app.quillory.desktop.library"},
      {std::nullopt, d + "/h", std::nullopt, d + "/h/.cache/app.quillory.desktop.library"},
      {std::nullopt, std::nullopt, d + "/xd", d + "/xd/app.quillory.desktop.library"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A nullopt unsets the variable, so the tester's own settings cannot leak into a case. The old
    // values return at the end of each round.
    testing::ScopedEnv a("XDG_CACHE_HOME", c.cache), b("HOME", c.home), e("XDG_DATA_HOME", c.data);
    auto base = update_cache_base_dir();
    if (c.base) {
      ASSERT_TRUE(base) << base.error().text();
      EXPECT_EQ(base->native(), *c.base);
    } else {
      ASSERT_FALSE(base);
      EXPECT_TRUE(base.error().text().starts_with("resolve application update cache directory failed: "));
    }
  }
}

// Three blocks put a link one step further in each time: the cache folder, a package folder, then
// the state file. Each block must clear the earlier obstacle, or opening would fail there first.
TEST(UpdateCacheOpen, LinksAreRefused) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  {
    fs::create_directory_symlink(dir / "elsewhere", dir / "update-cache");
    auto [err, cache] = open_logged(dir.path());
    ASSERT_FALSE(cache);
    // This error names the link as given, while the next two name paths below the canonical root.
    EXPECT_EQ(cache.error().text(),
              "managed update cache directory is not a real directory: " + (dir / "update-cache").native());
    fs::remove(dir / "update-cache");
  }
  {
    fs::create_directories(dir / "update-cache");
    fs::create_directory_symlink(dir / "elsewhere", dir / "update-cache" / "downloaded");
    auto [err, cache] = open_logged(dir.path());
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().text(), "managed update cache directory is not a real directory: " +
                                 (fs::canonical(dir / "update-cache") / "downloaded").native());
    fs::remove(dir / "update-cache" / "downloaded");
  }
  {
    // The target has known text, so the last check would notice a write that went through the
    // link.
    write_text(dir / "elsewhere" / "target.json", "untouched");
    fs::create_symlink(dir / "elsewhere" / "target.json", dir / "update-cache" / "state.json");
    auto [err, cache] = open_logged(dir.path());
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().text(), "managed update cache state is not a real file: " +
                                 (fs::canonical(dir / "update-cache") / "state.json").native());
    EXPECT_EQ(read_text(dir / "elsewhere" / "target.json"), "untouched");
  }
}

// Missing and unknown fields are accepted. null is fine for the optional fields but not for a
// list, and a known field given twice is an error, also inside installer_temp_environment. Text
// after the object or a byte that is not UTF-8 makes the whole state corrupt.
TEST(UpdateCacheState, ReadingTable) {
  struct Case {
    const char* text;
    bool corrupt;
  };
  const Case cases[] = {
      {"", true},
      {"null", true},
      {"[]", true},
      {"{}", false},
      {"  \n{}\n\t", false},
      {"{} x", true},
      {R"({"managed_packages":null})", true},
      {R"({"managed_packages":[1]})", true},
      {R"({"managed_packages":"downloaded/a"})", true},
      {R"({"pending_installer_dirs":null})", true},
      {R"({"active_package":null,"active_installer_dir":null,"installer_temp_environment":null})", false},
      {R"({"active_package":5})", true},
      {R"({"something_else":{"deep":[1,2]},"managed_packages":[]})", false},
      {R"({"managed_packages":[],"managed_packages":[]})", true},
      {R"({"installer_temp_environment":{"tmp":"/a","tmp":"/b"}})", true},
      {R"({"installer_temp_environment":{"temp":null,"extra":1}})", false},
      {R"({"installer_temp_environment":[]})", true},
      {"{\"last_installed_version\":\"\xff\"}", true},
      {R"({"pending_cleanup":["b","a","b"]})", false},
  };
  for (const auto& c : cases) {
    auto s = parse_update_cache_state(c.text);
    // !s is true when parsing failed, so it must equal the corrupt flag.
    EXPECT_EQ(!s, c.corrupt) << c.text << (s ? "" : " -> " + s.error().text());
  }
  auto dup = parse_update_cache_state(R"({"managed_packages":[],"managed_packages":[]})");
  EXPECT_EQ(dup.error().text(), "duplicate field `managed_packages`");
  // The list b, a, b loads as a, b: sorted, with the duplicate dropped. Fields missing from
  // installer_temp_environment come back as nullopt.
  auto read = parse_update_cache_state(R"({"pending_cleanup":["b","a","b"],
      "installer_temp_environment":{"tmp":"/t"},"last_installed_version":"7.1.0"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pending_cleanup, (std::vector<std::string>{"a", "b"})) << "loading normalises";
  ASSERT_TRUE(read->installer_temp_environment);
  EXPECT_EQ(*read->installer_temp_environment, (InstallerTempEnvironment{std::nullopt, "/t", std::nullopt}));
  EXPECT_EQ(read->last_installed_version, "7.1.0");
}

TEST(UpdateCacheState, CorruptOrUnreadableFilesStartEmptyWithOneLine) {
  TempDir dir;
  // The last text breaks off inside a string, like a file whose end was lost.
  const char* corrupt[] = {"null", R"({"managed_packages":null})",
                           "{\"managed_packages\":[\"downloaded/quillory-"};
  for (const char* text : corrupt) {
    write_text(dir / "state.json", text);
    ::testing::internal::CaptureStderr();
    auto s = load_update_cache_state(dir / "state.json");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, UpdateCacheState{});
    EXPECT_TRUE(err.starts_with("[update-cache] state is corrupt; starting safely with empty state: "))
        << err;
    // One newline means one log line, also when the parser's message follows the prefix.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(read_text(dir / "state.json"), text) << "loading never writes";
  }
  fs::create_directory(dir / "folder.json");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  for (const char* name : {"folder.json", "pipe.json"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_update_cache_state(dir / name), UpdateCacheState{}) << "a pipe must not stall the load";
    // Entries that are not files are reported as a failed read, not as corrupt content.
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
        "[update-cache] read state failed; starting safely with empty state: "))
        << name;
  }
}

// Pins the exact bytes of a saved state: fixed field order, two-space indent, empty lists on one
// line, unset values as null and no newline at the end. The three packages b, a, b must come out
// as a, b.
TEST(UpdateCacheState, SavedNormalisedInItsFixedForm) {
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  cache->state.managed_packages = {"downloaded/quillory-b.update", "downloaded/quillory-a.update",
                                   "downloaded/quillory-b.update"};
  cache->state.active_package = "downloaded/quillory-a.update";
  cache->state.installer_temp_environment = InstallerTempEnvironment{std::nullopt, "/t", "/td"};
  ASSERT_TRUE(save_update_cache_state(*cache));
  EXPECT_EQ(read_text(cache->state_path),
            "{\n"
            "  \"managed_packages\": [\n"
            "    \"downloaded/quillory-a.update\",\n"
            "    \"downloaded/quillory-b.update\"\n"
            "  ],\n"
            "  \"pending_cleanup\": [],\n"
            "  \"active_package\": \"downloaded/quillory-a.update\",\n"
            "  \"pending_installer_dirs\": [],\n"
            "  \"active_installer_dir\": null,\n"
            "  \"installer_temp_environment\": {\n"
            "    \"temp\": null,\n"
            "    \"tmp\": \"/t\",\n"
            "    \"tmpdir\": \"/td\"\n"
            "  },\n"
            "  \"last_installed_version\": null\n"
            "}");
  EXPECT_EQ(cache->state.managed_packages.size(), 2u) << "normalised in memory too";
  // A full round trip: what was saved must load as an equal state without further changes.
  auto reopened = open_update_cache(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->state, cache->state);
}

TEST(UpdateCacheState, SaveReplacesTheFileInsteadOfRewritingIt) {
  // A second name for the old file keeps the old bytes: the new record went to a new file that
  // replaced state.json whole, so a crash mid-write could never have cut the record.
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  cache->state.last_installed_version = "1.0.0";
  ASSERT_TRUE(save_update_cache_state(*cache));
  const std::string before = read_text(cache->state_path);
  // Gives the old file a second name. An in-place rewrite would change the text seen through both
  // names, while a replacement leaves this one alone. It also keeps the old inode in use, so the
  // new file cannot be given the same number.
  fs::create_hard_link(cache->state_path, dir / "old-record.json");
  struct stat old_st {};
  ASSERT_EQ(::stat(cache->state_path.c_str(), &old_st), 0);

  cache->state.last_installed_version = "2.0.0";
  ASSERT_TRUE(save_update_cache_state(*cache));
  EXPECT_EQ(read_text(dir / "old-record.json"), before);
  EXPECT_NE(read_text(cache->state_path), before);
  struct stat new_st {};
  ASSERT_EQ(::stat(cache->state_path.c_str(), &new_st), 0);
  EXPECT_NE(new_st.st_ino, old_st.st_ino);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache->root)) names.push_back(e.path().filename().native());
  // Directory listings come in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"downloaded", "pending", "state.json"})) << "no temporary left";
}

TEST(UpdateCacheState, SaveRefusesALinkAndWritesNothingThroughIt) {
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  write_text(dir / "outside.json", "outside");
  // The link is made after opening, because opening would already have refused it; this way the
  // check made by the save itself is tested.
  fs::create_symlink(dir / "outside.json", cache->state_path);
  auto saved = save_update_cache_state(*cache);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "managed update cache state is not a real file: " + cache->state_path.native());
  EXPECT_EQ(read_text(dir / "outside.json"), "outside");
  EXPECT_TRUE(fs::is_symlink(cache->state_path));
}

// A managed path is one package directory and one name. Doubled or trailing slashes and an inner
// dot are tolerated, but a leading dot or a .. part is unsafe even if the path would end inside
// the cache. Absolute and empty paths share one message, which does not repeat the path.
TEST(UpdateCachePaths, ValidateTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"downloaded/x", nullptr},
      {"pending/x", nullptr},
      {"downloaded//x", nullptr},
      {"downloaded/./x", nullptr},
      {"downloaded/x/", nullptr},
      {"downloaded/.hidden", nullptr},
      {"downloaded", "managed state path must point directly inside a package directory: downloaded"},
      {"downloaded/a/b", "managed state path must point directly inside a package directory: downloaded/a/b"},
      {"other/x", "managed state path uses an unknown directory: other/x"},
      {"../x", "managed state path is unsafe: ../x"},
      {"./x", "managed state path is unsafe: ./x"},
      {"downloaded/../state.json", "managed state path is unsafe: downloaded/../state.json"},
      {"/downloaded/x", "managed state path must be a non-empty relative path"},
      {"", "managed state path must be a non-empty relative path"},
  };
  for (const auto& c : cases) {
    auto r = validate_managed_state_path(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// installer chooses which of the two checks runs. The general path rules apply as well, so
// downloaded/../x fails as unsafe and bare pending as too short, not for their names. An invalid
// byte has its own message without the path, and quillory-1.update.bak fails because more follows
// .update.
TEST(UpdateCachePaths, OwnershipTable) {
  struct Case {
    bool installer;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {false, "downloaded/quillory-1.2-00ff.update", nullptr},
      {false, "pending/quillory-1-00ff.update", nullptr},  // the folder is not part of the package rule
      {false, "downloaded/other.update",
       "managed package file name is not updater-owned: downloaded/other.update"},
      {false, "downloaded/quillory-1.update.bak",
       "managed package file name is not updater-owned: downloaded/quillory-1.update.bak"},
      {false, "downloaded/quillory-\xff.update", "managed package file name is not valid UTF-8"},
      {false, "downloaded/../x", "managed state path is unsafe: downloaded/../x"},
      {true, "pending/quillory-installer-1.0-0123456789abcdef", nullptr},
      {true, "downloaded/quillory-installer-1",
       "managed installer directory must be inside pending: "
       "downloaded/quillory-installer-1"},
      {true, "pending/tmp-1", "managed installer directory name is not updater-owned: pending/tmp-1"},
      {true, "pending/\xfe", "managed installer directory name is not valid UTF-8"},
      {true, "pending", "managed state path must point directly inside a package directory: pending"},
  };
  for (const auto& c : cases) {
    auto r = c.installer ? check_updater_owned_installer_dir(c.text) : check_updater_owned_package(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Turns an absolute path into the relative form kept in the state. The parent folder must exist
// and is resolved through links, while the last part need not exist: no file x is ever made here.
TEST(UpdateCachePaths, ResolveTarget) {
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  const fs::path& root = cache->root;
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "pending" / "out");
  // alias lies in the root but leads to downloaded, so alias/x and downloaded/x must give the same
  // relative path.
  fs::create_directory_symlink(root / "downloaded", root / "alias");

  EXPECT_EQ(resolve_update_cache_target(root, root / "downloaded" / "x"), "downloaded/x");
  EXPECT_EQ(resolve_update_cache_target(root, root / "alias" / "x"), "downloaded/x")
      << "the parent is resolved";
  struct Case {
    fs::path target;
    std::string error;
  };
  // root/x lies inside the cache but leaves just x, which names no package directory.
  // pending/out/x looks inside as well, but out resolves to a folder beyond the root.
  const Case cases[] = {
      {"relative/x", "path is not absolute: relative/x"},
      {root / "downloaded" / ".." / "state.json",
       "path contains traversal components: " + (root / "downloaded" / ".." / "state.json").native()},
      {"/", "path has no parent: /"},
      {root / "x", "managed state path must point directly inside a package directory: x"},
      {root / "pending" / "out" / "x",
       "path is outside update cache: " + (root / "pending" / "out" / "x").native()},
      {dir / "outside" / "x", "path is outside update cache: " + (dir / "outside" / "x").native()},
  };
  for (const auto& c : cases) {
    auto r = resolve_update_cache_target(root, c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A parent that does not exist cannot be resolved, so the call fails instead of going by the
  // text alone.
  auto missing = resolve_update_cache_target(root, root / "downloaded" / "nope" / "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("resolve path parent failed: ")) << missing.error().text();
}

TEST(UpdateCachePaths, ManagedInstallerDir) {
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  auto p = check_managed_installer_dir(cache->root, "pending/quillory-installer-1-00");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, cache->root / "pending" / "quillory-installer-1-00") << "the folder need not exist";
  // Works because pending is still empty: remove does not delete a folder with contents.
  fs::remove(cache->root / "pending");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", cache->root / "pending");
  // The same text was accepted above. Only the disk has changed, so the answer depends on where
  // pending really leads and cannot be kept from an earlier check.
  auto escaped = check_managed_installer_dir(cache->root, "pending/quillory-installer-1-00");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().text(), "installer directory parent escaped update cache");
}

TEST(UpdateCacheNames, SanitizedVersions) {
  struct Case {
    std::string version;
    std::string name;
  };
  // Characters are replaced one for one, not byte by byte: three Chinese characters take nine
  // bytes but give three underscores. The limit is 64, so 63 letters and two such characters keep
  // only one underscore. The last literal is split because the b would otherwise be read as part
  // of the hex escape.
  const Case cases[] = {
      {"", "unknown"},
      {"1.2.3+build/7", "1.2.3_build_7"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {"版本号", "___"},
      {"v1.0-rc_2", "v1.0-rc_2"},
      {std::string(63, 'a') + "版本", std::string(63, 'a') + "_"},
      {"a\xff"
       "b",
       "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_version_for_file_name(c.version), c.name) << c.version;
  // The 16 hex digits at the end keep two names for one version apart.
  EXPECT_TRUE(std::regex_match(new_package_file_name("7.1.0"),
                               std::regex("quillory-7\\.1\\.0-[0-9a-f]{16}\\.update")));
  EXPECT_TRUE(std::regex_match(new_installer_dir_name("7.1.0"),
                               std::regex("quillory-installer-7\\.1\\.0-[0-9a-f]{16}")));
  // A generated name must pass the updater's own ownership check, or cleanup would refuse the
  // folder it made.
  EXPECT_TRUE(check_updater_owned_installer_dir("pending/" + new_installer_dir_name("x")));
}

// Reserving the same version twice gives two paths. Both stay in managed_packages, so the first
// can still be cleaned up, while active_package moves on to the second.
TEST(UpdateCacheReserve, TwoReservationsOfOneVersion) {
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  ::testing::internal::CaptureStderr();
  auto first = reserve_update_package(&*cache, "7.1.0");
  auto second = reserve_update_package(&*cache, "7.1.0");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), cache->root / "downloaded");
  EXPECT_FALSE(fs::exists(*first)) << "the file is written later";
  EXPECT_EQ(err, "[update-cache] reserved managed update package " + first->native() +
                     "\n[update-cache] reserved managed update package " + second->native() + "\n");
  // The state holds paths relative to the cache root, while the caller gets the absolute one.
  const std::string rel2 = "downloaded/" + second->filename().native();
  EXPECT_EQ(cache->state.active_package, rel2);
  EXPECT_EQ(cache->state.managed_packages.size(), 2u);
  auto reopened = open_update_cache(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->state, cache->state) << "saved";

  ::testing::internal::CaptureStderr();
  // Without a cache the call yields no path and, unlike a failed save, logs nothing.
  EXPECT_FALSE(reserve_update_package(nullptr, "7.1.0"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(UpdateCacheReserve, FailedSaveIsLoggedAndKeepsTheChangeInMemory) {
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  fs::create_directory(cache->state_path);  // not a file: every save refuses
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(reserve_update_package(&*cache, "7.1.0"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[update-cache] register active update package failed: managed update cache state is not a real "
            "file: " +
                cache->state_path.native() + "\n");
  // The caller gets no path, yet the package stays recorded as managed and active in memory, so a
  // later save that succeeds would write it.
  EXPECT_EQ(cache->state.managed_packages.size(), 1u);
  EXPECT_TRUE(cache->state.active_package);
}

// The three fields are set in memory only; the first clear writes the whole state, which is why
// active_installer_dir is found on disk after it. Reopening after each step shows that the clear
// reached the file.
TEST(UpdateCacheClear, EachClearSaves) {
  TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  cache->state.active_package = "downloaded/quillory-1.update";
  cache->state.active_installer_dir = "pending/quillory-installer-1";
  // An environment with three unset values still counts as recorded, so it differs from nullopt
  // and needs its own clear.
  cache->state.installer_temp_environment = InstallerTempEnvironment{};
  ASSERT_TRUE(clear_active_package(*cache));
  EXPECT_FALSE(open_update_cache(dir.path())->state.active_package);
  EXPECT_TRUE(open_update_cache(dir.path())->state.active_installer_dir);
  ASSERT_TRUE(clear_active_installer_dir(*cache));
  EXPECT_FALSE(open_update_cache(dir.path())->state.active_installer_dir);
  ASSERT_TRUE(clear_installer_temp_environment(*cache));
  // Equality with a default state shows that the last field is gone too and that nothing else was
  // left behind.
  EXPECT_EQ(open_update_cache(dir.path())->state, UpdateCacheState{});
}

}  // namespace
}  // namespace quillory::update_cache
