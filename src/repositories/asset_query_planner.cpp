#include "repositories/asset_query_planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "support/text.h"

namespace quillory {
namespace {

constexpr const char* kDefaultLibrary = "default";

}  // namespace

std::string sql_placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

std::string asset_list_library(const AssetListOptions& o) {
  return o.library_id.value_or(kDefaultLibrary);
}

std::string keyword_like_pattern(std::string_view keyword) {
  std::string out = "%";
  out.reserve(keyword.size() + 8);
  for (char c : keyword) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::optional<std::string> keyword_trigram_query(std::string_view keyword) {
  std::vector<size_t> starts;  // byte offset of every character, then the end
  for (size_t i = 0; i < keyword.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(keyword, i, cp);
    // The index's query text ends at a NUL, while LIKE reads its own way: leave it to LIKE.
    if (n == 0 || cp == 0) return std::nullopt;
    starts.push_back(i);
    i += n;
  }
  const size_t chars = starts.size();
  starts.push_back(keyword.size());
  if (chars < 3) return std::nullopt;
  // Pieces that do not overlap, and the last one; more would narrow little and cost a lookup each.
  constexpr size_t kMaxPieces = 12;
  std::vector<size_t> picks;
  for (size_t c = 0; c + 3 <= chars && picks.size() + 1 < kMaxPieces; c += 3) picks.push_back(c);
  if (picks.back() != chars - 3) picks.push_back(chars - 3);
  std::string out;
  for (size_t c : picks) {
    if (!out.empty()) out += " AND ";
    out += '"';
    for (char ch : keyword.substr(starts[c], starts[c + 3] - starts[c])) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

namespace {
// The index that walks the whole library in a sort's order (a descending order walks it back).
const char* asset_order_index(const std::optional<std::string>& sort) {
  std::string_view s = sort ? trim_unicode(*sort) : std::string_view();
  if (s == "file_name_asc" || s == "file_name_desc") return "idx_assets_library_deleted_name_order";
  if (s == "file_size_asc" || s == "file_size_desc") return "idx_assets_library_deleted_size_order";
  if (s == "created_at_asc") return "idx_assets_library_deleted_created_asc_order";
  if (s == "updated_at_asc" || s == "updated_at_desc") return "idx_assets_library_deleted_updated_order";
  if (s == "imported_at_asc") return "idx_assets_library_deleted_imported_order";
  return "idx_assets_library_deleted_order";
}
}  // namespace

namespace {
// Characters the index folds exactly as LIKE does: ASCII (letters lower-cased) and scripts
// without letter case (CJK ideographs, kana, hangul, CJK punctuation and the full-width signs).
bool folds_like_like(char32_t c) {
  if (c < 0x80) return c != 0;
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF01 && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) || (c >= 0x20000 && c <= 0x2FFFF);
}
}  // namespace

std::optional<std::pair<std::string, std::string>> short_keyword_terms_range(std::string_view keyword) {
  std::string folded;
  size_t chars = 0;
  for (size_t i = 0; i < keyword.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(keyword, i, cp);
    if (n == 0 || !folds_like_like(cp) || cp == 1) return std::nullopt;
    for (size_t b = 0; b < n; ++b) {
      char ch = keyword[i + b];
      folded += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    i += n;
    ++chars;
  }
  if (chars == 0 || chars > 2) return std::nullopt;
  // Every term is three valid characters, so none sorts at or past the prefix and F4 90.
  return std::make_pair(folded, folded + "\xF4\x90");
}

std::string terms_match_query(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char ch : term) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

AssetFilterSql build_asset_filter_sql(const AssetListOptions& o, AssetFilterForm form) {
  AssetFilterSql f;
  std::optional<std::string> search_match;
  std::vector<std::string> conds = {"deleted_at IS NULL", "COALESCE(mobrel_visible, 1) = 1",
                                    "library_id = ?"};
  f.values.emplace_back(asset_list_library(o));
  // Folder ids here are never empty, so the key (empty for no folder) tests the same rows.
  const char* folder = form.folder_key ? "COALESCE(folder_id, '')" : "folder_id";

  bool folder_set = false;
  if (o.folder_ids) {
    std::vector<std::string> ids;
    for (const auto& id : *o.folder_ids) {
      std::string_view t = trim_unicode(id);
      if (!t.empty()) ids.emplace_back(t);
    }
    if (!ids.empty()) {
      conds.push_back(fmt::format("{} IN ({})", folder, sql_placeholders(ids.size())));
      for (const auto& id : ids) f.values.emplace_back(id);
      f.folder_keys = std::move(ids);
      folder_set = true;
    }
  }
  if (!folder_set && o.folder_id) {
    std::string_view t = trim_unicode(*o.folder_id);
    if (t == "all") {
      conds.push_back(form.folder_key ? "COALESCE(folder_id, '') = ''"
                                      : "(folder_id IS NULL OR folder_id = '')");
      f.folder_keys = std::vector<std::string>{""};
    } else if (!t.empty()) {
      conds.push_back(fmt::format("{} = ?", folder));
      f.values.emplace_back(std::string(t));
      f.folder_keys = std::vector<std::string>{std::string(t)};
    }
  }
  if (o.file_type) {
    std::string_view t = trim_unicode(*o.file_type);
    if (!t.empty()) {
      conds.push_back("file_type = ?");
      f.values.emplace_back(std::string(t));
      f.file_type = std::string(t);
    }
  }
  const size_t counted_conditions = conds.size();
  if (o.rating) {
    conds.push_back("rating = ?");
    f.values.emplace_back(*o.rating);
  }
  if (o.quick_access) {
    conds.push_back("COALESCE(json_extract(metadata_json, '$.isQuickAccess'), 0) = ?");
    f.values.emplace_back(int64_t{*o.quick_access ? 1 : 0});
  }
  if (o.glimra_status) {
    std::string_view s = trim_unicode(*o.glimra_status);
    const std::string analyzed = std::string("(") + kAssetAnalyzedTest + ")";
    if (s == "analyzed") {
      conds.push_back(analyzed);
    } else if (s == "unprocessed") {
      conds.push_back("NOT " + analyzed + " AND json_type(metadata_json, '$.glimraAnalysisFailure') IS NULL");
    } else if (s == "retryable") {
      conds.push_back("NOT " + analyzed +
                      " AND json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT NULL AND "
                      "COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) < 3");
    } else if (s == "skipped") {
      conds.push_back(
          "NOT " + analyzed +
          " AND COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) >= 3");
    }
  }
  if (o.keyword) {
    std::string_view k = trim_unicode(*o.keyword);
    if (!k.empty()) {
      if (form.keyword_index) {
        search_match = keyword_trigram_query(k);
        if (!search_match && form.short_keyword_match && !form.short_keyword_match->empty())
          search_match = form.short_keyword_match;
      }
      conds.push_back(
          "(file_name LIKE ? ESCAPE '\\' OR note LIKE ? ESCAPE '\\' OR source_url LIKE ? ESCAPE '\\' OR "
          "metadata_json LIKE ? ESCAPE '\\')");
      std::string pattern = keyword_like_pattern(k);
      for (int i = 0; i < 4; ++i) f.values.emplace_back(pattern);
    }
  }
  const bool links = o.tags && !o.tags->empty() && form.tag_links;
  if (o.tags && !o.tags->empty() && (form.tag_probes || links)) {
    // The asset carries every one of the tags: the same rows as the list below. Rows drawn from
    // a tag's links carry that one.
    std::unordered_set<std::string> seen;
    if (links) seen.insert(*form.tag_links);
    for (const auto& t : *o.tags) {
      if (!seen.insert(t).second) continue;
      conds.push_back("EXISTS (SELECT 1 FROM asset_tags WHERE asset_tags.asset_id = assets.id AND asset_tags.tag_id = ?)");
      f.values.emplace_back(t);
    }
  } else if (o.tags && !o.tags->empty()) {
    conds.push_back("id IN (SELECT asset_id FROM asset_tags WHERE tag_id IN (" +
                    sql_placeholders(o.tags->size()) +
                    ") GROUP BY asset_id HAVING COUNT(DISTINCT tag_id) = ?)");
    for (const auto& t : *o.tags) f.values.emplace_back(t);
    std::unordered_set<std::string> distinct(o.tags->begin(), o.tags->end());
    f.values.emplace_back(static_cast<int64_t>(distinct.size()));
  }
  f.counted_keys_only = conds.size() == counted_conditions;

  if (links) {
    f.from =
        "(SELECT asset_id AS t FROM asset_tags INDEXED BY idx_asset_tags_tag_id WHERE tag_id = ?) AS g "
        "CROSS JOIN assets ON assets.id = g.t";
    f.values.insert(f.values.begin(), *form.tag_links);
  } else if (search_match) {
    f.from =
        "(SELECT rowid AS m FROM assets_fts WHERE assets_fts MATCH ? UNION SELECT row FROM "
        "asset_search_pending) "
        "AS k CROSS JOIN assets ON assets.rowid = k.m";
    f.values.insert(f.values.begin(), *search_match);
    f.search_match = std::move(search_match);
  } else if (form.table_scan && !f.folder_keys) {
    f.from = "assets NOT INDEXED";
  } else if (form.folder_key && f.folder_keys) {
    f.from = "assets INDEXED BY idx_assets_library_folder_key_created";
  } else if (form.folder_key && !o.quick_access) {
    f.from = std::string("assets INDEXED BY ") + asset_order_index(o.sort);
  }

  f.where = "WHERE ";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) f.where += " AND ";
    f.where += conds[i];
  }
  return f;
}

std::string asset_order_by_sql(const std::optional<std::string>& sort) {
  std::string_view s = sort ? trim_unicode(*sort) : std::string_view();
  if (s == "file_name_asc") return "file_name COLLATE NOCASE ASC, id ASC";
  if (s == "file_name_desc") return "file_name COLLATE NOCASE DESC, id DESC";
  if (s == "file_size_asc") return "file_size ASC, id ASC";
  if (s == "file_size_desc") return "file_size DESC, id DESC";
  if (s == "created_at_asc") return "created_at ASC, id ASC";
  if (s == "updated_at_asc") return "updated_at ASC, id ASC";
  if (s == "updated_at_desc") return "updated_at DESC, id DESC";
  if (s == "imported_at_asc") return "imported_at ASC, id ASC";
  return "created_at DESC, imported_at DESC, id DESC";
}

namespace {
// The sort keys of an order: the columns a page query carries past its sort and the same order
// over those carried columns.
struct OrderKeys {
  const char* columns;
  const char* outer_order;
};

OrderKeys asset_order_keys(const std::optional<std::string>& sort) {
  std::string_view s = sort ? trim_unicode(*sort) : std::string_view();
  if (s == "file_name_asc") return {"file_name, id", "p.file_name COLLATE NOCASE ASC, p.id ASC"};
  if (s == "file_name_desc") return {"file_name, id", "p.file_name COLLATE NOCASE DESC, p.id DESC"};
  if (s == "file_size_asc") return {"file_size, id", "p.file_size ASC, p.id ASC"};
  if (s == "file_size_desc") return {"file_size, id", "p.file_size DESC, p.id DESC"};
  if (s == "created_at_asc") return {"created_at, id", "p.created_at ASC, p.id ASC"};
  if (s == "updated_at_asc") return {"updated_at, id", "p.updated_at ASC, p.id ASC"};
  if (s == "updated_at_desc") return {"updated_at, id", "p.updated_at DESC, p.id DESC"};
  if (s == "imported_at_asc") return {"imported_at, id", "p.imported_at ASC, p.id ASC"};
  return {"created_at, imported_at, id", "p.created_at DESC, p.imported_at DESC, p.id DESC"};
}
}  // namespace

// ---- facts and plans ----

Result<KeywordCandidates> keyword_candidates(AssetQueryFacts& facts, const AssetListOptions& o) {
  KeywordCandidates out;
  if (!o.keyword) return out;
  std::string_view k = trim_unicode(*o.keyword);
  auto range = short_keyword_terms_range(k);
  if (!range) return out;
  QY_TRY(terms, facts.index_terms(*range, kMaxShortKeywordTerms + 1));
  if (static_cast<int64_t>(terms.size()) > kMaxShortKeywordTerms) return out;
  if (terms.empty()) {
    // Rows not yet indexed may still hold it; those few are tested by a walk.
    QY_TRY(queued, facts.rows_queued());
    out.none = !queued;
    return out;
  }
  out.short_match = terms_match_query(terms);
  return out;
}

AssetFilterForm indexed_asset_form(const std::optional<std::string>& short_match) {
  AssetFilterForm form;
  form.folder_key = true;
  form.keyword_index = true;
  form.short_keyword_match = short_match;
  return form;
}

AssetFilterForm walk_asset_form(bool table_scan) {
  AssetFilterForm form;
  form.folder_key = true;
  form.table_scan = table_scan;
  return form;
}

bool keepable_asset_filter(const AssetListOptions& o) {
  return !o.tags || o.tags->empty();
}

bool has_asset_keyword(const AssetListOptions& o) {
  return o.keyword && !trim_unicode(*o.keyword).empty();
}

Result<std::optional<AssetFilterSql>> all_rows_form(AssetQueryFacts& facts, const AssetListOptions& o) {
  QY_TRY(candidates, keyword_candidates(facts, o));
  if (candidates.none) return std::optional<AssetFilterSql>{};
  AssetFilterForm form = indexed_asset_form(candidates.short_match);
  QY_TRY(links, tag_links_help(facts, o, true));
  form.tag_links = links;
  AssetFilterSql f = build_asset_filter_sql(o, form);
  if (!has_asset_keyword(o) || links) return std::optional<AssetFilterSql>(std::move(f));
  // Candidates are read by row id, one look-up each; past about a quarter of the library a
  // read of the table in its own order is quicker (also when the read runs in parts: measured
  // side by side, a sixteenth was twice as slow).
  bool many = true;
  if (f.search_match) {
    QY_TRY(total, facts.library_total(asset_list_library(o)));
    QY_TRY(at_least,
           facts.at_least_candidates(*f.search_match, std::max<int64_t>(kManySearchCandidates, total / 4)));
    many = at_least;
  }
  // A memory mapping of the file is no help here: each command's connection would map it anew
  // and take a page fault for every page it reads, 2-3x the plain reads measured side by side.
  if (many) f = build_asset_filter_sql(o, walk_asset_form(true));
  return std::optional<AssetFilterSql>(std::move(f));
}

namespace {
// What a tag's list costs per asset it holds, in probes of one row's link: each entry is read
// from the tag's index, sorted by asset and then probed again by the walk.
constexpr double kTagListEntryProbes = 2;
}  // namespace

Result<bool> tag_probes_help(AssetQueryFacts& facts, const AssetListOptions& o) {
  if (!o.tags || o.tags->empty()) return false;
  const std::string library = asset_list_library(o);
  int64_t rarest = INT64_MAX;
  for (const auto& t : std::unordered_set<std::string>(o.tags->begin(), o.tags->end())) {
    QY_TRY(n, facts.tag_total(library, t));
    rarest = std::min(rarest, n);
  }
  if (rarest <= 0) return false;
  QY_TRY(total, facts.library_total(library));
  // The walk meets the tag about once in total / rarest rows.
  const double walk = static_cast<double>(asset_page_offset(o) + asset_page_limit(o)) *
                      static_cast<double>(std::max(total, rarest)) / static_cast<double>(rarest);
  return walk <= kTagListEntryProbes * static_cast<double>(rarest);
}

Result<std::optional<std::string>> tag_links_help(AssetQueryFacts& facts, const AssetListOptions& o,
                                                  bool whole) {
  if (!o.tags || o.tags->empty()) return std::optional<std::string>{};
  const std::string library = asset_list_library(o);
  std::optional<std::string> rarest;
  int64_t fewest = INT64_MAX;
  for (const auto& t : *o.tags) {
    QY_TRY(n, facts.tag_total(library, t));
    if (n < fewest) {
      fewest = n;
      rarest = t;
    }
  }
  // 0 is also what an unknown tag says: its links could be many.
  if (fewest <= 0) return std::optional<std::string>{};
  QY_TRY(total, facts.library_total(library));
  const int64_t end = whole ? std::max(total, fewest) : asset_page_offset(o) + asset_page_limit(o);
  if (!sort_kept_rows_whole(fewest, total, end, 0)) return std::optional<std::string>{};
  return rarest;
}

int64_t asset_page_limit(const AssetListOptions& o) {
  return o.limit ? std::clamp<int64_t>(*o.limit, 1, 1000) : 200;
}

int64_t asset_page_offset(const AssetListOptions& o) {
  return o.offset ? std::max<int64_t>(*o.offset, 0) : 0;
}

namespace {
// The order walked from its other end: every term's direction turned.
std::string reversed_order_by(std::string_view order) {
  std::string out;
  while (!order.empty()) {
    size_t comma = order.find(", ");
    std::string_view term = order.substr(0, comma);
    if (!out.empty()) out += ", ";
    if (term.ends_with(" DESC")) {
      out += term.substr(0, term.size() - 5);
      out += " ASC";
    } else {
      out += term.substr(0, term.size() - 4);
      out += " DESC";
    }
    order = comma == std::string_view::npos ? std::string_view() : order.substr(comma + 2);
  }
  return out;
}

// Folders past which a page of many folders keeps the one range list and its sort.
constexpr size_t kMaxMergedFolders = 64;

// The sort keys as the order compares them.
std::vector<std::string> order_key_terms(const std::optional<std::string>& sort) {
  std::vector<std::string> out;
  std::string_view cols = asset_order_keys(sort).columns;
  while (!cols.empty()) {
    size_t comma = cols.find(", ");
    std::string c(cols.substr(0, comma));
    out.push_back(c == "file_name" ? "file_name COLLATE NOCASE" : c);
    cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 2);
  }
  return out;
}

bool order_descends(const std::optional<std::string>& sort) {
  return asset_order_by_sql(sort).ends_with(" DESC");
}

// The rows at and after a mark in the order, as a range of the order's index: the first key
// alone bounds the range (SQLite seeks no row value that holds a collation), the row value of
// every key decides. ?1 the first key, then every key.
std::string order_mark_seek_sql(const std::optional<std::string>& sort) {
  const std::vector<std::string> terms = order_key_terms(sort);
  std::string cols;
  for (const auto& t : terms) cols += (cols.empty() ? "" : ", ") + t;
  const char* op = order_descends(sort) ? "<=" : ">=";
  return fmt::format("{} {} ? AND ({}) {} ({})", terms.front(), op, cols, op, sql_placeholders(terms.size()));
}
}  // namespace

std::string asset_order_marks_key(const AssetListOptions& o) {
  AssetListOptions rest = o;
  rest.sort.reset();
  rest.limit.reset();
  rest.offset.reset();
  return asset_filter_key(build_asset_filter_sql(rest)) + "\norder " + asset_order_by_sql(o.sort);
}

AssetQuerySql order_mark_nulls_sql(const AssetListOptions& o, const OrderMark& mark) {
  const std::vector<std::string> terms = order_key_terms(o.sort);
  AssetQuerySql out;
  out.sql = "SELECT 1 WHERE ";
  for (size_t j = 0; j < terms.size() && j <= mark.keys.size(); ++j) {
    if (j) out.sql += " OR ";
    out.sql += "EXISTS (SELECT 1 FROM assets WHERE library_id = ? AND deleted_at IS NULL";
    out.values.emplace_back(asset_list_library(o));
    for (size_t k = 0; k < j; ++k) {
      out.sql += fmt::format(" AND {} = ?", terms[k]);
      out.values.push_back(mark.keys[k]);
    }
    std::string column = terms[j].substr(0, terms[j].find(' '));
    out.sql += fmt::format(" AND {} IS NULL)", column);
  }
  return out;
}

Result<std::optional<AssetPageSql>> plan_asset_page(AssetQueryFacts& facts, const AssetListOptions& o,
                                                    bool query_aids) {
  AssetPageSql out;
  AssetFilterSql f;
  if (query_aids) {
    // The page is chosen on the sort keys alone (skipped rows are stepped over in the index and
    // a sort holds keys, not records); only the rows of the page then read their record.
    QY_TRY(candidates, keyword_candidates(facts, o));
    if (candidates.none) return std::optional<AssetPageSql>{};
    QY_TRY(links, tag_links_help(facts, o));
    bool probes = false;
    if (!links) {
      QY_TRY(p, tag_probes_help(facts, o));
      probes = p;
    }
    AssetFilterForm form = indexed_asset_form(candidates.short_match);
    form.tag_probes = probes;
    form.tag_links = links;
    f = build_asset_filter_sql(o, form);
    if (f.search_match && !links) {
      // A keyword found in many rows fills a page soonest by walking the order and testing each
      // row; a rarer one is quickest from its few candidates.
      QY_TRY(many, facts.at_least_candidates(*f.search_match, kManySearchCandidates));
      if (many) {
        form = walk_asset_form(false);
        form.tag_probes = probes;
        f = build_asset_filter_sql(o, form);
      }
    }
    OrderKeys keys = asset_order_keys(o.sort);
    int64_t limit = asset_page_limit(o);
    int64_t offset = asset_page_offset(o);
    std::string order = asset_order_by_sql(o.sort);
    if (f.counted_keys_only && offset > 0) {
      // Past the middle the page lies nearer the order's other end: walked from there, with the
      // kept count telling how far.
      const AssetCountPlan counted = plan_asset_count(o, true);
      std::optional<int64_t> total;
      if (counted.statement) {
        QY_TRY(n, facts.kept_count(*counted.statement));
        total = n;
      }
      if (total && offset < *total && offset > *total - offset - limit) {
        const int64_t end = std::min(*total, offset + limit);
        limit = end - offset;
        offset = *total - end;
        order = reversed_order_by(order);
      }
    }
    std::set<std::string> folders;
    if (f.folder_keys) folders.insert(f.folder_keys->begin(), f.folder_keys->end());
    const bool merged = folders.size() > 1 && folders.size() <= kMaxMergedFolders &&
                        f.from == "assets INDEXED BY idx_assets_library_folder_key_created" &&
                        asset_order_index(o.sort) == std::string_view("idx_assets_library_deleted_order");
    const int64_t asked_offset = asset_page_offset(o);
    if (f.counted_keys_only && !merged) {
      out.marks_key = asset_order_marks_key(o);
      out.key_columns = static_cast<int>(order_key_terms(o.sort).size());
      out.first_position = asked_offset;
      // A page kept before marks where the walk may start: taken when the rows between it and
      // the page are fewer than those of the walk from either end.
      const bool turned = order != asset_order_by_sql(o.sort);
      const int64_t walk = turned ? offset : asked_offset;
      if (walk > 0) {
        QY_TRY(mark, facts.order_mark(o, *out.marks_key, asked_offset));
        if (mark && mark->position <= asked_offset && asked_offset - mark->position < walk &&
            mark->keys.size() == static_cast<size_t>(out.key_columns)) {
          f.where += " AND " + order_mark_seek_sql(o.sort);
          f.values.push_back(mark->keys.front());
          f.values.insert(f.values.end(), mark->keys.begin(), mark->keys.end());
          order = asset_order_by_sql(o.sort);
          limit = asset_page_limit(o);
          offset = asked_offset - mark->position;
        }
      }
    }
    std::string carried;
    for (std::string_view cols = keys.columns; !cols.empty();) {
      size_t comma = cols.find(", ");
      carried += fmt::format(", p.{}", cols.substr(0, comma));
      cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 2);
    }
    if (merged) {
      // One ordered range of the folder index per folder, merged: the walk stops at the page's
      // end instead of sorting every row of the folders first.
      std::string arms;
      std::vector<SqlValue> values;
      for (const auto& folder : folders) {
        AssetListOptions one = o;
        one.folder_id.reset();
        one.folder_ids = std::vector<std::string>{folder};
        AssetFilterSql arm = build_asset_filter_sql(one, form);
        if (!arms.empty()) arms += " UNION ALL ";
        arms += fmt::format("SELECT assets.rowid AS r, {} FROM {} {}", keys.columns, arm.from, arm.where);
        values.insert(values.end(), arm.values.begin(), arm.values.end());
      }
      f.values = std::move(values);
      out.sql = fmt::format(
          "SELECT a.metadata_json{} FROM ({} ORDER BY {} LIMIT ? OFFSET ?) AS p CROSS JOIN assets AS a "
          "ON a.rowid = p.r ORDER BY {}",
          carried, arms, order, keys.outer_order);
    } else {
      out.sql = fmt::format(
          "SELECT a.metadata_json{} FROM (SELECT assets.rowid AS r, {} FROM {} {} ORDER BY {} LIMIT ? OFFSET ?) "
          "AS p CROSS JOIN assets AS a ON a.rowid = p.r ORDER BY {}",
          carried, keys.columns, f.from, f.where, order, keys.outer_order);
    }
    out.values = std::move(f.values);
    out.values.emplace_back(limit);
    out.values.emplace_back(offset);
    return std::optional<AssetPageSql>(std::move(out));
  } else {
    f = build_asset_filter_sql(o);
    out.sql = "SELECT metadata_json FROM assets " + f.where + " ORDER BY " + asset_order_by_sql(o.sort) +
              " LIMIT ? OFFSET ?";
  }
  out.values = std::move(f.values);
  out.values.emplace_back(asset_page_limit(o));
  out.values.emplace_back(asset_page_offset(o));
  return std::optional<AssetPageSql>(std::move(out));
}

