// The library commands on a generated library (250,000 assets unless told; run it at 10000, 250000
// and 1000000 to see how each call grows), each timed through invoke_dispatcher with the arguments
// the pages send, beside the plain statement run as bare SQL on the same file and the 50 ms every
// call of the library page is to stay within. The data is realistic: Chinese and English names,
// 245 uneven folders, 1,500 tags with a long tail, notes, sources, analysis profiles on 40 % of
// the images and failures on 15 %, and one asset in 25 in the trash. Lists and counts are timed
// on a first ask (no kept row set yet) and again, and every answer is checked against the plain
// statement's. Writes of new assets are timed beside the same rows as bare statements. The generated library is kept under $TMPDIR/quillory-bench-cache
// between runs.
//
//   library_bench [assets] [only]   (only: time just the list filters whose label holds this text,
//                                    or "writes" for the write figures alone)
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "main/command_registry.h"
#include "repositories/asset_query_planner.h"
#include "repositories/asset_records.h"
#include "repositories/asset_row_sets.h"
#include "repositories/asset_search_text.h"
#include "repositories/library_database.h"
#include "repositories/asset_query_aids.h"
#include "repositories/sqlite_asset_repository.h"
#include "support/json.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace quillory;

namespace {

// The number sizes folder_pick and the folder list main sends, so ids run from folder-000 to
// folder-244. The cached library holds assets spread over these ids and its name carries only the
// asset count and a version, so a change here needs a new cache version too.
constexpr int kFolders = 245;
constexpr int kTags = 1500;
constexpr int kCanvasNodes = 2000;
// A fixed time instead of the clock, so that the same seed gives the same library on each run and
// a cached one stays comparable with a fresh one.
constexpr int64_t kBaseTime = 1'700'000'000'000;

// Names as people give them: Chinese and English words, a few per name.
const std::vector<std::string> kEnglishWords = {
    "sunset",  "forest",  "portrait", "street",  "ocean",   "mountain", "neon",     "studio",  "winter",
    "garden",  "texture", "city",     "interior", "poster", "sketch",   "desert",   "river",   "night",
    "market",  "bridge",  "cloud",    "flower",  "vintage", "metal",    "fabric",   "window",  "light",
    "shadow",  "paper",   "glass",    "summer",  "autumn",  "spring",   "logo",     "banner",  "mockup",
    "product", "fashion", "food",     "coffee",  "travel",  "beach",    "snow",     "rain",    "car",
    "robot",   "anime",   "cyberpunk", "minimal", "brand",  "package",  "typeface", "icon",    "ui",
    "cover",   "album",   "wedding",  "kids",    "cat",     "dog",      "bird",     "tree",    "leaf",
    "stone",   "wood",    "marble",   "gold",    "silver",  "red",      "blue",     "green",   "pink",
    "black",   "white",   "final",    "draft",   "v2",      "edit",     "copy",     "ref",     "moodboard"};
// 60 entries against 81 English ones. tag_name leans on both lengths, so adding or dropping a word
// renames tags throughout the generated library.
const std::vector<std::string> kChineseWords = {
    "海报", "插画", "人像", "风景", "建筑", "室内", "产品", "字体", "配色", "纹理", "摄影", "街拍",
    "山水", "古风", "赛博朋克", "极简", "包装", "品牌", "电商", "详情页", "夏日", "春天", "秋天", "冬季",
    "城市", "夜景", "海边", "森林", "花卉", "美食", "咖啡", "旅行", "婚礼", "儿童", "猫咪", "小狗",
    "参考", "灵感", "素材", "封面", "banner", "主图", "背景", "图标", "界面", "设计", "草图", "终稿",
    "修改", "复古", "国潮", "水墨", "油画", "水彩", "手绘", "渐变", "光影", "材质", "金属", "玻璃"};
const std::vector<std::string> kExts = {"jpg", "png", "webp", "jpeg", "gif"};

// A folder of its own for this process, removed when the object goes out of scope. The process id
// in the name keeps two benches running at once apart.
struct Scratch {
  fs::path path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    path = fs::path(base && *base ? base : "/tmp") / fmt::format("quillory-library-bench-{}", ::getpid());
    // An earlier process with the same id may have left a folder here; clearing it lets the run
    // start from an empty data folder.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() { fs::remove_all(path); }
};

// Zipf-like picks: a few folders and tags hold most assets, a long tail holds one or two each.
class Zipf {
 public:
  // Running sums of 1/k^s, divided by their total so that the last entry is exactly 1. With n = 3
  // and s = 1 the weights 1, 1/2 and 1/3 become 0.545, 0.818 and 1. n must be at least 1.
  Zipf(size_t n, double s) {
    double sum = 0;
    for (size_t k = 1; k <= n; ++k) cumulative_.push_back(sum += 1.0 / std::pow(static_cast<double>(k), s));
    for (double& c : cumulative_) c /= sum;
  }
  // Takes the first entry not below u, so an index is drawn as often as its step in the running
  // sums is wide: with the three entries above, u = 0.6 gives index 1. Because the last entry is
  // 1, the result stays within 0 to n - 1.
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

// Built once on the first call, as the sums are the same for each asset. Index 0 is the likeliest
// folder, and the exponent of 1.1 makes the fall steeper than that of the tags.
const Zipf& folder_pick() {
  static const Zipf z(kFolders, 1.1);
  return z;
}
const Zipf& tag_pick() {
  static const Zipf z(kTags, 1.0);
  return z;
}

// Odd t takes a Chinese word, even t an English one, and from 60 on the number t / 60 follows: 61
// gives "插画1" and 82 gives "forest1". As 60 is even, t % 60 stays odd for odd t, so the "banner"
// at index 40 of the Chinese list is not picked and no two tags share a name.
std::string tag_name(size_t t) {
  const std::string& word = t % 2 ? kChineseWords[t % kChineseWords.size()] : kEnglishWords[t % kEnglishWords.size()];
  return t < 60 ? word : fmt::format("{}{}", word, t / 60);
}

// Three padded digits, as in folder-007. The filters in main spell such an id out by hand, so the
// width has to stay as it is.
std::string folder_id(size_t f) { return fmt::format("folder-{:03}", f); }

// Builds one asset record from its index and the next draws of rng. Each draw moves the generator
// on, so adding, dropping or reordering one changes the rest of this asset and those after it. The
// revision touches updatedAt alone: the same index with an equally seeded generator gives the same
// asset, only newer.
Json make_asset(int i, std::mt19937_64& rng, int revision = 0) {
  // Gives 0 to n - 1 by remainder, so n must not be zero. The percentages below all come from
  // comparing pick(100) with a bound.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const bool chinese = pick(100) < 45;
  const auto& words = chinese ? kChineseWords : kEnglishWords;
  std::string stem;
  // One to three words; n is drawn once, in the loop's first part. Chinese words run together and
  // English ones are joined by "-", which is how names arise that a search for "夏日海报" or
  // "sunset-forest" can find.
  for (size_t w = 0, n = 1 + pick(3); w < n; ++w) {
    if (w) stem += chinese ? "" : "-";
    stem += words[pick(words.size())];
  }
  // 0 to 79 is an image, 80 to 89 a video, 90 to 95 a file and 96 to 99 a text, so 80, 10, 6 and 4
  // in a hundred. Files and texts both get the pdf extension.
  const int kind = static_cast<int>(pick(100));
  const std::string type = kind < 80 ? "image" : kind < 90 ? "video" : kind < 96 ? "file" : "text";
  const std::string ext = type == "image" ? kExts[pick(kExts.size())] : type == "video" ? "mp4" : "pdf";
  const int style = static_cast<int>(pick(10));
  // Of ten names three are the bare stem, three add a number that comes round again after 997
  // assets, two look like camera names and two carry a bracketed digit. The camera names give the
  // searches for "IMG_" and "50" something to find.
  const std::string name = style < 3   ? fmt::format("{}.{}", stem, ext)
                           : style < 6 ? fmt::format("{}_{}.{}", stem, i % 997, ext)
                           : style < 8 ? fmt::format("IMG_{:04}{}.{}", i % 10000, chinese ? stem : "", ext)
                                       : fmt::format("{} ({}).{}", stem, 1 + pick(9), ext);
  // Each index lies 60,000 further back and up to 49,999 more is taken off, so creation times fall
  // strictly as i grows: the next asset is at least 10,001 older. Within one generated library no
  // two assets tie in the order by creation time.
  const int64_t created = kBaseTime - static_cast<int64_t>(i) * 60'000 - static_cast<int64_t>(pick(50'000));
  // 15 in 100 assets lie in no folder. The empty string only marks that here; the record then has
  // no folderId key at all.
  const std::string folder = pick(100) < 85 ? folder_id(folder_pick()(rng)) : "";
  Json asset = {{"id", fmt::format("asset-{:07}", i)},
                {"type", type},
                {"name", name},
                {"path", fmt::format("/home/user/.local/share/app.quillory.desktop.library/uploads/{}_{}",
                                     created * 1000 + i, name)},
                {"fileSize", 40'000 + static_cast<int64_t>(pick(8'000'000))},
                {"width", 800 + static_cast<int64_t>(pick(3200))},
                {"height", 600 + static_cast<int64_t>(pick(2400))},
                {"hash", fmt::format("{:016x}{:016x}", rng(), rng())},
                {"fingerprint", fmt::format("qh-{:016x}", rng())},
                {"rating", static_cast<int64_t>(pick(6))},
                {"createdAt", created},
                {"importedAt", created + 1000},
                {"updatedAt", created + 2000 + revision},
                {"modifiedAt", created - 5000},
                {"thumbnail", fmt::format("/home/user/.cache/quillory/thumbs/asset-{:07}.webp", i)}};
  if (!folder.empty()) asset["folderId"] = folder;
  Json remarks = Json::array();
  // 40 in 100 assets have no tags, the others one to five. The draws are independent, so the same
  // common tag can come up twice in one asset, and whatever writes the links has to bear with
  // that.
  for (size_t t = 0, n = pick(100) < 40 ? 0 : 1 + pick(5); t < n; ++t)
    remarks.push_back("#" + tag_name(tag_pick()(rng)));
  if (!remarks.empty()) asset["remarks"] = remarks;
  if (pick(4) == 0)
    asset["remark"] = chinese ? fmt::format("{}的参考，用于{}", stem, kChineseWords[pick(kChineseWords.size())])
                              : fmt::format("reference for the {} board", stem);
  if (pick(3) == 0)
    asset["sourceUrl"] = fmt::format("https://{}/{}/{}", pick(2) ? "www.pinterest.com/pin" : "huaban.com/pins",
                                     rng() % 100'000'000, stem);
  if (pick(20) == 0) asset["isQuickAccess"] = true;
  // Drawn for assets of each type, though only images use it. 0 to 39 gives an analysis profile
  // and 40 to 54 a failure. Its attempts run from 1 to 4, which puts some failures below the limit
  // of three used by plain_analysis_counts and some at or above it.
  const int analysis = static_cast<int>(pick(100));
  if (type == "image" && analysis < 40) {
    asset["glimraProfile"] = {
        {"aiTags", Json::array({words[pick(words.size())], words[pick(words.size())], chinese ? "参考" : "reference"})},
        {"summary", chinese ? fmt::format("一张{}风格的{}图片", words[pick(words.size())], stem)
                            : fmt::format("A {} scene with {} tones", stem, words[pick(words.size())])},
        {"analysisVersion", 2}};
  } else if (type == "image" && analysis < 55) {
    asset["glimraAnalysisFailure"] = {{"attempts", static_cast<int64_t>(1 + pick(4))},
                                      {"message", "request timed out"},
                                      {"lastAttemptAt", created + 9000}};
  }
  return asset;
}

// The options as the page sends them, read the way the command reads them.
AssetListOptions list_options_of(const Json& j) {
  // A key that is absent leaves the option at its default. The plain statements that check the
  // commands are built from this result, so a new filter key has to be read here as well;
  // otherwise the check would ignore it and report the command's answer as a mismatch.
  AssetListOptions o;
  if (j.contains("keyword")) o.keyword = j["keyword"].get<std::string>();
  if (j.contains("folder_id")) o.folder_id = j["folder_id"].get<std::string>();
  if (j.contains("folder_ids")) o.folder_ids = j["folder_ids"].get<std::vector<std::string>>();
  if (j.contains("tags")) o.tags = j["tags"].get<std::vector<std::string>>();
  if (j.contains("file_type")) o.file_type = j["file_type"].get<std::string>();
  if (j.contains("quick_access")) o.quick_access = j["quick_access"].get<bool>();
  if (j.contains("sort")) o.sort = j["sort"].get<std::string>();
  if (j.contains("limit")) o.limit = j["limit"].get<int64_t>();
  if (j.contains("offset")) o.offset = j["offset"].get<int64_t>();
  return o;
}

// The same choice of folder as in Scratch, without the process id, so that a later run finds the
// cache again. An unset and an empty TMPDIR both lead to /tmp.
fs::path temp_root() {
  const char* base = std::getenv("TMPDIR");
  return fs::path(base && *base ? base : "/tmp");
}

// The files of a data folder that make a library: the database and the marker of its one-off
// backup (without it the first open would copy the whole file aside).
const std::vector<std::string> kLibraryFiles = {"library.db", "canvas_schema_v2_backup_done.txt"};

// Copies the named files over any that are there and passes over a missing one. The database's log
// is not among them, so rows still waiting in it would be left behind: main checkpoints before it
// fills the cache and before it makes the floor's copy.
void copy_library(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& name : kLibraryFiles) {
    if (fs::exists(from / name)) fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
  }
}

