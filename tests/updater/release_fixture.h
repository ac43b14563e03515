#pragma once
// Release archives and minisign keys made at test time with the real tar and minisign programs.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/test_support.h"

namespace quillory::updater::testfix {

inline int run(const std::string& command) {
  return std::system(command.c_str());
}

struct Keys {
  std::filesystem::path pub, sec;
  std::string pub_text;  // the whole .pub file
};

// A key pair without a password.
inline Keys make_keys(const std::filesystem::path& dir, const std::string& name = "k") {
  Keys k{dir / (name + ".pub"), dir / (name + ".key"), ""};
  run(fmt::format("minisign -G -W -f -p '{}' -s '{}' </dev/null >/dev/null 2>&1", k.pub.string(),
                  k.sec.string()));
  k.pub_text = testing::read_text(k.pub);
  return k;
}

// The .minisig text of `file`.
inline std::string sign(const Keys& keys, const std::filesystem::path& file,
                        const std::string& comment = "release") {
  std::filesystem::path sig = file.string() + ".minisig";
  run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t '{}' </dev/null >/dev/null 2>&1", keys.sec.string(),
                  file.string(), sig.string(), comment));
  return testing::read_text(sig);
}

// quillory-<version>.tar.gz holding quillory-<version>/{bin/quillory, VERSION}.
inline std::filesystem::path make_release(const std::filesystem::path& dir, const std::string& version,
                                          const std::string& payload = "") {
  auto top = dir / ("stage-" + version) / ("quillory-" + version);
  std::filesystem::create_directories(top / "bin");
  testing::write_text(top / "bin/quillory", "#!/bin/sh\necho quillory " + version + "\n" + payload);
  std::filesystem::permissions(top / "bin/quillory", std::filesystem::perms::owner_all);
  testing::write_text(top / "VERSION", version + "\n");
  auto archive = dir / ("quillory-" + version + ".tar.gz");
  run(fmt::format("tar -czf '{}' -C '{}' 'quillory-{}'", archive.string(), top.parent_path().string(),
                  version));
  return archive;
}

// An installation of `version` the way scripts/install-release lays it out.
inline void make_installation(const std::filesystem::path& root, const std::string& version) {
  auto dir = root / "versions" / version;
  std::filesystem::create_directories(dir / "bin");
  testing::write_text(dir / "bin/quillory", "#!/bin/sh\necho quillory " + version + "\n");
  std::filesystem::permissions(dir / "bin/quillory", std::filesystem::perms::owner_all);
  testing::write_text(dir / "VERSION", version + "\n");
  std::filesystem::create_directory_symlink("versions/" + version, root / "current");
}

}  // namespace quillory::updater::testfix
