// Verification and install of a 150 MiB update package (SHA-256, minisign signature, unpack into
// a new version and switch `current`) beside the tools doing the same work on the same file in
// the same run: sha256sum + minisign -V + tar -x.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "updater/minisign.h"
#include "updater/release_install.h"

namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the command through the system shell, which is why callers can use pipes, && and
// redirections. The result is the raw status from std::system, fit only for a zero or nonzero
// test.
int sh(const std::string& command) {
  return std::system(command.c_str());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's list keeps its run order. The list must not be empty; three
// values give index 1, and an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 150;
  const int runs = 3;
  fs::path dir = fs::temp_directory_path() / fmt::format("quillory-update-bench-{}", ::getpid());
  fs::create_directories(dir / "stage/quillory-9.9.9/bin");
  {
    // Incompressible content, so the archive is the full size.
    std::mt19937_64 rng(42);
    std::ofstream out(dir / "stage/quillory-9.9.9/bin/quillory", std::ios::binary);
    // 1 << 17 words of 8 bytes make a 1 MiB block, so the default size takes 150 passes. The fixed
    // seed gives the same content on every start.
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < mib << 20; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Sets the execute bit before tar records the mode; a file made by ofstream does not have it.
  fs::permissions(dir / "stage/quillory-9.9.9/bin/quillory", fs::perms::owner_all);
  { std::ofstream(dir / "stage/quillory-9.9.9/VERSION") << "9.9.9\n"; }
  fs::path archive = dir / "quillory-9.9.9.tar.gz";
  // The chain stops at the first nonzero status. The key is made without a password (-W), so
  // signing needs no prompt and works with stdin at /dev/null.
  if (sh(fmt::format("tar -C '{}' -cf - quillory-9.9.9 | gzip -1 > '{}'", (dir / "stage").string(),
                     archive.string())) ||
      sh(fmt::format("minisign -G -W -f -p '{0}/k.pub' -s '{0}/k.key' </dev/null >/dev/null 2>&1",
                     dir.string())) ||
      sh(fmt::format("minisign -S -s '{0}/k.key' -m '{1}' </dev/null >/dev/null 2>&1", dir.string(),
                     archive.string()))) {
    fmt::print(stderr, "cannot prepare the package (tar, gzip and minisign are needed)\n");
    return 1;
  }
  auto pub = read_file(dir / "k.pub");
  auto sig = read_file(archive.string() + ".minisig");
  // Loaded before any timer starts, so the in-process times hold no read of the archive.
  auto bytes = read_file(archive);
  if (!pub || !sig || !bytes) return 1;

  std::vector<double> tools, ours;
  for (int i = 0; i < runs; ++i) {
    fs::path out = dir / fmt::format("tools-{}", i);
    fs::create_directories(out);
    auto t0 = Clock::now();
    sh(
        fmt::format("sha256sum '{0}' >/dev/null && minisign -Vm '{0}' -p '{1}/k.pub' >/dev/null && tar -xzf "
                    "'{0}' -C '{2}'",
                    archive.string(), dir.string(), out.string()));
    tools.push_back(seconds_since(t0));
    // Deleted after the time is stored, so cleanup is not counted.
    fs::remove_all(out);

    fs::path root = dir / fmt::format("inst-{}", i);
    fs::create_directories(root / "versions/1.0.0/bin");
    // The link target is relative and resolves from root, giving the install an existing 1.0.0 to
    // switch away from.
    fs::create_directory_symlink("versions/1.0.0", root / "current");
    auto t1 = Clock::now();
    std::string digest = updater::sha256_upper_hex(*bytes);
    double t_sha = seconds_since(t1);
    auto verified = updater::verify_minisign(*pub, *sig, *bytes);
    // Both readings count from t1, so the hash time is taken off: 0.6 s elapsed after a 0.4 s hash
    // leaves 0.2 s for the signature.
    double t_sig = seconds_since(t1) - t_sha;
    updater::ReleaseInstallOptions o;
    o.root = root;
    o.version = "9.9.9";
    auto installed = updater::install_release_archive(o, *bytes);
    ours.push_back(seconds_since(t1));
    fmt::print("  run {}: sha256 {:.3f} s, signature {:.3f} s, install {:.3f} s\n", i + 1, t_sha, t_sig,
               ours.back() - t_sha - t_sig);
    // Checked once the timings are taken. The digest is tested only for length: 32 bytes make 64
    // hex digits.
    if (!verified || !installed || digest.size() != 64) {
      fmt::print(stderr, "install failed: {}\n",
                 !verified   ? verified.error().text()
                 : installed ? std::string()
                             : installed.error().text());
      return 1;
    }
    fs::remove_all(root);
  }
  double a = median(ours), b = median(tools);
  fmt::print("update package {} MiB ({} bytes), median of {} runs\n", mib, bytes->size(), runs);
  fmt::print("  verify + install (SHA-256, minisign, unpack, switch): {:.3f} s\n", a);
  fmt::print("  sha256sum + minisign -V + tar -x:                     {:.3f} s\n", b);
  // Below 1 the in-process path is faster: 0.9 s against 1.2 s prints 0.75x.
  fmt::print("  ratio: {:.2f}x\n", a / b);
  fs::remove_all(dir);
  return 0;
}