AssetCountPlan plan_asset_count(const AssetListOptions& options, bool query_aids) {
  AssetListOptions o = options;
  o.sort.reset();  // the order plays no part in a count
  AssetCountPlan plan;
  if (!query_aids) {
    AssetFilterSql f = build_asset_filter_sql(o);
    plan.statement = AssetQuerySql{"SELECT COUNT(*) FROM assets " + f.where, std::move(f.values)};
    return plan;
  }
  if (o.tags && !o.tags->empty()) {
    const std::unordered_set<std::string> distinct(o.tags->begin(), o.tags->end());
    AssetListOptions rest = o;
    rest.tags.reset();
    AssetFilterSql rest_keys = build_asset_filter_sql(rest, indexed_asset_form(std::nullopt));
    if (distinct.size() == 1 && rest_keys.counted_keys_only && !rest_keys.folder_keys && !rest_keys.file_type) {
      // One tag and nothing else: the kept tag counts count the same live, visible assets.
      plan.statement = AssetQuerySql{"SELECT COALESCE(SUM(count), 0) FROM tag_counts WHERE library_id = ? AND tag_id = ?",
                                     {rest_keys.values.front(), *distinct.begin()}};
      return plan;
    }
  }
  AssetFilterSql keys = build_asset_filter_sql(o, indexed_asset_form(std::nullopt));
  if (keys.counted_keys_only) {
    // Library, folder and type only: the kept counts answer without reading the assets.
    AssetQuerySql counted{"SELECT COALESCE(SUM(count), 0) FROM asset_counts WHERE library_id = ?",
                          {keys.values.front()}};
    if (keys.folder_keys) {
      counted.sql += " AND folder_key IN (" + sql_placeholders(keys.folder_keys->size()) + ")";
      for (const auto& k : *keys.folder_keys) counted.values.emplace_back(k);
    }
    if (keys.file_type) {
      counted.sql += " AND file_type_key = ?";
      counted.values.emplace_back(*keys.file_type);
    }
    plan.statement = std::move(counted);
    return plan;
  }
  // The kept set of the filter's rows: after its first use only the rows changed since are tested.
  plan.kept_rows = keepable_asset_filter(o);
  return plan;
}

