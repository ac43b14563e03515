/*
 * Builds on disk what the updater tests need: a key pair, signatures, a packed release and an
 * installed version. make_release and make_installation both write their desktop files through
 * write_share, and install_desktop_copies later reads those files back from a version folder.
 * Signing needs the keys from make_keys and a file whose bytes are final. The helpers share no
 * state beyond the folders passed to them.
 */
#pragma once
// Release archives and minisign keys made at test time with the real tar and minisign programs.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/test_support.h"

namespace quillory::updater::testfix {

// The command goes through the shell, so quoting and redirection work. The result is the raw
// std::system value, which on POSIX is a wait status and not a plain exit code.
inline int run(const std::string& command) {
  return std::system(command.c_str());
}

// sign reads the secret key from its path, while pub_text is the form that goes into the updater
// configuration.
struct Keys {
  std::filesystem::path pub, sec;
  std::string pub_text;  // the whole .pub file
};

// A key pair without a password.
inline Keys make_keys(const std::filesystem::path& dir, const std::string& name = "k") {
  Keys k{dir / (name + ".pub"), dir / (name + ".key"), ""};
  // Input comes from /dev/null so that a prompt can never hang the test. The paths sit in single
  // quotes and so must not contain one.
  run(fmt::format("minisign -G -W -f -p '{}' -s '{}' </dev/null >/dev/null 2>&1", k.pub.string(),
                  k.sec.string()));
  k.pub_text = testing::read_text(k.pub);
  return k;
}

// The .minisig text of `file`.
inline std::string sign(const Keys& keys, const std::filesystem::path& file,
                        const std::string& comment = "release") {
  // The signature lands beside the file with the suffix appended, as in
  // quillory-7.0.1.tar.gz.minisig.
  std::filesystem::path sig = file.string() + ".minisig";
  run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t '{}' </dev/null >/dev/null 2>&1", keys.sec.string(),
                  file.string(), sig.string(), comment));
  return testing::read_text(sig);
}

// The desktop files a release carries in share/, each naming `version` so a copy tells whose it is.
inline void write_share(const std::filesystem::path& top, const std::string& version) {
  const std::string id = "app.quillory.desktop.library";
  // install_desktop_copies searches for the text "Exec=quillory", so the two must change together.
  testing::write_text(top / "share/applications" / (id + ".desktop"),
                      "[Desktop Entry]\nType=Application\nName=Quillory " + version + "\nExec=quillory\n");
  testing::write_text(top / "share/metainfo" / (id + ".metainfo.xml"), "<release version=\"" + version + "\"/>\n");
  testing::write_text(top / "share/icons/hicolor/48x48/apps" / (id + ".png"), "png of " + version);
}

// quillory-<version>.tar.gz holding quillory-<version>/{bin/quillory, VERSION, share/}.
inline std::filesystem::path make_release(const std::filesystem::path& dir, const std::string& version,
                                          const std::string& payload = "") {
  // The stage folder carries the version, so several releases can be made in one directory without
  // mixing their files.
  auto top = dir / ("stage-" + version) / ("quillory-" + version);
  std::filesystem::create_directories(top / "bin");
  testing::write_text(top / "bin/quillory", "#!/bin/sh\necho quillory " + version + "\n" + payload);
  // tar records the mode, so the execute bit set here is what the unpacked program gets.
  std::filesystem::permissions(top / "bin/quillory", std::filesystem::perms::owner_all);
  testing::write_text(top / "VERSION", version + "\n");
  write_share(top, version);
  auto archive = dir / ("quillory-" + version + ".tar.gz");
  // Changing to the parent folder first makes the entries start with quillory-<version>/ instead
  // of an absolute path.
  run(fmt::format("tar -czf '{}' -C '{}' 'quillory-{}'", archive.string(), top.parent_path().string(),
                  version));
  return archive;
}

// The copies scripts/install-release makes of `version_dir`'s desktop files in `data_home`.
inline void install_desktop_copies(const std::filesystem::path& version_dir, const std::filesystem::path& data_home,
                                   const std::string& exec) {
  const std::string id = "app.quillory.desktop.library";
  std::string entry = testing::read_text(version_dir / "share/applications" / (id + ".desktop"));
  // "Exec=quillory" is 13 characters long. It must be present: otherwise find returns npos and
  // replace throws.
  entry.replace(entry.find("Exec=quillory"), 13, "Exec=" + exec);
  testing::write_text(data_home / "applications" / (id + ".desktop"), entry);
  testing::write_text(data_home / "metainfo" / (id + ".metainfo.xml"),
                      testing::read_text(version_dir / "share/metainfo" / (id + ".metainfo.xml")));
  testing::write_text(data_home / "icons/hicolor/48x48/apps" / (id + ".png"),
                      testing::read_text(version_dir / "share/icons/hicolor/48x48/apps" / (id + ".png")));
}

// An installation of `version` the way scripts/install-release lays it out.
inline void make_installation(const std::filesystem::path& root, const std::string& version) {
  auto dir = root / "versions" / version;
  std::filesystem::create_directories(dir / "bin");
  testing::write_text(dir / "bin/quillory", "#!/bin/sh\necho quillory " + version + "\n");
  std::filesystem::permissions(dir / "bin/quillory", std::filesystem::perms::owner_all);
  testing::write_text(dir / "VERSION", version + "\n");
  write_share(dir, version);
  // The target is relative to root, giving versions/7.0.0 for example. Creating the link throws if
  // current already exists, so use a root once or clear it first.
  std::filesystem::create_directory_symlink("versions/" + version, root / "current");
}

}  // namespace quillory::updater::testfix
