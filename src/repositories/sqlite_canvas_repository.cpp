/*
 * Keeps canvases and their nodes as SQLite rows and hands them out as JSON records. A canvas
 * belongs to a scope of project and library, and listing, creating and fetching the active canvas
 * first make sure that the scope has a live one. Removal has two stages: a soft delete sets
 * deleted_at, and a canvas can be erased for good only from that state. Changes that span several
 * statements run in a LibraryTransaction, so an early error return rolls them back. After most
 * canvas writes the row is read again, so callers get the stored state.
 */
#include "repositories/sqlite_canvas_repository.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "repositories/asset_records.h"
#include "repositories/canvas_node_rows.h"
#include "repositories/record_ids.h"
#include "repositories/sqlite_asset_repository.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory {
namespace {

// Stands in for a project or library id that is absent or blank.
constexpr const char* kDefault = "default";
// Title of a canvas made automatically, and the name reported for a row whose name is NULL.
constexpr const char* kDefaultCanvasTitle = "默认画布";
// One busy database at start-up must not turn a page's fallback state into an emptied canvas.
constexpr const char* kEmptyReplaceRefused =
    "refused to empty a canvas that still holds {} live nodes; pass allowEmpty to confirm";

double real_or_zero(const SQLite::Column& c) {
  return c.isNull() ? 0.0 : c.getDouble();
}

// Canvas queries share this column list because canvas_record_json reads columns by position;
// `tail` supplies only the conditions and order.
std::string select_canvases(std::string_view tail) {
  return fmt::format("SELECT {} FROM canvases {}", kCanvasColumns, tail);
}

// Expects a statement with its values already bound. One row that cannot be converted fails the
// whole list instead of being left out.
Result<JsonList> read_canvas_rows(CachedStatement& stmt) {
  JsonList out;
  while (stmt->executeStep()) {
    QY_TRY(record, canvas_record_json(stmt.get()));
    out.push_back(std::move(record));
  }
  return out;
}

// The canvases of the scope that `where` (with ?1 project, ?2 library) selects, in its order.
Result<JsonList> scope_canvases(LibraryConnection& conn, const ResolvedScope& r, std::string_view where) {
  return sqlite_try([&]() -> Result<JsonList> {
    auto s = conn.cached(select_canvases(where));
    s->bind(1, r.project_id);
    s->bind(2, r.library_id);
    return read_canvas_rows(s);
  });
}

// The first canvas of the scope that `where` (with ?1 project, ?2 library) selects, if any.
Result<std::optional<Json>> first_scope_canvas(LibraryConnection& conn, const ResolvedScope& r,
                                               std::string_view where) {
  return sqlite_try([&]() -> Result<std::optional<Json>> {
    auto s = conn.cached(select_canvases(where));
    s->bind(1, r.project_id);
    s->bind(2, r.library_id);
    if (!s->executeStep()) return std::optional<Json>{};
    QY_TRY(record, canvas_record_json(s.get()));
    return std::optional<Json>(std::move(record));
  });
}

// Makes `id` the one active canvas of its scope; every live canvas of the scope gets `now`.
void activate_canvas(LibraryConnection& conn, const std::string& id, const std::string& project,
                     const std::string& library, int64_t now) {
  // A single UPDATE both sets and clears the flag, so no state with two active canvases lies
  // between. An id that is not live in this scope would leave the scope with no active canvas,
  // which is why callers look up or insert the canvas first.
  auto s = conn.cached(
      "UPDATE canvases SET is_active = CASE WHEN id = ?1 THEN 1 ELSE 0 END, "
      "last_opened_at = CASE WHEN id = ?1 THEN ?2 ELSE last_opened_at END, updated_at = ?2 "
      "WHERE project_id = ?3 AND library_id = ?4 AND deleted_at IS NULL");
  s->bind(1, id);
  s->bind(2, now);
  s->bind(3, project);
  s->bind(4, library);
  s->exec();
}

// The three timestamps share one value, so a fresh canvas counts as just opened when canvases are
// ranked by last use. SQLite errors come out as exceptions here, so callers run it inside
// sqlite_try.
void insert_canvas(LibraryConnection& conn, const std::string& id, const std::string& project,
                   const std::string& library, const std::string& name, int64_t sort_order, bool active,
                   bool snapshot, const std::optional<std::string>& source, int64_t now) {
  auto s = conn.cached(
      "INSERT INTO canvases (id, project_id, library_id, name, description, thumbnail_path, sort_order, "
      "is_active, "
      "is_snapshot, source_canvas_id, created_at, updated_at, last_opened_at, deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, '', NULL, ?5, ?6, ?7, ?8, ?9, ?9, ?9, NULL)");
  s->bind(1, id);
  s->bind(2, project);
  s->bind(3, library);
  s->bind(4, name);
  s->bind(5, sort_order);
  s->bind(6, active ? 1 : 0);
  s->bind(7, snapshot ? 1 : 0);
  if (source) {
    s->bind(8, *source);
  } else {
    // Binding with an index alone stores NULL, which marks a canvas that was not copied from
    // another.
    s->bind(8);
  }
  s->bind(9, now);
  s->exec();
}

// A missing or non-text member gives "default", the same value canvas_record_json reports for a
// NULL scope column.
std::string string_member(const Json& record, const char* key) {
  const Json* v = json::find(record, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(kDefault);
}

// "  Plan " becomes "Plan", while a name of spaces alone is an error. Callers run this before they
// write, so a bad name changes nothing.
Result<std::string> trimmed_name(const std::string& name) {
  std::string t(trim_unicode(name));
  if (t.empty()) return fail("canvas name cannot be empty");
  return t;
}

}  // namespace

// The positions 0 to 13 must stay in step with kCanvasColumns. Only the id has to be present as
// text; a NULL elsewhere becomes a default, such as 0 for the sort order. Thumbnail, source and
// deletion time stay null instead, because there the absence carries meaning:
// permanently_delete_canvas tells a live canvas by its null deletedAt.
Result<Json> canvas_record_json(const SQLite::Statement& row) {
  SQLite::Column id_col = row.getColumn(0);
  if (id_col.getType() != SQLITE_TEXT) return fail(invalid_column_error(row, 0));
  QY_TRY(project, optional_text_column(row, 1));
  QY_TRY(library, optional_text_column(row, 2));
  QY_TRY(name, optional_text_column(row, 3));
  QY_TRY(description, optional_text_column(row, 4));
  QY_TRY(thumbnail, optional_text_column(row, 5));
  QY_TRY(sort_order, optional_integer_column(row, 6));
  QY_TRY(is_active, optional_integer_column(row, 7));
  QY_TRY(is_snapshot, optional_integer_column(row, 8));
  QY_TRY(source, optional_text_column(row, 9));
  QY_TRY(created_at, optional_integer_column(row, 10));
  QY_TRY(updated_at, optional_integer_column(row, 11));
  QY_TRY(last_opened_at, optional_integer_column(row, 12));
  QY_TRY(deleted_at, optional_integer_column(row, 13));
  Json out = Json::object();
  out["id"] = id_col.getString();
  out["projectId"] = project.value_or(kDefault);
  out["libraryId"] = library.value_or(kDefault);
  out["name"] = name.value_or(kDefaultCanvasTitle);
  out["description"] = description.value_or("");
  out["thumbnailPath"] = thumbnail ? Json(*thumbnail) : Json(nullptr);
  out["sortOrder"] = sort_order.value_or(0);
  out["isActive"] = is_active.value_or(0) != 0;
  out["isSnapshot"] = is_snapshot.value_or(0) != 0;
  out["sourceCanvasId"] = source ? Json(*source) : Json(nullptr);
  out["createdAt"] = created_at.value_or(0);
  out["updatedAt"] = updated_at.value_or(0);
  out["lastOpenedAt"] = last_opened_at.value_or(0);
  out["deletedAt"] = deleted_at ? Json(*deleted_at) : Json(nullptr);
  return out;
}

// Each part is trimmed by itself, so a project of " " with library " lib1 " resolves to "default"
// and "lib1". Queries must use the resolved ids, since these are the ones stored with new
// canvases.
ResolvedScope resolve_canvas_scope(const CanvasScope& scope) {
  auto part = [](const std::optional<std::string>& v) {
    if (!v) return std::string(kDefault);
    std::string t(trim_unicode(*v));
    return t.empty() ? std::string(kDefault) : t;
  };
  return ResolvedScope{part(scope.project_id), part(scope.library_id)};
}

// The opened connection moves into the repository, which owns it from then on; a failed open
// passes its error on unchanged.
Result<std::unique_ptr<CanvasRepository>> open_canvas_repository(const std::filesystem::path& data_dir) {
  auto conn = open_library_database(data_dir);
  if (!conn) return fail(std::move(conn).error());
  return std::unique_ptr<CanvasRepository>(std::make_unique<SqliteCanvasRepository>(std::move(*conn)));
}

SqliteCanvasRepository::SqliteCanvasRepository(LibraryConnection conn) : conn_(std::move(conn)) {}

// ---- building blocks ----

Result<std::optional<Json>> SqliteCanvasRepository::get_canvas_record(const std::string& id, bool live_only) {
  // A missing row is an empty optional and not an error, so each caller decides what absence
  // means. With live_only a canvas in the trash counts as missing too.
  return sqlite_try([&]() -> Result<std::optional<Json>> {
    auto s = conn_.cached(live_only ? select_canvases("WHERE id = ?1 AND deleted_at IS NULL")
                                    : select_canvases("WHERE id = ?1"));
    s->bind(1, id);
    if (!s->executeStep()) return std::optional<Json>{};
    QY_TRY(record, canvas_record_json(s.get()));
    return std::optional<Json>(std::move(record));
  });
}

// Returns the best live canvas without writing: the active one first, else the one opened last. It
// does not activate what it finds, so the result may be inactive. Only a scope with no live canvas
// gets a new one, inserted as active; canvases in the trash do not prevent that.
Result<Json> SqliteCanvasRepository::ensure_default_canvas(const CanvasScope& scope) {
  const ResolvedScope r = resolve_canvas_scope(scope);
  QY_TRY(best, first_scope_canvas(
                   conn_, r,
                   "WHERE project_id = ?1 AND library_id = ?2 AND deleted_at IS NULL "
                   "ORDER BY is_active DESC, last_opened_at DESC, updated_at DESC, sort_order ASC LIMIT 1"));
  if (best) return std::move(*best);
  const std::string id = make_record_id("canvas-default", r.project_id + ":" + r.library_id);
  QY_CHECK(sqlite_try([&] {
    insert_canvas(conn_, id, r.project_id, r.library_id, kDefaultCanvasTitle, 0, true, false, std::nullopt,
                  now_ms());
  }));
  QY_TRY(created, get_canvas_record(id, true));
  if (!created) return fail("default canvas was not created");
  return std::move(*created);
}

// Returns the highest sort order in use, not the next one, so callers add 1. An empty scope gives
// -1, which makes the first order 0. Canvases in the trash count as well: with orders 0, 1 and a
// deleted 4 the result is 4 and the new canvas gets 5, leaving the deleted one's place free for a
// restore.
Result<int64_t> SqliteCanvasRepository::next_canvas_sort_order(const std::string& project_id,
                                                               const std::string& library_id) {
  return sqlite_try([&]() -> int64_t {
    auto s = conn_.cached("SELECT MAX(sort_order) FROM canvases WHERE project_id = ?1 AND library_id = ?2");
    s->bind(1, project_id);
    s->bind(2, library_id);
    // MAX without grouping yields one row even when nothing matches, so the step result needs no
    // test; the empty case shows as NULL.
    s->executeStep();
    SQLite::Column c = s->getColumn(0);
    return c.isNull() ? -1 : c.getInt64();
  });
}

// Picks the successor by last use. When soft_delete_canvas asks, the excluded canvas is already
// marked deleted, so both conditions keep it out. No result means that the scope has no other live
// canvas.
Result<std::optional<std::string>> SqliteCanvasRepository::next_active_canvas_id(
    const std::string& project_id, const std::string& library_id, const std::string& excluded_id) {
  return sqlite_try([&]() -> std::optional<std::string> {
    auto s = conn_.cached(
        "SELECT id FROM canvases WHERE project_id = ?1 AND library_id = ?2 AND deleted_at IS NULL AND id != "
        "?3 "
        "ORDER BY last_opened_at DESC, updated_at DESC, sort_order ASC LIMIT 1");
    s->bind(1, project_id);
    s->bind(2, library_id);
    s->bind(3, excluded_id);
    if (!s->executeStep()) return std::nullopt;
    return s->getColumn(0).getString();
  });
}

// Works in two passes: it reads the source's live nodes and prepares all new ids, then inserts the
// copies. A node's inputs may name a node that comes later in the order, so the id map has to be
// complete before the first insert. It opens no transaction of its own and relies on the caller's
// to undo a partial copy.
Status SqliteCanvasRepository::copy_canvas_nodes(const std::string& source_id, const std::string& target_id,
                                                 int64_t now) {
  struct SourceNode {
    std::string id;
    std::optional<std::string> asset_id;
    double x, y, width, height, rotation;
    int64_t z_index;
    std::string metadata;
  };
  return sqlite_try([&]() -> Status {
    std::vector<SourceNode> nodes;
    {
      // The read statement goes out of scope before rows are inserted into the same table.
      auto s = conn_.cached(
          "SELECT id, asset_id, x, y, width, height, rotation, z_index, metadata_json FROM canvas_nodes "
          "WHERE canvas_id = ?1 AND deleted_at IS NULL ORDER BY z_index ASC, created_at ASC");
      s->bind(1, source_id);
      while (s->executeStep()) {
        const SQLite::Statement& r = s.get();
        SourceNode n;
        n.id = r.getColumn(0).getString();
        if (!r.getColumn(1).isNull()) n.asset_id = r.getColumn(1).getString();
        n.x = real_or_zero(r.getColumn(2));
        n.y = real_or_zero(r.getColumn(3));
        n.width = real_or_zero(r.getColumn(4));
        n.height = real_or_zero(r.getColumn(5));
        n.rotation = real_or_zero(r.getColumn(6));
        n.z_index = r.getColumn(7).isNull() ? 0 : r.getColumn(7).getInt64();
        // NULL metadata is treated as an empty object, so the copy still receives its id and
        // source members.
        n.metadata = r.getColumn(8).isNull() ? std::string("{}") : r.getColumn(8).getString();
        nodes.push_back(std::move(n));
      }
    }
    if (nodes.empty()) return {};

    std::unordered_map<std::string, std::string> new_ids;
    for (size_t j = 0; j < nodes.size(); ++j) {
      const std::string& old_id = nodes[j].id;
      // For node "n1" at index 0, copied to canvas "c2" at time 5000, the id is "n1-copy-5000-"
      // plus the hash of "n1:c2:0". Hashing the target and index as well helps keep copies apart
      // when they are made in the same millisecond.
      new_ids[old_id] = fmt::format("{}-copy-{}-{}", old_id, now,
                                    stable_hash_hex(fmt::format("{}:{}:{}", old_id, target_id, j)));
    }
    for (const SourceNode& n : nodes) {
      auto found = new_ids.find(n.id);
      if (found == new_ids.end()) return fail("copied canvas node id was not prepared");
      const std::string& new_id = found->second;
      // Text that is not JSON counts as an empty object.
      std::optional<Json> parsed = parse_stored_json(n.metadata);
      // No result from the quick parse is not yet a verdict: the general parser gets the same text
      // before the empty object is used.
      if (!parsed) {
        auto general = parse_json(n.metadata);
        parsed = general ? std::move(*general) : Json::object();
      }
      Json metadata = std::move(*parsed);
      // The id inside the metadata must follow the row's new id, because list_canvas_nodes returns
      // the metadata alone. Valid JSON that is not an object has no members to set and is copied
      // as it is.
      if (metadata.is_object()) {
        metadata["id"] = new_id;
        metadata["sourceCanvasNodeId"] = n.id;
        // Links between copied nodes are turned to the copies, so the new canvas does not point
        // back into the old one. With "b" copied and "x" not, inputs ["b", "x"] become the new id
        // of "b" followed by "x" unchanged. Entries that are not text stay as they are.
        if (auto inputs = metadata.find("inputs"); inputs != metadata.end() && inputs->is_array()) {
          for (Json& input : *inputs) {
            if (!input.is_string()) continue;
            auto mapped = new_ids.find(input.get_ref<const std::string&>());
            if (mapped != new_ids.end()) input = mapped->second;
          }
        }
      }
      auto s = conn_.cached(
          "INSERT INTO canvas_nodes (id, canvas_id, asset_id, x, y, width, height, rotation, z_index, "
          "created_at, "
          "updated_at, deleted_at, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, "
          "NULL, ?11)");
      s->bind(1, new_id);
      s->bind(2, target_id);
      if (n.asset_id) {
        s->bind(3, *n.asset_id);
      } else {
        s->bind(3);
      }
      s->bind(4, n.x);
      s->bind(5, n.y);
      s->bind(6, n.width);
      s->bind(7, n.height);
      s->bind(8, n.rotation);
      s->bind(9, n.z_index);
      s->bind(10, now);
      s->bind(11, dump_json(metadata));
      s->exec();
    }
    return {};
  });
}

// Duplicates and snapshots both come through here and differ only in the id prefix and the
// snapshot flag. The source must be live, and the copy lands in the source's own scope, after its
// last canvas and inactive.
Result<Json> SqliteCanvasRepository::copy_canvas_with_nodes(const std::string& source_id,
                                                            const std::string& name, bool snapshot) {
  QY_TRY(trimmed, trimmed_name(name));
  QY_TRY(source, get_canvas_record(source_id, true));
  if (!source) return fail("canvas not found");
  const std::string project = string_member(*source, "projectId");
  const std::string library = string_member(*source, "libraryId");
  const int64_t now = now_ms();
  const std::string id = make_record_id(snapshot ? "canvas-snapshot" : "canvas", source_id + ":" + trimmed);
  QY_TRY(max_order, next_canvas_sort_order(project, library));
  // The canvas row and its nodes are committed together. If copying a node fails, the early return
  // destroys the uncommitted transaction, so no half-filled canvas remains.
  QY_CHECK(sqlite_try([&]() -> Status {
    LibraryTransaction tx(conn_);
    insert_canvas(conn_, id, project, library, trimmed, max_order + 1, false, snapshot, source_id, now);
    QY_CHECK(copy_canvas_nodes(source_id, id, now));
    tx.commit();
    return {};
  }));
  QY_TRY(created, get_canvas_record(id, true));
  if (!created) return fail("created canvas not found");
  return std::move(*created);
}

// ---- operations ----

Result<JsonList> SqliteCanvasRepository::list_canvases(const CanvasScope& scope) {
  // This read can write: a scope without live canvases gets its default first, so a new scope
  // lists one canvas instead of none.
  QY_CHECK(ensure_default_canvas(scope));
  const ResolvedScope r = resolve_canvas_scope(scope);
  return scope_canvases(conn_, r,
                        "WHERE project_id = ?1 AND library_id = ?2 AND deleted_at IS NULL ORDER "
                        "BY sort_order ASC, created_at ASC");
}

// Looking at the trash does not create a default canvas. The latest deletion comes first.
Result<JsonList> SqliteCanvasRepository::list_deleted_canvases(const CanvasScope& scope) {
  const ResolvedScope r = resolve_canvas_scope(scope);
  return scope_canvases(conn_, r,
                        "WHERE project_id = ?1 AND library_id = ?2 AND deleted_at IS NOT NULL "
                        "ORDER BY deleted_at DESC, updated_at DESC");
}

Result<std::optional<Json>> SqliteCanvasRepository::get_canvas(const std::string& id) {
  return get_canvas_record(id, true);
}

// The name is checked before the default canvas is ensured, so a blank name leaves a new scope
// untouched. In a new scope the default takes order 0 and the named canvas order 1. The new canvas
// is not active until set_active_canvas is called.
Result<Json> SqliteCanvasRepository::create_canvas(const CanvasScope& scope, const std::string& name) {
  QY_TRY(trimmed, trimmed_name(name));
  QY_CHECK(ensure_default_canvas(scope));
  const ResolvedScope r = resolve_canvas_scope(scope);
  const int64_t now = now_ms();
  const std::string id = make_record_id("canvas", trimmed);
  QY_TRY(max_order, next_canvas_sort_order(r.project_id, r.library_id));
  QY_CHECK(sqlite_try([&] {
    insert_canvas(conn_, id, r.project_id, r.library_id, trimmed, max_order + 1, false, false, std::nullopt,
                  now);
  }));
  QY_TRY(created, get_canvas_record(id, true));
  if (!created) return fail("created canvas not found");
  return std::move(*created);
}

Result<Json> SqliteCanvasRepository::duplicate_canvas(const std::string& id, const std::string& new_name) {
  return copy_canvas_with_nodes(id, new_name, false);
}

// The snapshot has node rows of its own, so later edits to the source canvas do not reach it.
Result<Json> SqliteCanvasRepository::save_canvas_snapshot(const std::string& id,
                                                          const std::string& snapshot_name) {
  return copy_canvas_with_nodes(id, snapshot_name, true);
}

// An unknown or deleted id matches no row, and the lookup afterwards then returns an empty
// optional, so this case is not reported as an error.
Result<std::optional<Json>> SqliteCanvasRepository::rename_canvas(const std::string& id,
                                                                  const std::string& name) {
  QY_TRY(trimmed, trimmed_name(name));
  QY_CHECK(sqlite_try([&] {
    auto s =
        conn_.cached("UPDATE canvases SET name = ?2, updated_at = ?3 WHERE id = ?1 AND deleted_at IS NULL");
    s->bind(1, id);
    s->bind(2, trimmed);
    s->bind(3, now_ms());
    s->exec();
  }));
  return get_canvas_record(id, true);
}

// Only the canvas row is marked; its nodes stay untouched, so a restore brings them back with it.
// If the canvas was active, the same transaction hands the role to another one. With A active and
// B idle, deleting A activates B, and deleting B next creates and activates a new default.
Result<Json> SqliteCanvasRepository::soft_delete_canvas(const std::string& id) {
  return sqlite_try([&]() -> Result<Json> {
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    // The lookup is inside the transaction, so the active flag it reads and the updates that
    // depend on it belong to one database state.
    QY_TRY(record, get_canvas_record(id, true));
    if (!record) return fail("canvas not found");
    const std::string project = string_member(*record, "projectId");
    const std::string library = string_member(*record, "libraryId");
    const bool was_active = json::get_bool(*record, "isActive").value_or(false);
    {
      auto s = conn_.cached(
          "UPDATE canvases SET deleted_at = ?2, updated_at = ?2, is_active = 0 WHERE id = ?1 AND deleted_at "
          "IS NULL");
      s->bind(1, id);
      s->bind(2, now);
      s->exec();
    }
    // Stays null when the deleted canvas was not active, telling the caller that the active canvas
    // has not changed.
    Json active_id = nullptr;
    if (was_active) {
      QY_TRY(next, next_active_canvas_id(project, library, id));
      if (!next) {
        next = make_record_id("canvas-default", project + ":" + library);
        // Inserted as inactive because activate_canvas sets the flag right after, for a found and
        // a new successor alike.
        insert_canvas(conn_, *next, project, library, kDefaultCanvasTitle, 0, false, false, std::nullopt,
                      now);
      }
      activate_canvas(conn_, *next, project, library, now);
      active_id = *next;
    }
    tx.commit();
    Json out = Json::object();
    out["deletedCanvasId"] = id;
    out["activeCanvasId"] = std::move(active_id);
    return out;
  });
}

// The canvas comes back inactive so that it does not compete with the scope's current active one.
// A canvas that is already live is returned unchanged, and an unknown id gives an empty optional.
Result<std::optional<Json>> SqliteCanvasRepository::restore_canvas(const std::string& id) {
  QY_CHECK(sqlite_try([&] {
    auto s = conn_.cached(
        "UPDATE canvases SET deleted_at = NULL, updated_at = ?2, is_active = 0 WHERE id = ?1 AND deleted_at "
        "IS NOT NULL");
    s->bind(1, id);
    s->bind(2, now_ms());
    s->exec();
  }));
  return get_canvas_record(id, true);
}

Result<Json> SqliteCanvasRepository::permanently_delete_canvas(const std::string& id) {
  // The lookup includes deleted canvases, since those are the ones this operation accepts; a live
  // canvas gets its own error instead of "not found".
  QY_TRY(record, get_canvas_record(id, false));
  if (!record) return fail("canvas not found");
  const Json* deleted = json::find(*record, "deletedAt");
  if (!deleted || !deleted->is_number_integer()) return fail("canvas is not in trash");
  int64_t nodes_removed = 0, canvases_removed = 0;
  QY_CHECK(sqlite_try([&] {
    LibraryTransaction tx(conn_);
    {
      // Nodes that were soft-deleted earlier are removed too, so the reported count can exceed
      // what the canvas last showed.
      auto s = conn_.cached("DELETE FROM canvas_nodes WHERE canvas_id = ?1");
      s->bind(1, id);
      nodes_removed = s->exec();
    }
    {
      auto s = conn_.cached("DELETE FROM canvases WHERE id = ?1 AND deleted_at IS NOT NULL");
      s->bind(1, id);
      canvases_removed = s->exec();
    }
    tx.commit();
  }));
  if (canvases_removed == 0) return fail("canvas was not deleted");
  Json out = Json::object();
  out["deletedCanvasId"] = id;
  out["deletedNodeCount"] = nodes_removed;
  return out;
}

Result<int64_t> SqliteCanvasRepository::get_canvas_trash_count(const CanvasScope& scope) {
  const ResolvedScope r = resolve_canvas_scope(scope);
  return sqlite_try([&]() -> int64_t {
    auto s = conn_.cached(
        "SELECT COUNT(*) FROM canvases WHERE project_id = ?1 AND library_id = ?2 AND deleted_at IS NOT NULL");
    s->bind(1, r.project_id);
    s->bind(2, r.library_id);
    // COUNT yields a row even for an empty scope, so the column can be read without testing the
    // step.
    s->executeStep();
    return s->getColumn(0).getInt64();
  });
}

// The scope argument is not used: project and library come from the canvas's own record, so the
// flag is cleared only among the canvases that share its scope.
Result<Json> SqliteCanvasRepository::set_active_canvas(const CanvasScope&, const std::string& id) {
  QY_TRY(record, get_canvas_record(id, true));
  if (!record) return fail("canvas not found");
  const std::string project = string_member(*record, "projectId");
  const std::string library = string_member(*record, "libraryId");
  QY_CHECK(sqlite_try([&] {
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    activate_canvas(conn_, id, project, library, now);
    tx.commit();
  }));
  QY_TRY(active, get_canvas_record(id, true));
  if (!active) return fail("active canvas not found");
  return std::move(*active);
}

// Prefers a canvas flagged active; if live canvases exist but none has the flag, it activates the
// one that ensure_default_canvas ranked first. With A and B both inactive and B opened later, B
// becomes active and is returned. So this read may write as well.
Result<Json> SqliteCanvasRepository::get_active_canvas(const CanvasScope& scope) {
  QY_TRY(ensured, ensure_default_canvas(scope));
  const ResolvedScope r = resolve_canvas_scope(scope);
  QY_TRY(active, first_scope_canvas(conn_, r,
                                    "WHERE project_id = ?1 AND library_id = ?2 AND deleted_at IS NULL AND "
                                    "is_active = 1 ORDER BY last_opened_at DESC, updated_at DESC LIMIT 1"));
  if (active) return std::move(*active);
  const Json* id = json::find(ensured, "id");
  if (!id || !id->is_string()) return fail("default canvas id missing");
  return set_active_canvas(scope, id->get<std::string>());
}

// Returns the stored metadata from back to front. The canvas itself is not checked, so an unknown
// id gives an empty list, while one row that fails to convert fails the call.
Result<JsonList> SqliteCanvasRepository::list_canvas_nodes(const std::string& canvas_id) {
  return sqlite_try([&]() -> Result<JsonList> {
    auto s = conn_.cached(
        "SELECT metadata_json FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS NULL "
        "ORDER BY z_index ASC, created_at ASC");
    s->bind(1, canvas_id);
    JsonList out;
    while (s->executeStep()) {
      QY_TRY(node, stored_json_row(s.get()));
      out.push_back(std::move(node));
    }
    return out;
  });
}

Result<JsonList> SqliteCanvasRepository::get_canvas_nodes_in_viewport(const ViewportOptions& options) {
  return query_canvas_viewport(conn_, options);
}

// Treats the list as the canvas's complete node set: given nodes are written, then live nodes
// absent from the list are soft-deleted. The list position serves as the fallback drawing order.
// The result is the number of nodes passed in, not of rows changed.
Result<int64_t> SqliteCanvasRepository::update_canvas_nodes(const std::string& canvas_id,
                                                            const JsonList& nodes, bool keep_live_nodes) {
  QY_TRY(canvas, get_canvas_record(canvas_id, true));
  if (!canvas) return fail("canvas not found");
  return sqlite_try([&]() -> Result<int64_t> {
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    // Holds the ids the writer returns, which can be canvas-scoped forms of the ids in the list.
    // Comparing against the incoming ids would soft-delete rows that were just written under a
    // scoped id.
    std::unordered_set<std::string> written;
    written.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      QY_TRY(id, upsert_canvas_node_row(conn_, canvas_id, nodes[i], now, static_cast<int64_t>(i)));
      written.insert(std::move(id));
    }
    if (nodes.empty()) {
      // An empty list clears the canvas only if the caller has not asked to keep live nodes. With
      // that request, a canvas holding 3 live nodes is refused with the count in the message,
      // while one that is already empty passes.
      if (keep_live_nodes) {
        auto count =
            conn_.cached("SELECT COUNT(*) FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS NULL");
        count->bind(1, canvas_id);
        int64_t live = count->executeStep() ? count->getColumn(0).getInt64() : 0;
        if (live > 0) return fail(fmt::format(kEmptyReplaceRefused, live));
      }
      auto s = conn_.cached(
          "UPDATE canvas_nodes SET deleted_at = ?1, updated_at = ?1 WHERE canvas_id = ?2 AND deleted_at IS "
          "NULL");
      s->bind(1, now);
      s->bind(2, canvas_id);
      s->exec();
    } else {
      // The live nodes left out of the list, soft-deleted in slices so that a node set of any
      // size stays below SQLite's limit on bound values.
      std::vector<std::string> dropped;
      {
        auto s = conn_.cached("SELECT id FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS NULL");
        s->bind(1, canvas_id);
        while (s->executeStep()) {
          SQLite::Column c = s->getColumn(0);
          if (c.isNull()) continue;
          std::string id = c.getString();
          if (!written.count(id)) dropped.push_back(std::move(id));
        }
      }
      // With 1200 dropped nodes the slices hold 500, 500 and 200 ids, and a full slice binds 503
      // values with the three fixed ones. All slices share the transaction, so they take effect
      // together.
      for (size_t start = 0; start < dropped.size(); start += kIdSliceSize) {
        size_t end = std::min(dropped.size(), start + kIdSliceSize);
        std::string sql =
            "UPDATE canvas_nodes SET deleted_at = ?, updated_at = ? WHERE canvas_id = ? AND deleted_at IS "
            "NULL AND id IN (";
        for (size_t k = start; k < end; ++k) sql += k == start ? "?" : ",?";
        sql += ")";
        // The text varies with the number of ids, so this statement is prepared for its slice
        // alone.
        SQLite::Statement s(conn_.db(), sql);
        s.bind(1, now);
        s.bind(2, now);
        s.bind(3, canvas_id);
        int b = 4;
        for (size_t k = start; k < end; ++k) s.bind(b++, dropped[k]);
        s.exec();
      }
    }
    {
      // Runs even when the nodes are unchanged. The time matters beyond display, since it breaks
      // ties when a default or successor canvas is chosen.
      auto s = conn_.cached("UPDATE canvases SET updated_at = ?2 WHERE id = ?1 AND deleted_at IS NULL");
      s->bind(1, canvas_id);
      s->bind(2, now);
      s->exec();
    }
    tx.commit();
    return static_cast<int64_t>(nodes.size());
  });
}