AssetQuerySql count_rows_sql(const AssetFilterSql& f) {
  return {"SELECT COUNT(*) FROM " + f.from + " " + f.where, f.values};
}

AssetQuerySql rows_sql(const AssetFilterSql& f) {
  return {"SELECT assets.rowid FROM " + f.from + " " + f.where, f.values};
}

bool reads_whole_table(const AssetFilterSql& f) {
  return f.from == "assets NOT INDEXED";
}

bool kept_page_helps(const AssetListOptions& o) {
  if (has_asset_keyword(o)) return true;
  const bool folders =
      (o.folder_ids && std::any_of(o.folder_ids->begin(), o.folder_ids->end(),
                                   [](const std::string& id) { return !trim_unicode(id).empty(); })) ||
      (o.folder_id && !trim_unicode(*o.folder_id).empty());
  return folders && asset_order_index(o.sort) != std::string_view("idx_assets_library_deleted_order");
}

std::string asset_filter_key(const AssetFilterSql& plain) {
  std::string key = plain.where;
  for (const auto& v : plain.values) {
    if (const auto* t = std::get_if<std::string>(&v)) {
      key += fmt::format("\ns{}:", t->size());
      key += *t;
    } else {
      key += fmt::format("\ni{}", std::get<int64_t>(v));
    }
  }
  return key;
}

