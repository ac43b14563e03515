// Start-up migration of a legacy JSON library of 10,000 items into library.db, timed against
// bare SQLite writing the very rows the migration left (every table it filled, every column) into
// a new file with the library's tables and indexes but none of the query aids (their indexes,
// kept tables and triggers), in transactions of 100 rows through prepared statements. The second
// floor writes the same rows into a file with the aids, to show what they cost on row-by-row
// writes. The migration runs twice per round: alone, when it builds the aids again before it
// replies, and beside the application's keyword-index keeper, which builds them after the reply
// (the time until they are back is printed too). Ratios are medians of each round's own ratio,
// since every round runs its floor right beside the migration.
//
//   migration_bench [items]
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/migration/startup_migration.h"
#include "repositories/asset_search_keeper.h"
#include "repositories/library_database.h"
#include "repositories/library_schema.h"
#include "support/json.h"

namespace fs = std::filesystem;
using quillory::Json;

namespace {

constexpr int kRuns = 5;
constexpr int kFolders = 50;
constexpr int kCanvasItems = 200;

struct Scratch {
  fs::path path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    path = fs::path(base && *base ? base : "/tmp") /
           fmt::format("quillory-migration-bench-{}-{}", ::getpid(), counter++);
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() { fs::remove_all(path); }
  static inline int counter = 0;
};

Json make_item(int i) {
  Json item = {{"id", fmt::format("item-{:06}", i)},
               {"type", i % 10 == 0 ? "video" : "image"},
               {"name", fmt::format("reference {}.png", i)},
               {"path", fmt::format("/home/user/Pictures/refs/reference-{}.png", i)},
               {"hash", fmt::format("{:064x}", static_cast<uint64_t>(i) * 2654435761u)},
               {"fingerprint", fmt::format("fp{:016x}", i)},
               {"width", 1920},
               {"height", 1080},
               {"fileSize", 250000 + i},
               {"rating", i % 6},
               {"createdAt", 1'600'000'000'000 + i},
               {"updatedAt", 1'600'000'000'000 + i}};
  if (i % 3 != 0) item["folderId"] = fmt::format("folder-{}", i % kFolders);
  if (i % 10 == 0) item["remarks"] = Json::array({"#mood", fmt::format("#set-{}", i % 20)});
  if (i % 7 == 0) item["sourceUrl"] = fmt::format("https://example.com/pins/{}", i);
  return item;
}

void write_json(const fs::path& path, const Json& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << quillory::dump_json(value);
}

void write_legacy_library(const fs::path& dir, int items) {
  Json list = Json::array();
  for (int i = 0; i < items; ++i) list.push_back(make_item(i));
  write_json(dir / "mobrel_items.json", list);
  Json folders = Json::array();
  for (int i = 0; i < kFolders; ++i) {
    folders.push_back({{"id", fmt::format("folder-{}", i)},
                       {"name", fmt::format("Folder {}", i)},
                       {"sortOrder", i},
                       {"createdAt", 1'500'000'000'000 + i}});
  }
  write_json(dir / "mobrel_folders.json", folders);
  Json nodes = Json::array();
  for (int i = 0; i < kCanvasItems; ++i) {
    nodes.push_back({{"id", fmt::format("node-{}", i)},
                     {"x", i * 10},
                     {"y", i * 5},
                     {"width", 200},
                     {"height", 120},
                     {"zIndex", i},
                     {"item", {{"id", fmt::format("item-{:06}", i * 7)}}}});
  }
  write_json(dir / "mobrel_canvas.json", {{"items", nodes}});
}

int64_t count(const fs::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

// One table's rows as SQLite values, read from a migrated file.
struct TableRows {
  std::string table;
  int columns = 0;
  std::vector<sqlite3_value*> values;  // row-major; owned
};

// The tables the migration writes rows into (the schema routine's own rows are left out: the new
// file gets them from the same routine).
const std::vector<std::string> kMigratedTables = {
    "assets", "folders", "tags", "asset_tags", "thumbnails", "canvas_nodes", "import_logs", "import_errors"};

std::vector<TableRows> read_migrated_rows(const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<TableRows> out;
  for (const auto& table : kMigratedTables) {
    TableRows rows;
    rows.table = table;
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT * FROM " + table;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    rows.columns = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < rows.columns; ++c)
        rows.values.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, c)));
    }
    sqlite3_finalize(stmt);
    out.push_back(std::move(rows));
  }
  sqlite3_close(db);
  return out;
}