// Writes only the given nodes and leaves the others on the canvas alone, unlike
// update_canvas_nodes. An empty list returns 0 without touching the canvas's update time, though
// the canvas must still exist and be live.
Result<int64_t> SqliteCanvasRepository::patch_canvas_nodes(const std::string& canvas_id,
                                                           const JsonList& nodes) {
  QY_TRY(canvas, get_canvas_record(canvas_id, true));
  if (!canvas) return fail("canvas not found");
  if (nodes.empty()) return 0;
  return sqlite_try([&]() -> Result<int64_t> {
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    for (const Json& node : nodes) {
      std::optional<int64_t> fallback;
      // The lookup does not filter on deleted_at, so a soft-deleted node that returns is offered
      // its old drawing order. A node without a text id skips the lookup and is placed on top.
      if (auto id = record_text(node, "id")) {
        // The row the writer will update: the node's id here, or its canvas-scoped id when the
        // plain id belongs to another canvas.
        auto s = conn_.cached("SELECT z_index FROM canvas_nodes WHERE id = ?1 AND canvas_id = ?2");
        for (const std::string& candidate : {*id, canvas_scoped_node_id(*id, canvas_id)}) {
          s->bind(1, candidate);
          s->bind(2, canvas_id);
          bool found = s->executeStep();
          // The value has to be read before the reset, which discards the row, and the reset has
          // to come before the next candidate is bound, because SQLite refuses to bind values to a
          // statement that is still stepping.
          if (found) fallback = s->getColumn(0).isNull() ? 0 : s->getColumn(0).getInt64();
          s->reset();
          if (found) break;
        }
      }
      if (!fallback) {
        // A node the canvas has never held is drawn above every live one, as the board appends
        // it: list order is drawing order, so it must not sink under older nodes on the next load.
        auto s = conn_.cached(
            "SELECT COALESCE(MAX(z_index), -1) + 1 FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS "
            "NULL");
        s->bind(1, canvas_id);
        // Live nodes at 0, 1 and 5 give 6, and a canvas with no live nodes gives 0. The query runs
        // anew for each such node, after the earlier ones in the list were written, so it takes
        // those into account.
        fallback = s->executeStep() ? s->getColumn(0).getInt64() : 0;
        s->reset();
      }
      // The returned id is not needed here, since a patch drops no nodes and has nothing to
      // compare it with.
      QY_TRY(written, upsert_canvas_node_row(conn_, canvas_id, node, now, *fallback));
      (void)written;
    }
    {
      auto s = conn_.cached("UPDATE canvases SET updated_at = ?2 WHERE id = ?1 AND deleted_at IS NULL");
      s->bind(1, canvas_id);
      s->bind(2, now);
      s->exec();
    }
    tx.commit();
    return static_cast<int64_t>(nodes.size());
  });
}

}  // namespace quillory