namespace {
// What a row of a set costs to sort whole (a look-up by rowid and its place in the sort), in
// steps along an order's index (keys only).
constexpr double kSortedRowSteps = 32;
}  // namespace

bool sort_kept_rows_whole(int64_t kept, int64_t total, int64_t limit, int64_t offset) {
  // Index steps to the page's end against the look-ups of a whole sort.
  const double steps = static_cast<double>(std::min(offset + limit, kept)) *
                       static_cast<double>(std::max(total, kept)) / static_cast<double>(kept);
  return steps > kSortedRowSteps * static_cast<double>(kept);
}

std::string kept_rows_sorted_page_sql(const std::optional<std::string>& sort) {
  OrderKeys keys = asset_order_keys(sort);
  std::string carried;
  std::string_view cols = keys.columns;
  while (!cols.empty()) {
    size_t comma = cols.find(',');
    std::string_view c = cols.substr(0, comma);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    carried += fmt::format(", assets.{0} AS {0}", c);
    cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 1);
  }
  return fmt::format(
      "SELECT a.metadata_json FROM (SELECT * FROM (SELECT assets.rowid AS r{} FROM json_each(?1) AS j "
      "CROSS JOIN assets ON assets.rowid = j.value) ORDER BY {} LIMIT ?2 OFFSET ?3) AS p "
      "CROSS JOIN assets AS a ON a.rowid = p.r ORDER BY {}",
      carried, asset_order_by_sql(sort), keys.outer_order);
}

