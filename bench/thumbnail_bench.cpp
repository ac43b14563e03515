// Thumbnails of large generated photos through ensure_image_thumbnail_file, beside vipsthumbnail
// and ImageMagick's convert -thumbnail on the same files at the same size.
//
//   thumbnail_bench [--count N] [--size S] [--cache DIR]
//
// The photos (JPEG and PNG, 12 to 24 megapixels) are made once into DIR (default
// /tmp/quillory-thumbnail-bench) and reused. Each tool runs as a child process so that its peak
// memory is its own; the page cache is warmed first so that all read the files alike.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "media/thumbnails.h"

// Handed to posix_spawn so that the children inherit this process's environment.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vips::VImage;

// One planned photo. The size is decided before the file exists, and the path carries it, so a
// file found under that name counts as already made.
struct Photo {
  fs::path path;
  int width = 0;
  int height = 0;
  bool jpeg = false;
};

// 12 to 24 megapixels over a few aspect ratios, every other one a PNG.
std::vector<Photo> plan(const fs::path& dir, int count) {
  // Depends on nothing but the folder and the count: the parent and the generating child each call
  // it and must arrive at the same paths. A larger count keeps the earlier entries, so their files
  // are reused.
  const double ratios[] = {1.5, 4.0 / 3.0, 16.0 / 9.0, 1.0, 2.0 / 3.0};
  std::vector<Photo> photos;
  for (int i = 0; i < count; ++i) {
    // The remainder runs from 0 to 100, which spreads the sizes over 12 to 24 megapixels. For i =
    // 1 it is 37, giving 16.44 MP; at ratio 4/3 that becomes 4682 x 3511.
    double mp = 12.0 + 12.0 * ((i * 37) % 101) / 100.0;
    double ratio = ratios[i % 5];
    Photo p;
    p.width = static_cast<int>(std::lround(std::sqrt(mp * 1e6 * ratio)));
    p.height = static_cast<int>(std::lround(mp * 1e6 / p.width));
    p.jpeg = i % 2 == 0;
    p.path = dir / fmt::format("photo_{:03}_{}x{}.{}", i, p.width, p.height, p.jpeg ? "jpg" : "png");
    photos.push_back(p);
  }
  return photos;
}