void free_rows(std::vector<TableRows>& tables) {
  for (auto& t : tables)
    for (auto* v : t.values) sqlite3_value_free(v);
}

// A new file with the library's connection settings and the schema without its query aids.
quillory::Result<quillory::LibraryConnection> open_without_aids(const fs::path& dir) {
  auto db = std::make_unique<SQLite::Database>((dir / "library.db").string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
  db->setBusyTimeout(quillory::kLibraryBusyTimeoutMs);
  db->exec("PRAGMA foreign_keys = 'ON'");
  db->exec("PRAGMA journal_mode = 'WAL'");
  db->exec("PRAGMA synchronous = 'NORMAL'");
  auto conn = quillory::LibraryConnection::adopt(std::move(db), dir / "library.db");
  QY_CHECK(quillory::create_library_schema_without_query_aids(conn));
  return conn;
}

// The floor: a new file (without the aids, or opened as the application opens it), then the
// migrated rows written again with INSERT OR REPLACE in transactions of 100 rows.
double bare_sqlite_ms(const std::vector<TableRows>& tables, bool with_aids) {
  Scratch scratch;
  auto start = std::chrono::steady_clock::now();
  {
    auto conn = with_aids ? quillory::open_library_database(scratch.path) : open_without_aids(scratch.path);
    if (!conn) {
      std::fprintf(stderr, "floor open failed: %s\n", conn.error().text().c_str());
      std::exit(1);
    }
    sqlite3* db = conn->handle();
    for (const auto& t : tables) {
      std::string sql = "INSERT OR REPLACE INTO " + t.table + " VALUES (";
      for (int c = 0; c < t.columns; ++c) sql += c ? ",?" : "?";
      sql += ")";
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "floor prepare failed: %s\n", sqlite3_errmsg(db));
        std::exit(1);
      }
      const size_t rows = t.columns ? t.values.size() / static_cast<size_t>(t.columns) : 0;
      for (size_t r = 0; r < rows; ++r) {
        if (r % 100 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int c = 0; c < t.columns; ++c) sqlite3_bind_value(stmt, c + 1, t.values[r * t.columns + c]);
        if (sqlite3_step(stmt) != SQLITE_DONE) {
          std::fprintf(stderr, "floor insert into %s failed: %s\n", t.table.c_str(), sqlite3_errmsg(db));
          std::exit(1);
        }
        sqlite3_reset(stmt);
        if (r % 100 == 99 || r == rows - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      }
      sqlite3_finalize(stmt);
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Whether every query aid is in the file (the repository's own test of the same names).
bool aids_present(const fs::path& db_path) {
  return count(db_path,
               "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('asset_counts', 'assets_fts', 'tag_counts', "
               "'idx_assets_library_folder_key_created', 'idx_assets_library_deleted_order', "
               "'idx_assets_library_quick_access_updated', 'idx_assets_library_deleted_name_order', "
               "'idx_assets_library_deleted_size_order', 'idx_assets_library_deleted_created_asc_order', "
               "'idx_assets_library_deleted_updated_order', 'idx_assets_library_deleted_imported_order', "
               "'asset_search_pending', 'asset_changes', 'asset_change_origin')") == 14;
}

struct KeeperRun {
  double reply_ms = 0;
  double aids_ms = 0;  // from the start until every aid is back
};

// The migration as the application runs it, with the keeper that builds the aids behind it.
KeeperRun migrate_beside_keeper(int items) {
  Scratch scratch;
  write_legacy_library(scratch.path, items);
  quillory::AssetSearchKeeper keeper;
  KeeperRun out;
  auto start = std::chrono::steady_clock::now();
  auto status = quillory::migration::ensure_sqlite_asset_library(scratch.path);
  out.reply_ms = ms_since(start);
  if (!status || status->status != "success") {
    std::fprintf(stderr, "migration beside the keeper failed\n");
    std::exit(1);
  }
  const fs::path db = scratch.path / "library.db";
  // Bounded: a minute is far beyond any rebuild of this size.
  for (int i = 0; i < 60000 && !aids_present(db); ++i) ::usleep(1000);
  if (!aids_present(db)) {
    std::fprintf(stderr, "the keeper did not build the aids again\n");
    std::exit(1);
  }
  out.aids_ms = ms_since(start);
  keeper.wait_idle();  // the keyword index too, so the next floor runs on a quiet file
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (items <= 0) items = 10000;

  std::vector<double> migration_runs, floor_runs, aided_runs, ratios, aided_ratios;
  std::vector<double> reply_runs, reply_ratios, back_runs, back_ratios;
  for (int run = 0; run < kRuns; ++run) {
    Scratch scratch;
    write_legacy_library(scratch.path, items);
    auto start = std::chrono::steady_clock::now();
    auto status = quillory::migration::ensure_sqlite_asset_library(scratch.path);
    double ms = ms_since(start);
    if (!status) {
      std::fprintf(stderr, "migration failed: %s\n", status.error().text().c_str());
      return 1;
    }
    fs::path db = scratch.path / "library.db";
    int64_t assets = count(db, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL");
    int64_t folders = count(db, "SELECT COUNT(*) FROM folders");
    int64_t nodes = count(db, "SELECT COUNT(*) FROM canvas_nodes");
    if (status->mode != "sqlite" || status->status != "success" || assets != items || folders != kFolders ||
        nodes != kCanvasItems || !aids_present(db)) {
      std::fprintf(stderr, "incomplete migration: mode %s status %s assets %lld folders %lld nodes %lld aids %d\n",
                   status->mode.c_str(), status->status.c_str(), static_cast<long long>(assets),
                   static_cast<long long>(folders), static_cast<long long>(nodes), aids_present(db) ? 1 : 0);
      return 1;
    }
    auto rows = read_migrated_rows(db);
    const double floor = bare_sqlite_ms(rows, false);
    const KeeperRun beside = migrate_beside_keeper(items);
    const double aided = bare_sqlite_ms(rows, true);
    migration_runs.push_back(ms);
    floor_runs.push_back(floor);
    aided_runs.push_back(aided);
    reply_runs.push_back(beside.reply_ms);
    back_runs.push_back(beside.aids_ms);
    ratios.push_back(ms / floor);
    reply_ratios.push_back(beside.reply_ms / floor);
    back_ratios.push_back(beside.aids_ms / floor);
    aided_ratios.push_back(aided / floor);
    if (run == 0) {
      std::printf("rows written:");
      for (const auto& t : rows)
        std::printf(" %s %zu", t.table.c_str(),
                    t.columns ? t.values.size() / static_cast<size_t>(t.columns) : 0);
      std::printf("\n");
    }
    free_rows(rows);
  }

  const double migration = median(migration_runs);
  std::printf("migration of %d items (+%d folders, %d canvas items), median of %d rounds\n", items, kFolders,
              kCanvasItems, kRuns);
  std::printf("  ensure_sqlite_asset_library:         %8.1f ms  (%.0f items/s; aids built before the reply)\n",
              migration, items / (migration / 1000.0));
  std::printf("  bare SQLite, same rows, no aids:     %8.1f ms  (the floor)\n", median(floor_runs));
  std::printf("  ratio to the floor:                  %8.2fx\n", median(ratios));
  std::printf("  beside the keeper, to the reply:     %8.1f ms  (%.2fx the floor)\n", median(reply_runs),
              median(reply_ratios));
  std::printf("  beside the keeper, aids back after:  %8.1f ms  (%.2fx the floor)\n", median(back_runs),
              median(back_ratios));
  std::printf("  bare SQLite, same rows, with aids:   %8.1f ms  (%.2fx the floor: the aids on row-by-row writes)\n",
              median(aided_runs), median(aided_ratios));
  return 0;
}