std::string kept_rows_walk_sql(const std::optional<std::string>& sort) {
  return fmt::format(
      "SELECT assets.rowid FROM assets INDEXED BY {} WHERE library_id = ?1 AND deleted_at IS NULL ORDER BY "
      "{}",
      asset_order_index(sort), asset_order_by_sql(sort));
}

namespace {
// Terms of a short keyword up to which its candidates are counted before a scan.
constexpr size_t kFewShortKeywordTerms = 16;
}  // namespace

Result<bool> keyword_seed_helps(AssetQueryFacts& facts, const AssetListOptions& o) {
  // A keyword the index narrows to a few thousand candidates is quicker from them. For one of
  // one or two characters that is asked only when it has few terms (each a look-up).
  QY_TRY(candidates, keyword_candidates(facts, o));
  if (candidates.none) return false;
  const AssetFilterSql f = build_asset_filter_sql(o, indexed_asset_form(candidates.short_match));
  size_t terms = 0;
  if (candidates.short_match) {
    terms = 1;
    for (size_t at = 0; (at = candidates.short_match->find(" OR ", at)) != std::string::npos; at += 4)
      ++terms;
  }
  const bool trigrams = keyword_trigram_query(trim_unicode(*o.keyword)).has_value();
  if (f.search_match && (trigrams || terms <= kFewShortKeywordTerms)) {
    QY_TRY(many, facts.at_least_candidates(*f.search_match, kManySearchCandidates));
    if (!many) return false;
  }
  return true;
}

std::string search_key_choice_sql(const AssetFilterSql& plain) {
  return "WITH assets (k, library_id, folder_id, file_type, deleted_at, mobrel_visible) AS (SELECT key, "
         "json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), "
         "CASE json_extract(value, '$[3]') WHEN 1 THEN NULL ELSE 1 END, json_extract(value, '$[4]') "
         "FROM json_each(?1)) SELECT k FROM assets " +
         plain.where;
}

std::string row_matches_sql(const AssetFilterSql& plain) {
  return "SELECT 1 FROM assets WHERE assets.rowid = ?1 AND " + plain.where.substr(6);
}

}  // namespace quillory