// One row set of the report. The label is also what the second command line argument is matched
// against.
struct Filter {
  std::string label;
  Json options;  // as the page sends them
  bool count = true;  // whether the count is timed too (the order plays no part in it)
};

// Runs commands in this process through the dispatcher, with one context and one data folder for
// the whole run, so whatever the application keeps between calls stays kept here too.
class Bench {
 public:
  explicit Bench(fs::path dir) : table_(application_command_table()) { app_.data_dir = std::move(dir); }

  Json call(const std::string& name, const Json& args) {
    // Starts out as a failure, so a command that is found but gives no answer is reported like one
    // that failed. The callback writes into this local, so it has to run before invoke_dispatcher
    // returns.
    CommandReply reply = fail("no reply");
    bool handled = invoke_dispatcher(table_, app_, Invocation{name, args, "main"},
                                     [&](CommandReply r) { reply = std::move(r); });
    if (!handled || !reply) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), handled ? reply.error().text().c_str() : "not found");
      // Ends the whole run on the first failed command. Callers therefore use the reply without
      // testing it, and no time of a failed call gets into a median.
      std::exit(1);
    }
    return std::move(*reply);
  }

 private:
  const CommandTable& table_;
  AppContext app_;
};

// Calls fn exactly runs times and returns the middle time, so a slow first call does not shift the
// figure. Seven runs give the fourth smallest, an even number the upper of the two middle ones.
// runs must be at least 1; callers that prepare one set of arguments per run rely on the exact
// number of calls.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A plain connection with the library's settings and no schema routine.
SQLite::Database bare_connection(const fs::path& file) {
  // Opens an existing file only, as the create flag is not given, and without SQLite's own lock
  // per connection, so one connection must not be used by two threads at once.
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
  db.setBusyTimeout(5000);
  // Write-ahead logging is remembered in the file, but foreign keys, synchronous and temp_store
  // hold for one connection only. They have to be set on each open, and their cost is part of the
  // floor that opens afresh.
  db.exec("PRAGMA foreign_keys = 'ON'");
  db.exec("PRAGMA journal_mode = 'WAL'");
  db.exec("PRAGMA synchronous = 'NORMAL'");
  db.exec("PRAGMA temp_store = MEMORY");
  return db;
}

// Steps through the whole result and asks for the size of the first column in each row, so the
// floor pays for reading the records and not just for finding the rows.
size_t read_texts(SQLite::Statement& s) {
  size_t bytes = 0;
  while (s.executeStep()) bytes += static_cast<size_t>(s.getColumn(0).getBytes());
  return bytes;
}

// The engine's floor twice: the bare statements on a connection already open, and the same with
// a fresh connection opened first, as every command opens its own.
struct Floor {
  // Both times stay zero in a default Floor, which main uses as the count's share where a filter
  // has no count to time.
  double query_ms = 0;
  double with_open_ms = 0;
};

// Every call the library page makes is to answer within this.
constexpr double kPageCallTargetMs = 50;

// The library page's calls carry their 50 ms target; the other rows have none.
void print_row(const std::string& name, double command_ms, const Floor& floor, bool page_call = false) {
  // A command of 12 ms over a floor of 3 ms prints 4.00x. The target column is filled for page
  // calls only, with exactly 50 ms still "ok". Both floor times are divided by, so they must have
  // been measured.
  std::printf("%-52s %9.3f %6s %9.3f %7.2fx %9.3f %7.2fx\n", name.c_str(), command_ms,
              page_call ? (command_ms <= kPageCallTargetMs ? "ok" : "OVER") : "", floor.query_ms,
              command_ms / floor.query_ms, floor.with_open_ms, command_ms / floor.with_open_ms);
}

// An asset record's columns worked out ahead, for the bare floor of the writes.
struct PreparedAsset {
  // Empty strings in folder, source and note mean that the asset has none; write_prepared_assets
  // turns them into NULL.
  std::string id, folder, path, name, ext, type, hash, quick_hash, source, note, meta, thumb;
  int64_t size, width, height, rating, created, updated, imported, modified;
  std::vector<std::string> tags;
};

// Does the JSON work before the clock starts, so the floor times SQL alone. The keys read with
// a[...] are ones make_asset sets on each asset; the optional ones fall back to an empty value.
std::vector<PreparedAsset> prepare_assets(const Json& batch) {
  std::vector<PreparedAsset> rows;
  for (const Json& a : batch) {
    PreparedAsset p;
    p.id = a["id"];
    p.folder = a.value("folderId", "");
    p.path = a["path"];
    p.name = a["name"];
    p.ext = file_extension(p.name);
    p.type = a["type"];
    p.hash = a["hash"];
    p.quick_hash = a["fingerprint"];
    p.source = a.value("sourceUrl", "");
    p.note = a.value("remark", "");
    // The whole record again as text, so the floor writes as much per row as the columns and the
    // JSON together need.
    p.meta = compact_sorted_json(a);
    p.thumb = a["thumbnail"];
    p.size = a["fileSize"];
    p.width = a["width"];
    p.height = a["height"];
    p.rating = a["rating"];
    p.created = a["createdAt"];
    p.updated = a["updatedAt"];
    p.imported = a["importedAt"];
    p.modified = a["modifiedAt"];
    for (const auto& t : a.value("remarks", Json::array())) {
      // make_asset writes tags as "#" and the name; the library's own function takes the name out
      // again. A remark that yields none is left out.
      if (auto n = tag_name_of_remark(t.get<std::string>())) p.tags.push_back(*n);
    }
    rows.push_back(std::move(p));
  }
  return rows;
}