// Smooth structure at two scales, broad colour gradients and sensor-like grain.
VImage make_photo(int w, int h, int seed) {
  // The caller steps the seed by 7 per photo, so seed and seed + 1 never meet those of another
  // photo: the first uses 1 and 2, the second 8 and 9.
  VImage coarse = VImage::perlin(w, h, VImage::option()->set("cell_size", 512)->set("seed", seed));
  VImage fine = VImage::perlin(w, h, VImage::option()->set("cell_size", 48)->set("seed", seed + 1));
  VImage xy = VImage::xyz(w, h);
  // Scales the pixel coordinates to run from 0 to just under 1, so the gradients below span the
  // whole picture whatever its size.
  VImage gx = xy[0] * (1.0 / w);
  VImage gy = xy[1] * (1.0 / h);
  VImage base = coarse * 70 + fine * 18;
  VImage r = base + gx * 120 + 40;
  VImage g = base * 0.8 + gy * 110 + 55;
  VImage b = base * 0.6 + (1 - gx) * 90 + 60;
  VImage grain =
      VImage::gaussnoise(w, h, VImage::option()->set("sigma", 5.0)->set("mean", 0.0)->set("seed", seed));
  // The one-band grain is added to all three bands alike. The sum is floating point and can leave
  // the range 0 to 255; the cast clips it.
  return (r.bandjoin(g).bandjoin(b) + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void generate(const std::vector<Photo>& photos) {
  int made = 0;
  auto start = Clock::now();
  for (size_t i = 0; i < photos.size(); ++i) {
    const Photo& p = photos[i];
    if (fs::exists(p.path)) continue;
    // The photo is written under a temporary name in the same folder and renamed when complete. An
    // interrupted run therefore leaves no half-written file under the final name, which the exists
    // test above would take for finished.
    fs::path tmp = p.path;
    tmp += p.jpeg ? ".part.jpg" : ".part.png";
    VImage img = make_photo(p.width, p.height, static_cast<int>(i) * 7 + 1);
    if (p.jpeg)
      img.jpegsave(tmp.c_str(), VImage::option()->set("Q", 90));
    else
      img.pngsave(tmp.c_str());
    fs::rename(tmp, p.path);
    ++made;
    std::fprintf(stderr, "\r  generating photos: %d made", made);
  }
  if (made)
    std::fprintf(stderr, "\r  generated %d photos in %.0f s\n", made,
                 std::chrono::duration<double>(Clock::now() - start).count());
}

void warm_page_cache(const std::vector<Photo>& photos) {
  // The bytes are read and dropped; only their passage through the kernel's cache matters. A file
  // that cannot be opened is skipped here.
  std::vector<char> buf(1 << 20);
  for (const auto& p : photos) {
    int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

struct ChildStats {
  double seconds = 0;
  long peak_kib = 0;  // largest resident set of any child
  bool ok = true;
};

// Runs each argument vector in turn (program by absolute path) and sums the wall time; standard
// output goes to `out` when one is given.
ChildStats run_children(const std::vector<std::vector<std::string>>& commands, const fs::path& out = {}) {
  ChildStats stats;
  auto start = Clock::now();
  // Copied by value because posix_spawn wants mutable char pointers. argv points into this copy's
  // strings, which must stay alive and unchanged until the spawn returns.
  for (auto command : commands) {
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!out.empty())
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // Unlike posix_spawnp this does not search PATH, hence the absolute program paths.
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A child that cannot start marks the whole result as failed, but the remaining commands still
    // run.
    if (rc != 0) {
      stats.ok = false;
      continue;
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, which getrusage for all children would merge with
    // earlier ones. A signal may interrupt the wait, so it is repeated.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) stats.ok = false;
    // Linux gives ru_maxrss in KiB. The children run one after another, so the largest value is
    // the peak, not the sum.
    stats.peak_kib = std::max(stats.peak_kib, usage.ru_maxrss);
  }
  stats.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return stats;
}

fs::path fresh_dir(const fs::path& root, const std::string& name) {
  fs::path dir = root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::optional<fs::path> first_program(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (::access(c, X_OK) == 0) return fs::path(c);
  return std::nullopt;
}

// Child mode: thumbnails for every file listed, then again (all cache hits); prints two times.
int native_worker(const fs::path& list, const fs::path& data_dir, uint32_t size) {
  std::vector<std::string> files;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) files.push_back(line);
  int failures = 0;
  // The data folder must be empty at the start: pass 0 expects every file to miss the cache and
  // pass 1 expects every file to hit it. A result in the other state counts as a failure, since
  // its time would land in the wrong figure.
  for (int pass = 0; pass < 2; ++pass) {
    auto start = Clock::now();
    for (const auto& f : files) {
      auto r = quillory::media::ensure_image_thumbnail_file(data_dir, f, size);
      if (!r || r->cache_hit != (pass == 1)) {
        ++failures;
        std::fprintf(stderr, "%s: %s\n", f.c_str(), r ? "unexpected cache state" : r.error().text().c_str());
      }
    }
    // One line per pass on standard output, which the parent redirects to a file and reads back as
    // two numbers. Messages go to standard error so that they cannot mix in.
    std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
  }
  return failures ? 1 : 0;
}

// One tool's results, with JPEG and PNG run as separate groups. hit_seconds is filled by the
// native run alone and covers both groups.
struct Figures {
  ChildStats jpeg, png;
  double hit_seconds = 0;
  double total() const { return jpeg.seconds + png.seconds; }
  long peak() const { return std::max(jpeg.peak_kib, png.peak_kib); }
  bool ok() const { return jpeg.ok && png.ok; }
};

void print_row(const char* name, const Figures& f, size_t n_jpeg, size_t n_png) {
  size_t n = n_jpeg + n_png;
  std::printf("  %-34s %7.2f img/s  (JPEG %6.2f, PNG %6.2f)  %7.1f s  peak %6.0f MiB%s\n", name,
              n / f.total(), n_jpeg / f.jpeg.seconds, n_png / f.png.seconds, f.total(), f.peak() / 1024.0,
              f.ok() ? "" : "  [FAILURES]");
}

}  // namespace

int main(int argc, char** argv) {
  // Worker modes. The parent itself never decodes an image: a child's peak memory starts from
  // the parent's size at the spawn.
  if (argc == 5 && std::string(argv[1]) == "--native-worker")
    return native_worker(argv[2], argv[3], static_cast<uint32_t>(std::stoul(argv[4])));
  // libvips is started for generating only in this child. The folder and count must be the
  // parent's own, or plan would name other files.
  if (argc == 4 && std::string(argv[1]) == "--generate-worker") {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    generate(plan(argv[2], std::atoi(argv[3])));
    return 0;
  }

  // The count is raised to at least 2 below: photo 0 is a JPEG and photo 1 a PNG, so neither group
  // is empty and print_row has a time for each.
  int count = 200;
  uint32_t size = 512;
  fs::path cache = "/tmp/quillory-thumbnail-bench";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--count" && i + 1 < argc)
      count = std::max(2, std::atoi(argv[++i]));
    else if (a == "--size" && i + 1 < argc)
      size = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (a == "--cache" && i + 1 < argc)
      cache = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--count N] [--size S] [--cache DIR]\n", argv[0]);
      return 2;
    }
  }
  fs::path photos_dir = cache / "photos";
  fs::create_directories(photos_dir);
  std::vector<Photo> photos = plan(photos_dir, count);
  // The workers are this same program, and run_children needs its absolute path; argv[0] may be
  // relative.
  fs::path self = fs::read_symlink("/proc/self/exe");
  // One missing photo is enough to start the generating child, which skips those already there.
  if (!std::all_of(photos.begin(), photos.end(), [](const Photo& p) { return fs::exists(p.path); }) &&
      !run_children({{self.string(), "--generate-worker", photos_dir.string(), std::to_string(count)}}).ok) {
    std::fprintf(stderr, "thumbnail_bench: generating the photos failed\n");
    return 1;
  }
  warm_page_cache(photos);

  std::vector<std::string> jpegs, pngs;
  double mp_min = 1e9, mp_max = 0;
  for (const auto& p : photos) {
    (p.jpeg ? jpegs : pngs).push_back(p.path.string());
    mp_min = std::min(mp_min, p.width * double(p.height) / 1e6);
    mp_max = std::max(mp_max, p.width * double(p.height) / 1e6);
  }
  std::printf("thumbnail_bench: %zu photos (%zu JPEG, %zu PNG), %.1f-%.1f MP, bucket %u, %ld cores\n",
              photos.size(), jpegs.size(), pngs.size(), mp_min, mp_max, size, sysconf(_SC_NPROCESSORS_ONLN));

  fs::path work = cache / "runs";
  auto native_run = [&]() {
    Figures f;
    for (auto* group : {&jpegs, &pngs}) {
      fs::path list = work / "list.txt";
      fs::create_directories(work);
      // The temporary stream is closed at the end of this statement, so the list is complete on
      // disk before the worker opens it.
      std::ofstream(list) << fmt::format("{}\n", fmt::join(*group, "\n"));
      // Emptied for each group and each run; thumbnails left from an earlier one would turn the
      // first pass into cache hits.
      fs::path data = fresh_dir(work, "native-data");
      fs::path times = work / "native-times.txt";
      ChildStats s = run_children(
          {{self.string(), "--native-worker", list.string(), data.string(), std::to_string(size)}}, times);
      std::ifstream t(times);
      double made = 0, hits = 0;
      // Reads the worker's two lines in the order of its passes. The wall time from run_children
      // spans both passes, so it is replaced below, while the peak memory stays that of the whole
      // process.
      t >> made >> hits;
      s.seconds = made;  // the first pass alone; the second one times the cache hits
      (group == &jpegs ? f.jpeg : f.png) = s;
      f.hit_seconds += hits;
    }
    return f;
  };

  auto vips_program = first_program({"/usr/bin/vipsthumbnail", "/usr/local/bin/vipsthumbnail"});
  // Dereferences vips_program, so it may be called only when the program was found; magick_run has
  // the same condition.
  auto vips_run = [&]() {
    Figures f;
    for (auto* group : {&jpegs, &pngs}) {
      fs::path out = fresh_dir(work, "vipsthumbnail-out");
      // fmt replaces only braces, so %s reaches vipsthumbnail, which puts each input's base name
      // there. One process handles the whole group.
      std::vector<std::string> cmd = {vips_program->string(), "-s", std::to_string(size), "-o",
                                      (out / fmt::format("%s.jpg[Q=75]")).string()};
      cmd.insert(cmd.end(), group->begin(), group->end());
      (group == &jpegs ? f.jpeg : f.png) = run_children({cmd});
    }
    return f;
  };

  // The Debian program itself, not a wrapper that may stand before it on the search path.
  auto magick_program = first_program({"/usr/bin/convert-im6.q16", "/usr/bin/convert"});
  auto magick_run = [&]() {
    Figures f;
    for (auto* group : {&jpegs, &pngs}) {
      fs::path out = fresh_dir(work, "convert-out");
      std::vector<std::vector<std::string>> cmds;
      // One process per photo, run in turn: the group's time includes every start-up, and its peak
      // is that of the largest single conversion.
      for (size_t i = 0; i < group->size(); ++i)
        cmds.push_back({magick_program->string(), (*group)[i], "-thumbnail", fmt::format("{}x{}", size, size),
                        "-quality", "75", (out / fmt::format("{}.jpg", i)).string()});
      (group == &jpegs ? f.jpeg : f.png) = run_children(cmds);
    }
    return f;
  };

  // Native and vipsthumbnail alternate twice and keep their better run: the machine is shared.
  Figures native = native_run();
  std::optional<Figures> vt;
  if (vips_program) vt = vips_run();
  Figures native2 = native_run();
  // The better run is taken whole, by its total, so the JPEG, PNG and cache-hit figures printed
  // together come from the same run.
  if (native2.total() < native.total()) native = native2;
  if (vips_program) {
    Figures vt2 = vips_run();
    if (vt2.total() < vt->total()) vt = vt2;
  }
  std::optional<Figures> im;
  if (magick_program) im = magick_run();
  // Only after the last run, since all three tools write below this folder. The photos lie beside
  // it and are kept for the next time.
  fs::remove_all(work);

  // Gives the floor under the peaks printed below, as a child's figure starts from the parent's
  // size.
  std::printf("  (a child that does nothing peaks at %.0f MiB here)\n",
              run_children({{"/bin/true"}}).peak_kib / 1024.0);
  print_row("ensure_image_thumbnail_file", native, jpegs.size(), pngs.size());
  if (vt)
    print_row("vipsthumbnail", *vt, jpegs.size(), pngs.size());
  else
    std::printf("  vipsthumbnail: not installed\n");
  if (im)
    print_row("convert -thumbnail", *im, jpegs.size(), pngs.size());
  else
    std::printf("  convert (ImageMagick): not installed\n");
  std::printf("  cache hits: %.0f img/s\n", photos.size() / native.hit_seconds);
  // Native time over the other's, so lower is better. The ImageMagick line below is the other way
  // up: 30 s against a native 10 s prints 3.00x.
  if (vt)
    std::printf("  time ratio to vipsthumbnail: %.2f (JPEG %.2f, PNG %.2f; target <= 1.20)\n",
                native.total() / vt->total(), native.jpeg.seconds / vt->jpeg.seconds,
                native.png.seconds / vt->png.seconds);
  if (im)
    std::printf("  speed-up over ImageMagick: %.2fx (JPEG %.2fx, PNG %.2fx; target >= 3)\n",
                im->total() / native.total(), im->jpeg.seconds / native.jpeg.seconds,
                im->png.seconds / native.png.seconds);
  // Only failures in the kept native run change the exit code; a missed target, or a comparison
  // tool that is absent or fails, does not.
  return native.ok() ? 0 : 1;
}