// The rows as bare statements: the asset upsert, its tag links and its thumbnail row, in one
// transaction.
void write_prepared_assets(SQLite::Database& floor_db, const std::vector<PreparedAsset>& rows) {
  // The floor for asset writes. The four kinds of rows go through statements prepared once per
  // call and reused for each asset, so a call with a single asset carries the whole cost of
  // preparing them and one with 10,000 hardly notices it.
  floor_db.exec("BEGIN DEFERRED");
  SQLite::Statement up(
      floor_db,
      "INSERT INTO assets (id, library_id, folder_id, file_path, file_name, file_ext, file_type, "
      "file_size, width, height, duration, hash, quick_hash, source_url, note, rating, created_at, "
      "updated_at, imported_at, modified_at, deleted_at, metadata_json) VALUES (?1, 'default', ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, NULL, ?19) "
      "ON CONFLICT(id) DO UPDATE SET library_id = excluded.library_id, folder_id = excluded.folder_id, "
      "file_path = excluded.file_path, file_name = excluded.file_name, file_ext = excluded.file_ext, "
      "file_type = excluded.file_type, file_size = excluded.file_size, width = excluded.width, "
      "height = excluded.height, duration = NULL, hash = excluded.hash, quick_hash = "
      "excluded.quick_hash, "
      "source_url = excluded.source_url, note = excluded.note, rating = excluded.rating, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, imported_at = "
      "excluded.imported_at, modified_at = excluded.modified_at, deleted_at = NULL, metadata_json = "
      "excluded.metadata_json");
  // Old links go first and the current ones are written anew, so a tag that has left the record
  // does not stay linked.
  SQLite::Statement del(floor_db, "DELETE FROM asset_tags WHERE asset_id = ?1");
  SQLite::Statement thumb(
      floor_db,
      "INSERT OR REPLACE INTO thumbnails (id, asset_id, size, path, width, height, format, file_size, "
      "created_at, source_modified_at) VALUES (?1, ?2, 512, ?3, ?4, ?5, 'unknown', 0, ?6, ?7)");
  SQLite::Statement tag(
      floor_db,
      "INSERT OR IGNORE INTO tags (id, library_id, name, color, created_at, updated_at) VALUES (?1, "
      "'default', ?2, '', ?3, ?3)");
  // The ignored conflict covers an asset whose drawn tags hold the same name twice.
  SQLite::Statement link(floor_db, "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)");
  for (const auto& p : rows) {
    // The asset row is written before its thumbnail and links, and each tag before the link to it.
    // The connection enforces foreign keys, so in this order any reference between the tables
    // already has its target.
    up.bind(1, p.id);
    // bind with a position alone binds NULL. It has to be said outright: a reset keeps the old
    // bindings, so leaving the call out would give this asset the folder of the one before it.
    if (p.folder.empty())
      up.bind(2);
    else
      up.bind(2, p.folder);
    up.bind(3, p.path);
    up.bind(4, p.name);
    up.bind(5, p.ext);
    up.bind(6, p.type);
    up.bind(7, p.size);
    up.bind(8, p.width);
    up.bind(9, p.height);
    up.bind(10, p.hash);
    up.bind(11, p.quick_hash);
    if (p.source.empty())
      up.bind(12);
    else
      up.bind(12, p.source);
    if (p.note.empty())
      up.bind(13);
    else
      up.bind(13, p.note);
    up.bind(14, p.rating);
    up.bind(15, p.created);
    up.bind(16, p.updated);
    up.bind(17, p.imported);
    up.bind(18, p.modified);
    up.bind(19, p.meta);
    up.exec();
    // A statement that has been stepped has to be reset before new values can be bound, hence the
    // reset after each exec in this loop.
    up.reset();
    del.bind(1, p.id);
    del.exec();
    del.reset();
    // The id joins the asset's id and the size, as in asset-0000042:512, so writing the asset
    // again replaces its row instead of adding a second one.
    thumb.bind(1, p.id + ":512");
    thumb.bind(2, p.id);
    thumb.bind(3, p.thumb);
    thumb.bind(4, p.width);
    thumb.bind(5, p.height);
    thumb.bind(6, kBaseTime);
    thumb.bind(7, p.modified);
    thumb.exec();
    thumb.reset();
    for (const auto& t : p.tags) {
      // The tag's id is worked out from its name, so the link can be written without reading the
      // tag back, whether the insert added the tag or found it there already.
      const std::string tag_id = tag_id_for_name(t);
      tag.bind(1, tag_id);
      tag.bind(2, t);
      tag.bind(3, kBaseTime);
      tag.exec();
      tag.reset();
      link.bind(1, p.id);
      link.bind(2, tag_id);
      link.exec();
      link.reset();
    }
  }
  floor_db.exec("COMMIT");
}

// Raised for each wrong answer. Timed runs repeat the check, so one faulty filter can count
// several times. The run goes on after a mismatch and only the exit code at the end turns it into
// a failure.
int g_mismatches = 0;

// The analysis counts as the plain statement answers them: total, analysed, waiting for a retry,
// skipped.
std::vector<int64_t> plain_analysis_counts(SQLite::Database& db) {
  // The test for an analysed image is the library's own condition, put into the sums three times.
  // An image that is not analysed and has no failure falls into the total alone: with ten images,
  // four analysed, one failed once and one failed three times, the answer is 10, 4, 1, 1. The
  // COALESCE around each sum gives 0 instead of NULL when no row matches.
  const std::string b = kAssetAnalyzedTest;
  SQLite::Statement s(
      db, "SELECT COUNT(*), COALESCE(SUM(CASE WHEN " + b + " THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN NOT (" +
              b +
              ") AND json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT NULL AND "
              "COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) < 3 THEN 1 ELSE 0 END), "
              "0), COALESCE(SUM(CASE WHEN NOT (" +
              b +
              ") AND COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) >= 3 THEN 1 "
              "ELSE 0 END), 0) FROM assets WHERE library_id = 'default' AND deleted_at IS NULL AND "
              "COALESCE(mobrel_visible, 1) = 1 AND file_type = 'image'");
  s.executeStep();
  return {s.getColumn(0).getInt64(), s.getColumn(1).getInt64(), s.getColumn(2).getInt64(), s.getColumn(3).getInt64()};
}

std::vector<int64_t> analysis_counts_of(const Json& reply) {
  // Same order as plain_analysis_counts, so the two vectors can be compared directly. A field
  // missing from the reply becomes -1, which no count can be, and so shows up as a mismatch.
  return {reply.value("total", int64_t{-1}), reply.value("analyzed", int64_t{-1}),
          reply.value("waitingRetry", int64_t{-1}), reply.value("skipped", int64_t{-1})};
}



}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each row appear as soon as it is measured, also when the output goes into
  // a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The lower bound matters further down: the upsert batch spaces its 1,000 assets asset_count /
  // 1000 apart, which would be 0 below it and give the same asset a thousand times. An argument
  // that is no number reads as 0 and so also becomes 1,000.
  const int asset_count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 250'000;
  const std::string only = argc > 2 ? argv[2] : "";
  // Declared before the bench and the connections, so it is destroyed after them and the folder
  // goes only once they are done with it.
  Scratch scratch;
  Bench bench(scratch.path);
  // A fixed seed, so that each run without a cache generates the same library.
  std::mt19937_64 rng(42);

  // The canvas command creates library.db; the asset commands then use it.
  bench.call("list_canvases", Json::object());
  // 20 top-level folders, the rest one or two levels below them.
  auto parent_of = [](int f) { return f < 20 ? -1 : f < 100 ? f % 20 : 20 + f % 80; };
  // A parent has a lower number than its child: folder 21 lies in 1, and 101 lies in 20 + 101 % 80
  // = 41, which lies in 1. Parents therefore come before their children in this list, and climbing
  // from any folder ends at a top-level one.
  Json folders = Json::array();
  for (int f = 0; f < kFolders; ++f)
    folders.push_back({{"id", folder_id(static_cast<size_t>(f))},
                       {"name", f % 2 ? fmt::format("{}{}", kChineseWords[static_cast<size_t>(f) % kChineseWords.size()], f)
                                      : fmt::format("Board {}", f)},
                       {"parentId", parent_of(f) < 0 ? Json(nullptr) : Json(folder_id(static_cast<size_t>(parent_of(f))))}});
  bench.call("replace_folders", Json{{"folders", folders}});

  const fs::path db_file = scratch.path / "library.db";
  // Bump when make_asset changes.
  const fs::path cache = temp_root() / "quillory-bench-cache" / fmt::format("library-{}-v3", asset_count);
  // The database file is the sign of a complete cache; the other branch puts it in place in a
  // single step for that reason.
  if (fs::exists(cache / "library.db")) {
    // A cache made by an older build gains what the schema adds on open, as users' files do.
    auto open_start = std::chrono::steady_clock::now();
    {
      // Opens the cache itself, not a copy, so what the schema adds stays there and the next run
      // does not pay for it again. The inner block closes the connection before the files are
      // copied.
      auto conn = open_library_database(cache);
      if (!conn) {
        std::fprintf(stderr, "open of the cache failed: %s\n", conn.error().text().c_str());
        return 1;
      }
      // Moves the log into the database file and empties it, since copy_library takes the file
      // alone.
      conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::printf("library: %d assets from the cache %s (first open %.2f s)\n", asset_count, cache.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - open_start).count());
    // The commands above have already made a small library here. Its log files belong to that
    // database and must not lie beside the copied one; the empty suffix stands for the database
    // itself. Removing a file that is not there does no harm.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file.string() + suffix);
    copy_library(cache, scratch.path);
  } else {
    // Generated straight through the row writer in one transaction; the timed writes come later.
    auto build_start = std::chrono::steady_clock::now();
    {
      auto conn = open_library_database(scratch.path);
      if (!conn) {
        std::fprintf(stderr, "open failed: %s\n", conn.error().text().c_str());
        return 1;
      }
      // A negative size counts KiB, so this is a page cache of 256 MiB for this connection, enough
      // to hold much of the library while it is being built.
      conn->exec("PRAGMA cache_size = -262144");
      // One transaction for the whole library saves a commit per row. IMMEDIATE takes the write
      // lock at once instead of at the first insert.
      conn->exec("BEGIN IMMEDIATE");
      for (int i = 0; i < asset_count; ++i) {
        // A failed row ends the run before the cache is touched, so a half-built library is not
        // kept for the next run.
        if (auto w = write_asset_row(*conn, make_asset(i, rng), kBaseTime); !w) {
          std::fprintf(stderr, "write failed: %s\n", w.error().text().c_str());
          return 1;
        }
      }
      // One asset in 25 lies in the trash, as the command puts it there.
      conn->exec(
          "UPDATE assets SET deleted_at = updated_at + 5000, updated_at = updated_at + 5000 "
          "WHERE rowid % 25 = 7");
      // The trash update above belongs to the same transaction. It picks rowids 7, 32, 57 and so
      // on and moves updated_at along with deleted_at.
      conn->exec("COMMIT");
      conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const double build_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
    std::printf("library: %d assets written through the row writer in one transaction in %.2f s\n",
                asset_count, build_s);
    fs::create_directories(cache.parent_path());
    // The copy is made under another name in the same folder and then renamed, so a run stopped in
    // the middle leaves no cache that looks complete. What an earlier stopped run left under that
    // name is cleared first.
    const fs::path partial = cache.string() + ".partial";
    fs::remove_all(partial);
    copy_library(scratch.path, partial);
    // A rename cannot replace a folder that has files in it, so the old cache has to go before the
    // new one takes its name.
    fs::remove_all(cache);
    fs::rename(partial, cache);
  }
  {
    // Rows written since the keyword index last read them are indexed behind the writes, in the
    // keeper's batches; the figures below are taken on an index that is up to date.
    auto conn = open_library_database(scratch.path);
    if (!conn) {
      std::fprintf(stderr, "open failed: %s\n", conn.error().text().c_str());
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    int64_t rows = 0;
    // Each call indexes at most 256 rows and tells how many it did; 0 means the queue is empty.
    for (;;) {
      auto done = catch_up_asset_search(*conn, 256);
      if (!done) {
        std::fprintf(stderr, "catch-up failed: %s\n", done.error().text().c_str());
        return 1;
      }
      if (*done == 0) break;
      rows += *done;
    }
    // A queue that was empty from the start prints no line, as there would be no rate to give.
    if (rows > 0) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("keyword index: %lld queued rows indexed in batches of 256 in %.2f s (%.0f rows/s)\n",
                  static_cast<long long>(rows), secs, static_cast<double>(rows) / secs);
    }
  }
  // Switched on by the variable being set, whatever its value. It works on a copy, so the library
  // timed below keeps its index.
  if (std::getenv("QUILLORY_BENCH_INDEX_BUILD")) {
    // A library that had no index yet: the open queues every row, then the keeper indexes them;
    // searches are exact (and slower) meanwhile.
    const fs::path copy = scratch.path / "index-build";
    copy_library(scratch.path, copy);
    {
      // A raw connection, as opening through the library would run its schema routine and could
      // put the tables back. The block closes it before the timed open.
      SQLite::Database db((copy / "library.db").string(), SQLite::OPEN_READWRITE);
      db.exec(
          "DROP TRIGGER asset_search_after_insert; DROP TRIGGER asset_search_after_delete; "
          "DROP TRIGGER asset_search_after_update; DROP TABLE asset_search_pending; DROP TABLE assets_fts_terms; "
          "DROP TABLE assets_fts");
    }
    forget_opened_library_databases();
    auto start = std::chrono::steady_clock::now();
    auto conn = open_library_database(copy);
    if (!conn) {
      std::fprintf(stderr, "open failed: %s\n", conn.error().text().c_str());
      return 1;
    }
    const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t rows = 0;
    for (;;) {
      auto done = catch_up_asset_search(*conn, 256);
      if (!done || *done == 0) break;
      rows += *done;
    }
    // Counted from before the open, so the line prints the difference as the indexing time: 2 s
    // for the open and 10 s in all give 8 s.
    const double all_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("keyword index from nothing: open %.2f s (every row queued), then %lld rows indexed behind it "
                "in %.2f s\n",
                open_s, static_cast<long long>(rows), all_s - open_s);
  }
  std::printf("file: %.0f MiB\n", static_cast<double>(fs::file_size(db_file)) / (1024.0 * 1024.0));
  // Kept for the keyword filters below, which move this file away and back again.
  const fs::path search_text = asset_search_text_path(db_file);
  {
    // The search text the keeper writes beside the file when it is missing or behind.
    auto conn = open_library_database(scratch.path);
    if (!conn) {
      std::fprintf(stderr, "open failed: %s\n", conn.error().text().c_str());
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto built = build_asset_search_text(*conn);
    if (!built) {
      std::fprintf(stderr, "search text failed: %s\n", built.error().text().c_str());
      return 1;
    }
    std::printf("search text: %lld rows (%lld left to SQL), %.0f MiB, written in %.2f s\n",
                static_cast<long long>(built->rows), static_cast<long long>(built->undecided),
                static_cast<double>(built->bytes) / (1024.0 * 1024.0),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The clock starts anew, so the mapping is timed apart from the writing.
    start = std::chrono::steady_clock::now();
    map_asset_search_text(db_file);
    std::printf("search text: mapped in %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }

  // Stays open until main ends. It answers the checks and serves as the floor's warm connection,
  // and as long as it is open the closing of another connection is not the last one, which would
  // clear the log away.
  SQLite::Database shared_db = bare_connection(db_file);
  // Calls fn twice as often as runs says: first on the open connection, then each time on a fresh
  // one whose opening and closing count in the time. An fn that writes has to be repeatable, since
  // each call commits.
  auto measure_floor = [&](int runs, const std::function<void(SQLite::Database&)>& fn) {
    Floor f;
    f.query_ms = median_ms(runs, [&] { fn(shared_db); });
    f.with_open_ms = median_ms(runs, [&] {
      SQLite::Database fresh = bare_connection(db_file);
      fn(fresh);
    });
    return f;
  };
  std::string pet_tag;
  {
    SQLite::Statement s(shared_db,
                        "SELECT tag_id FROM asset_tags GROUP BY tag_id ORDER BY COUNT(*) DESC LIMIT 1");
    s.executeStep();
    pet_tag = s.getColumn(0).getString();
  }
  // A tag of the long tail: the rarest with a hundred assets in a million (101 at 1,000,000).
  std::string rare_tag;
  int64_t rare_tag_assets = 0;
  {
    SQLite::Statement s(shared_db,
                        "SELECT tag_id, COUNT(*) FROM asset_tags GROUP BY tag_id HAVING COUNT(*) >= ?1 "
                        "ORDER BY COUNT(*), tag_id LIMIT 1");
    // A ten-thousandth of the library but at least 2: 25 links at 250,000 assets and 2 at 10,000.
    // The query then takes the tag with the fewest links among those that reach it, with the id
    // settling ties.
    s.bind(1, std::max<int64_t>(2, asset_count / 10'000));
    if (s.executeStep()) {
      rare_tag = s.getColumn(0).getString();
      rare_tag_assets = s.getColumn(1).getInt64();
    }
  }
  // The root view's last page.
  int64_t root_last_page = 0;
  {
    // Built by the same planner the commands' checks use, so the offset fits the rows the root
    // view really lists, without those in the trash or hidden ones its condition leaves out.
    const AssetFilterSql w = build_asset_filter_sql(list_options_of(Json{{"folder_id", "all"}}));
    SQLite::Statement c(shared_db, "SELECT COUNT(*) FROM assets " + w.where);
    bind_sql_values(c, w.values);
    c.executeStep();
    // The integer division rounds down to a full page of 200. With 401 rows the last page starts
    // at 400, with 400 rows at 200, and an empty view gives 0.
    root_last_page = std::max<int64_t>(0, (c.getColumn(0).getInt64() - 1) / 200 * 200);
  }

  std::printf(
      "\nbare SQL: the same statements on a connection already open; + open: the same on a fresh\n"
      "connection with the library's settings (what a command paid when each opened its own).\n"
      "50 ms: the target of every call the library page makes (ok / OVER).\n"
      "first ask: the page's pair (list_assets and get_asset_count) for a filter no kept row set\n"
      "knows yet, as when a keyword is typed; the rows after it ask again with the set kept.\n"
      "Every answer is checked against the plain statement's rows and count.\n");
  std::printf("\n%-52s %9s %6s %9s %8s %9s %8s\n", "command (median of runs, ms)", "command", "50 ms", "bare SQL",
              "ratio", "+ open", "ratio");

  // ---- list_assets and get_asset_count ----
  // The largest folder's subtree (folder-001 with its children and grandchildren).
  Json descendants = Json::array();
  // Climbs from each folder to its top and keeps it if the way leads through folder 1, which
  // itself counts. That gives 13 folders: folder 1, its children 21, 41, 61 and 81, and eight
  // below those, such as 101 through 41.
  for (int f = 0; f < kFolders; ++f) {
    for (int up = f; up >= 0; up = parent_of(up)) {
      if (up == 1) {
        descendants.push_back(folder_id(static_cast<size_t>(f)));
        break;
      }
    }
  }
  const int64_t deep = asset_count / 2;
  // The library view's own calls first (root view, a folder with its descendants, search with
  // every kind of keyword, the quick-access list, deep pages), then every sort and other filters.
  std::vector<Filter> filters = {
      {"root view", {{"folder_id", "all"}}},
      {"root view, images", {{"folder_id", "all"}, {"file_type", "image"}}},
      {"folder and descendants", {{"folder_ids", descendants}}},
      {"folder and descendants, videos", {{"folder_ids", descendants}, {"file_type", "video"}}},
      {"quick access", {{"quick_access", true}, {"sort", "updated_at_desc"}}},
      {"root view, offset 20,000", {{"folder_id", "all"}, {"offset", 20'000}}},
      {"folder and descendants, offset 10,000", {{"folder_ids", descendants}, {"offset", 10'000}}},
      {"no filter", Json::object()},
      {"folder", {{"folder_id", "folder-007"}}},
      {"tag", {{"tags", Json::array({pet_tag})}}},
      {fmt::format("rare tag ({} links)", rare_tag_assets), {{"tags", Json::array({rare_tag})}}},
      {"rare tag, images", {{"tags", Json::array({rare_tag})}, {"file_type", "image"}}},
      {"rare tag with the common one, by name",
       {{"tags", Json::array({pet_tag, rare_tag})}, {"sort", "file_name_asc"}}},
      {fmt::format("root view, last page (offset {})", root_last_page),
       {{"folder_id", "all"}, {"offset", root_last_page}}},
      {"type video", {{"file_type", "video"}}},
  };
  // Keywords of every length: Chinese words of one to four characters, English words, digits,
  // LIKE's special characters and words found nowhere.
  for (const char* keyword : {"海报", "海", "夏日海报", "赛博朋克", "参考", "sunset", "sunset-forest", "a", "ui",
                              "50", "IMG_", "zzz-none", "%", "_", "\\", "鲸"}) {
    // Each keyword is asked twice, alone and together with a type, since the second condition
    // changes which rows the search has to yield.
    filters.push_back({fmt::format("search \"{}\"", keyword), {{"keyword", keyword}}});
    filters.push_back({fmt::format("search \"{}\", images", keyword), {{"keyword", keyword}, {"file_type", "image"}}});
  }
  filters.push_back({"search \"海报\", offset 2,000", {{"keyword", "海报"}, {"offset", 2'000}}});
  for (const char* sort : {"created_at_desc", "created_at_asc", "file_name_asc", "file_name_desc", "file_size_asc",
                           "file_size_desc", "updated_at_asc", "updated_at_desc", "imported_at_asc"}) {
    // The false leaves the count out: sorting does not change how many rows there are, so timing
    // it for each order would repeat the same figure.
    filters.push_back({fmt::format("sort {}", sort), {{"sort", sort}}, false});
    filters.push_back({fmt::format("sort {}, offset {}", sort, deep), {{"sort", sort}, {"offset", deep}}, false});
    filters.push_back({fmt::format("root view, sort {}", sort), {{"folder_id", "all"}, {"sort", sort}}, false});
  }
  for (const auto& f : filters) {
    // With "writes" no label matches, so the loop passes over all the filters and the run goes on
    // to the write figures.
    if (!only.empty() && f.label.find(only) == std::string::npos) continue;
    Json page_options = f.options;
    // The command and the plain statement both get the paging and the order spelled out. The
    // statement below also reads limit and offset without testing that they are set.
    if (!page_options.contains("limit")) page_options["limit"] = 200;
    if (!page_options.contains("offset")) page_options["offset"] = 0;
    if (!page_options.contains("sort")) page_options["sort"] = "created_at_desc";
    const AssetListOptions o = list_options_of(page_options);
    const AssetFilterSql where = build_asset_filter_sql(o);
    const int runs = 7;
    // The bare statements can take long on a large library, so from 100,000 assets on they run
    // once per kind of connection instead of three times.
    const int floor_runs = asset_count >= 100'000 ? 1 : 3;

    // The plain statements' answers, which every form must give.
    std::vector<std::string> expected_ids;
    int64_t expected_count = 0;
    {
      SQLite::Statement s(shared_db, "SELECT id FROM assets " + where.where + " ORDER BY " +
                                         asset_order_by_sql(o.sort) + " LIMIT ? OFFSET ?");
      // The filter's values take the first places, and limit and offset follow: with three values
      // they are bound at 4 and 5. The floor further down has to bind in the same way.
      bind_sql_values(s, where.values);
      s.bind(static_cast<int>(where.values.size()) + 1, *o.limit);
      s.bind(static_cast<int>(where.values.size()) + 2, *o.offset);
      while (s.executeStep()) expected_ids.push_back(s.getColumn(0).getString());
      SQLite::Statement c(shared_db, "SELECT COUNT(*) FROM assets " + where.where);
      bind_sql_values(c, where.values);
      c.executeStep();
      expected_count = c.getColumn(0).getInt64();
    }
    // Compares the ids in order, so the right rows in a wrong order count as a mismatch too. A row
    // without an id becomes an empty string and fails the comparison.
    auto check_page = [&](const Json& page) {
      std::vector<std::string> ids;
      for (const Json& a : page) ids.push_back(a.value("id", ""));
      if (ids != expected_ids) {
        ++g_mismatches;
        std::printf("MISMATCH list_assets %s: %zu rows, the plain statement %zu\n", f.label.c_str(), ids.size(),
                    expected_ids.size());
      }
    };
    auto check_count = [&](int64_t n) {
      if (n != expected_count) {
        ++g_mismatches;
        std::printf("MISMATCH get_asset_count %s: %lld, the plain statement %lld\n", f.label.c_str(),
                    static_cast<long long>(n), static_cast<long long>(expected_count));
      }
    };

    // The count joins the first ask only on the first page and where the count is timed at all;
    // otherwise the list is asked alone and the row is labelled so.
    const bool pair = *o.offset == 0 && f.count;
    auto first_ask = [&] {
      // Has to happen in each run. Without it the second and third would find the set kept by the
      // first, and the median would show a repeated ask.
      forget_kept_row_sets();
      check_page(bench.call("list_assets", Json{{"options", page_options}}));
      if (pair) check_count(bench.call("get_asset_count", Json{{"options", page_options}}).get<int64_t>());
    };
    const double first = median_ms(3, first_ask);
    // A keyword's first ask again without the search text (as before it is written).
    double first_without_text = -1;
    if (f.options.contains("keyword")) {
      const fs::path aside = search_text.string() + ".aside";
      // Renaming alone is not enough, because a file that is already mapped stays readable under
      // any name; the maps have to be dropped as well. Afterwards the file goes back and is mapped
      // again, so that the next filters are timed as in normal use.
      fs::rename(search_text, aside);
      forget_asset_search_text_maps();
      first_without_text = median_ms(3, first_ask);
      fs::rename(aside, search_text);
      map_asset_search_text(db_file);  // the running application keeps it mapped
    }

    size_t listed = 0;
    // The asks above have left the row set for this filter in place, so these runs time the
    // repeated ask. The comparison with the expected ids is inside the clock.
    double cmd = median_ms(runs, [&] {
      Json page = bench.call("list_assets", Json{{"options", page_options}});
      listed = page.size();
      check_page(page);
    });
    Floor bare = measure_floor(floor_runs, [&](SQLite::Database& floor_db) {
      SQLite::Statement s(floor_db, "SELECT metadata_json FROM assets " + where.where + " ORDER BY " +
                                        asset_order_by_sql(o.sort) + " LIMIT ? OFFSET ?");
      bind_sql_values(s, where.values);
      s.bind(static_cast<int>(where.values.size()) + 1, *o.limit);
      s.bind(static_cast<int>(where.values.size()) + 2, *o.offset);
      read_texts(s);
    });
    // The variable bare is used again for the count's floor, while the first ask's row needs the
    // list's floor too, so it is set aside here.
    const Floor list_floor = bare;
    auto print_first = [&](const Floor& count_floor) {
      // Beside it the plain statements of the pair, one after the other.
      Floor plain{list_floor.query_ms + count_floor.query_ms, list_floor.with_open_ms + count_floor.with_open_ms};
      print_row(fmt::format("first ask {}{}", pair ? "list + count " : "list ", f.label), first, plain, true);
      if (first_without_text >= 0)
        print_row(fmt::format("  the same without the search text"), first_without_text, plain, true);
    };
    print_row(fmt::format("list_assets {} ({} rows)", f.label, listed), cmd, bare, true);

    // Deep pages and sort orders have no count row. Their first ask is set against the list's
    // floor alone, with an empty Floor as the count's part.
    if (*o.offset > 0 || !f.count) {
      print_first(Floor{});
      continue;
    }
    int64_t counted = 0;
    cmd = median_ms(runs, [&] {
      counted = bench.call("get_asset_count", Json{{"options", page_options}}).get<int64_t>();
      check_count(counted);
    });
    bare = measure_floor(floor_runs, [&](SQLite::Database& floor_db) {
      SQLite::Statement s(floor_db, "SELECT COUNT(*) FROM assets " + where.where);
      bind_sql_values(s, where.values);
      s.executeStep();
    });
    print_row(fmt::format("get_asset_count {} ({})", f.label, counted), cmd, bare, true);
    print_first(bare);
  }

  // "writes": the write figures alone.
  const bool writes_only = only == "writes";
  // A filter text ends the run here. The exit code still tells whether an answer was wrong, so a
  // single filter can be checked by itself.
  if (!only.empty() && !writes_only) return g_mismatches > 0 ? 1 : 0;
  if (!writes_only) {

  // ---- the view's count run after every save: three calls, one after another in the lane ----
  {
    const Json quick = {{"quick_access", true}, {"sort", "updated_at_desc"}, {"offset", 0}, {"limit", 200}};
    const Json root = {{"folder_id", "all"}, {"sort", "created_at_desc"}, {"offset", 0}, {"limit", 200}};
    // One figure for the three calls together, as they follow one another. The floor below
    // likewise runs its three statements within one measurement.
    double cmd = median_ms(7, [&] {
      bench.call("get_folder_asset_counts", Json{{"libraryId", "default"}, {"library_id", "default"}});
      bench.call("list_assets", Json{{"options", quick}});
      bench.call("get_asset_count", Json{{"options", root}});
    });
    const AssetFilterSql qw = build_asset_filter_sql(list_options_of(quick));
    const AssetFilterSql rw = build_asset_filter_sql(list_options_of(root));
    Floor bare = measure_floor(3, [&](SQLite::Database& floor_db) {
      // NULLIF puts assets with an empty folder id and those with none into one group, so they
      // count together as lying in no folder.
      SQLite::Statement a(
          floor_db,
          "SELECT NULLIF(folder_id, ''), COUNT(*) FROM assets WHERE library_id = ?1 AND deleted_at IS NULL "
          "AND COALESCE(mobrel_visible, 1) = 1 GROUP BY NULLIF(folder_id, '')");
      a.bind(1, "default");
      while (a.executeStep()) {
      }
      SQLite::Statement b(floor_db, "SELECT metadata_json FROM assets " + qw.where +
                                        " ORDER BY updated_at DESC, id DESC LIMIT 200 OFFSET 0");
      bind_sql_values(b, qw.values);
      read_texts(b);
      SQLite::Statement c(floor_db, "SELECT COUNT(*) FROM assets " + rw.where);
      bind_sql_values(c, rw.values);
      c.executeStep();
    });
    print_row("count run after a save (3 calls)", cmd, bare, true);
  }

  // ---- a search's count after each save: the kept set brought forward by the rows changed ----
  for (const char* keyword : {"a", "参考", "海报", "_"}) {
    const Json options = {{"keyword", keyword}, {"sort", "created_at_desc"}, {"offset", 0}, {"limit", 200}};
    // Asked once before the saves, so there is a kept set for them to bring forward; otherwise the
    // first timed count would have to build it.
    bench.call("get_asset_count", Json{{"options", options}});
    std::vector<double> times;
    // The rename runs before the clock starts, so only the count is timed. Multiplying by 7919
    // spreads the renamed assets over the library: at 250,000 assets the runs touch 0, 7919, 15838
    // and so on. Odd runs put the keyword into the name and even ones take it out.
    for (int r = 0; r < 7; ++r) {
      // A rename that moves the asset into the search or out of it, by turns.
      const std::string id = fmt::format("asset-{:07}", (r * 7919) % asset_count);
      bench.call("update_asset",
                 Json{{"id", id}, {"patch", {{"name", r % 2 ? fmt::format("{} saved {}", keyword, r) : "x.png"}}}});
      auto t0 = std::chrono::steady_clock::now();
      bench.call("get_asset_count", Json{{"options", options}});
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    const AssetFilterSql w = build_asset_filter_sql(list_options_of(options));
    SQLite::Statement c(shared_db, "SELECT COUNT(*) FROM assets " + w.where);
    bind_sql_values(c, w.values);
    c.executeStep();
    const int64_t expected = c.getColumn(0).getInt64();
    // Asked again after the last save and compared with a fresh count of the table, which shows
    // whether the kept set has followed all the changes.
    const int64_t counted = bench.call("get_asset_count", Json{{"options", options}}).get<int64_t>();
    if (counted != expected) {
      ++g_mismatches;
      std::printf("MISMATCH count after saves \"%s\": %lld, the plain statement %lld\n", keyword,
                  static_cast<long long>(counted), static_cast<long long>(expected));
    }
    std::printf("%-52s %9.3f %6s\n", fmt::format("get_asset_count \"{}\" after a save", keyword).c_str(),
                times[times.size() / 2], times[times.size() / 2] <= kPageCallTargetMs ? "ok" : "OVER");
  }

  // ---- a keyword's first ask while the search text lags behind the saves ----
  // The keeper writes the text anew once it is a few thousand saves behind; until then every row
  // saved since is tested again by SQL.
  for (int saves : {100, 1000, 5000}) {
    {
      // Writing the text anew for each round sets the lag back to zero, so the number of saves
      // below is exactly how far it is behind. The old map is replaced by one of the new file.
      auto conn = open_library_database(scratch.path);
      if (!conn || !build_asset_search_text(*conn)) {
        std::fprintf(stderr, "search text failed\n");
        return 1;
      }
      map_asset_search_text(db_file);
      // Written past the commands in a single transaction: what matters here is how many rows
      // changed since the text was written, not how long saving them takes.
      SQLite::Statement up(shared_db, "UPDATE assets SET file_name = file_name || ?1 WHERE rowid = ?2");
      shared_db.exec("BEGIN");
      for (int r = 0; r < saves; ++r) {
        up.bind(1, r % 2 ? " a" : " x");
        // Rowids from 1 to asset_count, 7919 apart and starting over past the end. A library
        // smaller than the number of saves has some rows changed more than once.
        up.bind(2, static_cast<int64_t>(1 + (static_cast<int64_t>(r) * 7919) % asset_count));
        up.exec();
        up.reset();
      }
      shared_db.exec("COMMIT");
    }
    for (const char* keyword : {"a", "参考"}) {
      const Json options = {{"keyword", keyword}, {"sort", "created_at_desc"}, {"offset", 0}, {"limit", 200}};
      const double ms = median_ms(3, [&] {
        // Drops the row sets but keeps the search text mapped, so each run searches the text and
        // deals with the rows saved since.
        forget_kept_row_sets();
        bench.call("list_assets", Json{{"options", options}});
        bench.call("get_asset_count", Json{{"options", options}});
      });
      std::printf("%-52s %9.3f %6s\n", fmt::format("first ask \"{}\", {} saves behind the text", keyword, saves).c_str(),
                  ms, ms <= kPageCallTargetMs ? "ok" : "OVER");
    }
  }

  // ---- side-panel counts ----
  {
    double cmd = median_ms(9, [&] { bench.call("get_folder_asset_counts", Json{{"libraryId", nullptr}}); });
    Floor bare = measure_floor(3, [&](SQLite::Database& floor_db) {
      SQLite::Statement s(
          floor_db,
          "SELECT NULLIF(folder_id, ''), COUNT(*) FROM assets WHERE library_id = ?1 AND deleted_at IS NULL "
          "AND COALESCE(mobrel_visible, 1) = 1 GROUP BY NULLIF(folder_id, '')");
      s.bind(1, "default");
      while (s.executeStep()) {
      }
    });
    print_row("get_folder_asset_counts", cmd, bare, true);
    cmd = median_ms(9, [&] { bench.call("get_tag_asset_counts", Json{{"libraryId", nullptr}}); });
    bare = measure_floor(3, [&](SQLite::Database& floor_db) {
      SQLite::Statement s(
          floor_db,
          "SELECT asset_tags.tag_id, COUNT(DISTINCT asset_tags.asset_id) FROM asset_tags INNER JOIN assets "
          "ON assets.id = asset_tags.asset_id WHERE assets.library_id = ?1 AND assets.deleted_at IS NULL "
          "AND COALESCE(assets.mobrel_visible, 1) = 1 GROUP BY asset_tags.tag_id");
      s.bind(1, "default");
      while (s.executeStep()) {
      }
    });
    print_row("get_tag_asset_counts", cmd, bare, true);
    // Keeps the reply of the last timed run, so the comparison below needs no further call and
    // stays outside the clock.
    Json analysis;
    cmd = median_ms(9, [&] { analysis = bench.call("get_glimra_analysis_counts", Json{{"libraryId", nullptr}}); });
    bare = measure_floor(3, [&](SQLite::Database& floor_db) { plain_analysis_counts(floor_db); });
    print_row("get_glimra_analysis_counts", cmd, bare, true);
    if (analysis_counts_of(analysis) != plain_analysis_counts(shared_db)) {
      ++g_mismatches;
      std::printf("MISMATCH get_glimra_analysis_counts: %s\n", dump_json(analysis).c_str());
    }
  }

  }

  // ---- upsert_assets of 1,000 (existing assets, new revisions) ----
  {
    int revision = 0;
    // The generator is seeded afresh for each batch, so all batches hold the same assets and
    // differ only in updatedAt. The indexes are spread evenly: at 250,000 assets they are 0, 250,
    // 500 up to 249,750, and each names an asset the library already has.
    auto batch_of = [&](int rev) {
      std::mt19937_64 r(7);
      Json batch = Json::array();
      for (int i = 0; i < 1000; ++i) batch.push_back(make_asset(i * (asset_count / 1000), r, rev));
      return batch;
    };
    std::vector<Json> upsert_args;
    // The arguments are built before the timing. There must be one for each run below, as each
    // call takes the next; a larger number of runs would read past the end.
    for (int r = 0; r < 7; ++r) upsert_args.push_back(Json{{"assets", batch_of(++revision)}});
    size_t next_args = 0;
    double cmd = median_ms(7, [&] { bench.call("upsert_assets", upsert_args[next_args++]); });
    // The bare floor writes the same rows with the values already worked out: the asset upsert,
    // the tag links and the thumbnail row, in one transaction.
    const std::vector<PreparedAsset> rows = prepare_assets(batch_of(++revision));
    // Runs on the library itself, not on a copy. Its 14 calls write the same revision over the
    // same ids, so the number of assets does not change.
    Floor bare = measure_floor(7, [&](SQLite::Database& floor_db) { write_prepared_assets(floor_db, rows); });
    print_row("upsert_assets of 1,000", cmd, bare);
  }

  // ---- upsert_assets of new assets, beside the same rows as bare statements ----
  // Each run writes assets the library has not seen; the command, the bare statements on the
  // connection already open and the same on a fresh connection take turns, so they share the load.
  // The floor writes to a copy of the library without the query aids: what the rows cost bare.
  const fs::path floor_dir = scratch.path / "floor";
  {
    // Empties the log into the file, because copy_library would otherwise miss the latest writes.
    // The other connections opened above are closed by now.
    shared_db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    copy_library(scratch.path, floor_dir);
    auto conn = open_library_database(floor_dir);
    if (!conn) {
      std::fprintf(stderr, "open of the floor's copy failed: %s\n", conn.error().text().c_str());
      return 1;
    }
    // A plain false is treated like an error: with the aids still in place the floor would pay for
    // more than the bare rows, and the goals below would be measured against the wrong figure.
    auto aside = set_asset_query_aids_aside(*conn, INT64_MAX);
    if (!aside || !*aside) {
      std::fprintf(stderr, "the floor's copy kept its aids\n");
      return 1;
    }
  }
  SQLite::Database floor_db = bare_connection(floor_dir / "library.db");
  {
    // One counter for the command and both floors, so no id is handed out twice and each write is
    // an insert. The generated ids end at asset_count - 1, below the first new one.
    int next_new = asset_count + 1;
    std::mt19937_64 r(11);
    auto new_batch = [&](int n) {
      Json batch = Json::array();
      for (int i = 0; i < n; ++i) batch.push_back(make_asset(next_new++, r));
      return batch;
    };
    // Each pair is a batch size and how many times the bare time the command may take. A single
    // asset is allowed more, as the fixed cost of a call is not spread over many rows.
    for (const auto& [n, goal] : {std::pair{1, 3.0}, std::pair{100, 1.5}, std::pair{10'000, 1.5}}) {
      const int runs = n >= 10'000 ? 3 : n >= 100 ? 7 : 15;
      std::vector<double> cmd_times, warm_times, open_times;
      for (int run = 0; run < runs; ++run) {
        // Batches are made before the clock starts. One round uses three of them, so at 10,000
        // assets three rounds make 90,000 new ones, a third for the library and the rest for the
        // floor's copy.
        const Json args{{"assets", new_batch(n)}};
        auto t0 = std::chrono::steady_clock::now();
        bench.call("upsert_assets", args);
        cmd_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        const std::vector<PreparedAsset> warm_rows = prepare_assets(new_batch(n));
        t0 = std::chrono::steady_clock::now();
        write_prepared_assets(floor_db, warm_rows);
        warm_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        const std::vector<PreparedAsset> open_rows = prepare_assets(new_batch(n));
        t0 = std::chrono::steady_clock::now();
        {
          // The inner block closes the connection before the time is read, so closing counts as
          // well as opening.
          SQLite::Database fresh = bare_connection(floor_dir / "library.db");
          write_prepared_assets(fresh, open_rows);
        }
        open_times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      // Takes its argument by value and sorts the copy, so the collected times keep their order.
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      const double cmd = median(cmd_times), warm = median(warm_times);
      if (n == 1) {
        // The write volume of one asset: pages the command and the floor add to their logs.
        auto log_pages = [](const fs::path& db) {
          std::error_code ec;
          // A missing log and one shorter than its header both count as no pages. A log of 8,272
          // bytes is 32 + 2 * 4,120, so two pages.
          const auto size = fs::file_size(db.string() + "-wal", ec);
          // A 32-byte header, then frames of a 24-byte head and a 4,096-byte page.
          return ec || size < 32 ? 0.0 : static_cast<double>(size - 32) / 4120.0;
        };
        // Both logs are cut to nothing first. A log that has been checkpointed but not cut is
        // written over from its start, and its size would then not show what a write adds.
        shared_db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        floor_db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        const double before_cmd = log_pages(db_file), before_floor = log_pages(floor_dir / "library.db");
        bench.call("upsert_assets", Json{{"assets", new_batch(1)}});
        write_prepared_assets(floor_db, prepare_assets(new_batch(1)));
        // The floor's page count is raised to at least 1 for the ratio, so a log that has not
        // grown does not lead to a division by zero.
        std::printf("%-52s %9.0f %6s %9.0f %7.2fx\n", "log pages of one new asset", log_pages(db_file) - before_cmd,
                    "", log_pages(floor_dir / "library.db") - before_floor,
                    (log_pages(db_file) - before_cmd) / std::max(1.0, log_pages(floor_dir / "library.db") - before_floor));
      }
      // Judged against the warm floor only: with 2 ms for the bare rows and a goal of 1.5, a
      // command of up to 3 ms is "ok". The time with a fresh connection is shown for comparison.
      std::printf("%-52s %9.3f %6s %9.3f %7.2fx %9.3f %7.2fx  goal %.1fx of bare SQL\n",
                  fmt::format("upsert_assets of {} new", n).c_str(), cmd, cmd <= goal * warm ? "ok" : "OVER", warm,
                  cmd / warm, median(open_times), cmd / median(open_times), goal);
    }
  }

  // ---- after the writes: the kept counts still equal the plain statements ----
  {
    const Json analysis = bench.call("get_glimra_analysis_counts", Json{{"libraryId", nullptr}});
    if (analysis_counts_of(analysis) != plain_analysis_counts(shared_db)) {
      ++g_mismatches;
      std::printf("MISMATCH get_glimra_analysis_counts after the writes: %s\n", dump_json(analysis).c_str());
    }
    const Json root = {{"folder_id", "all"}};
    const AssetFilterSql w = build_asset_filter_sql(list_options_of(root));
    SQLite::Statement c(shared_db, "SELECT COUNT(*) FROM assets " + w.where);
    bind_sql_values(c, w.values);
    c.executeStep();
    // The count is asked through the command after all the asset writes, so a kept number that
    // missed one of the batches would differ here from the table.
    if (bench.call("get_asset_count", Json{{"options", root}}).get<int64_t>() != c.getColumn(0).getInt64()) {
      ++g_mismatches;
      std::printf("MISMATCH get_asset_count after the writes\n");
    }
  }

  // ---- canvas nodes ----
  {
    Json canvas = bench.call("create_canvas",
                             Json{{"projectId", "default"}, {"libraryId", "default"}, {"name", "Bench"}});
    const std::string canvas_id = canvas["id"];
    // A grid of 50 columns with 320 between the corners and nodes 300 wide, so they do not
    // overlap. Node 127 sits in column 27 and row 2, at x = 8640 plus the shift and y = 640. The
    // shift moves x alone and is what makes one update differ from the next.
    auto make_nodes = [&](double shift) {
      Json nodes = Json::array();
      for (int n = 0; n < kCanvasNodes; ++n) {
        // Spreads the nodes over the library, 125 assets apart at 250,000. Below 2,000 assets the
        // step is 0 and the nodes all show asset 0.
        const int i = n * (asset_count / kCanvasNodes);
        nodes.push_back({{"id", fmt::format("node-{:04}", n)},
                         {"type", "image"},
                         {"x", (n % 50) * 320.0 + shift},
                         {"y", (n / 50) * 320.0},
                         {"width", 300.0},
                         {"height", 300.0},
                         {"rotation", 0},
                         {"zIndex", n},
                         {"item",
                          {{"id", fmt::format("asset-{:07}", i)},
                           {"sourceItemId", fmt::format("asset-{:07}", i)},
                           {"type", "image"},
                           {"path", fmt::format("/home/user/Pictures/Quillory/asset-{:07}.png", i)},
                           {"name", fmt::format("asset-{:07}.png", i)}}}});
      }
      return nodes;
    };
    // The first call puts the nodes in place, so the timed ones below update nodes that exist, as
    // the floor's UPDATE does.
    bench.call("update_canvas_nodes", Json{{"canvasId", canvas_id}, {"nodes", make_nodes(0)}});
    std::vector<Json> update_args;
    for (int r = 1; r <= 7; ++r)
      update_args.push_back(Json{{"canvasId", canvas_id}, {"nodes", make_nodes(r)}});
    size_t next_update = 0;
    double cmd = median_ms(7, [&] { bench.call("update_canvas_nodes", update_args[next_update++]); });
    // Floor: the same rows updated in place from values already worked out, the left-out
    // soft-delete and the canvas time, in one transaction.
    Json floor_nodes = make_nodes(0.5);
    // The JSON texts in the order of floor_nodes; the loop below reads both with the same index.
    std::vector<std::string> metas;
    for (const Json& n : floor_nodes) metas.push_back(compact_sorted_json(n));
    Floor bare = measure_floor(7, [&](SQLite::Database& floor_db) {
      floor_db.exec("BEGIN DEFERRED");
      SQLite::Statement up(
          floor_db,
          "UPDATE canvas_nodes SET canvas_id = ?2, asset_id = ?3, x = ?4, y = ?5, width = ?6, height = ?7, "
          "rotation = ?8, z_index = ?9, updated_at = ?10, deleted_at = NULL, metadata_json = ?11 "
          "WHERE id = ?1 AND canvas_id = ?2");
      for (size_t n = 0; n < floor_nodes.size(); ++n) {
        const Json& node = floor_nodes[n];
        up.bind(1, node["id"].get<std::string>());
        up.bind(2, canvas_id);
        up.bind(3, node["item"]["id"].get<std::string>());
        up.bind(4, node["x"].get<double>());
        up.bind(5, node["y"].get<double>());
        up.bind(6, 300.0);
        up.bind(7, 300.0);
        up.bind(8, 0.0);
        up.bind(9, static_cast<int64_t>(n));
        up.bind(10, kBaseTime);
        up.bind(11, metas[n]);
        up.exec();
        up.reset();
      }
      SQLite::Statement gone(floor_db,
                             "SELECT id FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS NULL");
      // Reads the ids of the live nodes, which is what finding the left-out ones takes. No node is
      // missing from these updates, so there is nothing to mark as deleted.
      gone.bind(1, canvas_id);
      while (gone.executeStep()) {
      }
      SQLite::Statement touch(floor_db,
                              "UPDATE canvases SET updated_at = ?2 WHERE id = ?1 AND deleted_at IS NULL");
      touch.bind(1, canvas_id);
      touch.bind(2, kBaseTime);
      touch.exec();
      floor_db.exec("COMMIT");
    });
    print_row(fmt::format("update_canvas_nodes of {}", kCanvasNodes), cmd, bare);

    Json twenty = Json::array();
    for (int n = 0; n < 20; ++n) {
      // Every 97th node, the last being 19 * 97 = 1843, which lies within the 2,000.
      Json node = floor_nodes[static_cast<size_t>(n * 97)];
      // Without zIndex the patch says nothing about stacking, and the floor's UPDATE accordingly
      // leaves the z_index column alone.
      node.erase("zIndex");
      twenty.push_back(node);
    }
    std::vector<Json> patch_args;
    for (int r = 0; r < 15; ++r) {
      // Moves x on by one for each patch, so all 15 differ from what is stored. After the loop
      // twenty holds the last positions, which are the ones the floor writes.
      for (auto& n : twenty) n["x"] = n["x"].get<double>() + 1;
      patch_args.push_back(Json{{"canvasId", canvas_id}, {"nodes", twenty}});
    }
    size_t next_patch = 0;
    cmd = median_ms(15, [&] { bench.call("patch_canvas_nodes", patch_args[next_patch++]); });
    bare = measure_floor(15, [&](SQLite::Database& floor_db) {
      floor_db.exec("BEGIN DEFERRED");
      SQLite::Statement up(
          floor_db,
          "UPDATE canvas_nodes SET canvas_id = ?2, asset_id = ?3, x = ?4, y = ?5, width = ?6, height = ?7, "
          "rotation = ?8, updated_at = ?9, deleted_at = NULL, metadata_json = ?10 "
          "WHERE id = ?1 AND canvas_id = ?2");
      for (const Json& node : twenty) {
        up.bind(1, node["id"].get<std::string>());
        up.bind(2, canvas_id);
        up.bind(3, node["item"]["id"].get<std::string>());
        up.bind(4, node["x"].get<double>());
        up.bind(5, node["y"].get<double>());
        up.bind(6, 300.0);
        up.bind(7, 300.0);
        up.bind(8, 0.0);
        up.bind(9, kBaseTime);
        // The text is made inside the clock here, whereas the floor for the 2,000 nodes takes it
        // ready from metas.
        up.bind(10, compact_sorted_json(node));
        up.exec();
        up.reset();
      }
      SQLite::Statement touch(floor_db,
                              "UPDATE canvases SET updated_at = ?2 WHERE id = ?1 AND deleted_at IS NULL");
      touch.bind(1, canvas_id);
      touch.bind(2, kBaseTime);
      touch.exec();
      floor_db.exec("COMMIT");
    });
    print_row("patch_canvas_nodes of 20", cmd, bare);

    size_t listed = 0;
    cmd = median_ms(9, [&] {
      listed = bench.call("list_canvas_nodes", Json{{"canvasId", canvas_id}}).size();
    });
    bare = measure_floor(9, [&](SQLite::Database& floor_db) {
      SQLite::Statement s(
          floor_db,
          "SELECT metadata_json FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS NULL "
          "ORDER BY z_index ASC, created_at ASC");
      s.bind(1, canvas_id);
      read_texts(s);
    });
    print_row(fmt::format("list_canvas_nodes of {}", listed), cmd, bare);

    const Json viewport = {{"canvas_id", canvas_id},
                           {"viewport_x", 4000.0},
                           {"viewport_y", 3000.0},
                           {"viewport_width", 1920.0},
                           {"viewport_height", 1080.0}};
    cmd = median_ms(15, [&] {
      listed = bench.call("get_canvas_nodes_in_viewport", Json{{"options", viewport}}).size();
    });
    bare = measure_floor(15, [&](SQLite::Database& floor_db) {
      // A node's own record is used if it has one, otherwise that of its asset; the LEFT JOIN
      // keeps nodes whose asset is not in the table.
      SQLite::Statement s(
          floor_db,
          "SELECT COALESCE(canvas_nodes.metadata_json, assets.metadata_json) FROM canvas_nodes "
          "LEFT JOIN assets ON assets.id = canvas_nodes.asset_id "
          "WHERE canvas_nodes.canvas_id = ?1 AND canvas_nodes.deleted_at IS NULL "
          "AND canvas_nodes.x + canvas_nodes.width >= ?2 AND canvas_nodes.x <= ?3 "
          "AND canvas_nodes.y + canvas_nodes.height >= ?4 AND canvas_nodes.y <= ?5 "
          "ORDER BY canvas_nodes.z_index ASC, canvas_nodes.created_at ASC LIMIT 2000");
      s.bind(1, canvas_id);
      // The viewport widened by 300 on each side: 4000 - 300, 4000 + 1920 + 300, 3000 - 300 and
      // 3000 + 1080 + 300. These are written out, so they have to change along with the viewport
      // above. On this grid they reach columns 11 to 19 and rows 8 to 13, so 54 nodes.
      s.bind(2, 3700.0);
      s.bind(3, 6220.0);
      s.bind(4, 2700.0);
      s.bind(5, 4380.0);
      read_texts(s);
    });
    print_row(fmt::format("get_canvas_nodes_in_viewport ({} nodes)", listed), cmd, bare);
  }
  // ---- the page's side, through the real bridge in the window ----
  const std::string app_binary = QUILLORY_APP_BINARY;
  // Runs only with an application binary that exists and node on the path; the shell answers 0
  // when it finds the command.
  if (!app_binary.empty() && fs::exists(app_binary) && std::system("command -v node >/dev/null") == 0) {
    // The child process writes to the same output, so what is buffered here has to go out first or
    // the lines would change places.
    std::fflush(stdout);
    // Hands over the cached library rather than the scratch one, which by now holds the assets,
    // renames and canvas written above.
    const std::string command = fmt::format("node '{}/library_page_bench.mjs' '{}' '{}'", QUILLORY_BENCH_DIR,
                                            app_binary, cache.string());
    // A failure of the page bench is only reported; the exit code depends on the mismatches alone.
    if (std::system(command.c_str()) != 0) std::printf("page-side figures: the page bench failed\n");
  } else {
    std::printf("page-side figures: skipped (no application binary or no node)\n");
  }
  if (g_mismatches > 0) {
    std::printf("%d answers differed from the plain statements\n", g_mismatches);
    return 1;
  }
  return 0;
}
