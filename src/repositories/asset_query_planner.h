#pragma once
// The SQL of the library's list and count queries, planned from a filter: which conditions, in
// which form, led by which index, and whether a kept row set or the kept counts answer. Pure: the
// few facts a plan needs from the library (index terms, candidate counts, the library's size)
// come through AssetQueryFacts, which the SQLite repository answers from the file and tests
// from a table. Every value from outside is a bound value; only fixed texts of this unit (and
// index names from its own list) become SQL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "repositories/asset_repository.h"
#include "support/result.h"

namespace quillory {

using SqlValue = std::variant<std::string, int64_t>;

// The analysed test of the image analysis, shared with the counts.
inline constexpr const char* kAssetAnalyzedTest =
    "COALESCE(json_array_length(json_extract(metadata_json, '$.glimraProfile.aiTags')), 0) > 0 OR "
    "COALESCE(json_extract(metadata_json, '$.glimraProfile.analysisVersion'), 0) >= 2";

// A WHERE clause ("WHERE ...", never empty) and its values in placeholder order.
struct AssetFilterSql {
  std::string from = "assets";  // the rows the clause reads; its placeholders come first
  std::string where;
  std::vector<SqlValue> values;
  // Whether the clause holds nothing but the library, folder and type conditions, which the
  // trigger-kept asset_counts table answers; then the folder keys ("" = in no folder; nullopt =
  // no folder condition) and the type of those conditions.
  bool counted_keys_only = true;
  std::optional<std::vector<std::string>> folder_keys;
  std::optional<std::string> file_type;
  // The trigram query when the rows are drawn from the search index.
  std::optional<std::string> search_match;
};

// How the clause is written; every form selects exactly the same rows. The plain form is the
// reference; the indexed form needs the query aids of upgrade_asset_query_schema: folder tests on
// the folder key the folder index holds, the walk led by the index that serves the shape (the
// planner has no statistics to choose it), and the rows of a keyword drawn from the trigram index
// before the exact LIKE test.
struct AssetFilterForm {
  bool folder_key = false;
  bool keyword_index = false;
  // The MATCH query of a keyword of one or two characters (short_keyword_terms_range), when the
  // caller looked its terms up; without it such a keyword is tested on every row.
  std::optional<std::string> short_keyword_match;
  // Every row read in table order, for a count that tests most rows anyway.
  bool table_scan = false;
  // Each tag tested on the row by one look-up of its link, for a walk along the order that meets
  // a common tag soon; otherwise the whole list of the tags' assets is built first.
  bool tag_probes = false;
  // The rows drawn from the links of this tag (the rarest of the filter's), every tag then tested
  // by a probe: for a tag so rare that its few rows sorted whole beat any walk of the order.
  std::optional<std::string> tag_links;
};

AssetFilterSql build_asset_filter_sql(const AssetListOptions& options, AssetFilterForm form = {});
// The MATCH query for the trigram index that every row holding `keyword` in one of its searched
// columns satisfies (letters folded as the index folds them): a few of the keyword's three-character
// pieces, joined by AND. nullopt when the keyword is shorter than three characters.
std::optional<std::string> keyword_trigram_query(std::string_view keyword);
// The bounds of the index terms that begin with a keyword of one or two characters, folded as
// the index folds them: [first, second). nullopt for longer keywords and for keywords holding a
// character whose folding is not plain ASCII lower-casing or none at all (where the index's own
// folding could hide a match).
std::optional<std::pair<std::string, std::string>> short_keyword_terms_range(std::string_view keyword);
// The MATCH query naming the rows of any of the terms: "t1" OR "t2" ...
std::string terms_match_query(const std::vector<std::string>& terms);
// The ORDER BY terms for a sort name (trimmed); unknown names give the default order.
std::string asset_order_by_sql(const std::optional<std::string>& sort);
// The LIKE pattern of a keyword: every "\", "%" and "_" escaped with "\", wrapped in "%".
std::string keyword_like_pattern(std::string_view keyword);
// "?,?,?" for n values.
std::string sql_placeholders(size_t n);

// The library of a list or count: the option as given, "default" when absent.
std::string asset_list_library(const AssetListOptions& options);

// ---- facts and plans ----

// More terms than this for a short keyword: it is found in most rows, and a walk finds it sooner.
inline constexpr int64_t kMaxShortKeywordTerms = 256;
// Candidates past which a page of a keyword search walks the order instead.
inline constexpr int64_t kManySearchCandidates = 4000;

// A statement and its values, in placeholder order.
struct AssetQuerySql {
  std::string sql;
  std::vector<SqlValue> values;
};

// A page's statement. With `marks_key` its rows carry their sort keys after the record (columns
// 1..key_columns) and the first row is at `first_position` of the order: the page's ends are
// kept as order marks under that key.
struct AssetPageSql {
  std::string sql;
  std::vector<SqlValue> values;
  std::optional<std::string> marks_key;
  int key_columns = 0;
  int64_t first_position = 0;
};

// A kept order position: the sort keys of the row at `position` of a filter's order.
struct OrderMark {
  int64_t position = 0;
  std::vector<SqlValue> keys;
};

// What a plan needs to know of the library file.
class AssetQueryFacts {
 public:
  virtual ~AssetQueryFacts() = default;
  // The index terms in [range.first, range.second), at most `limit` of them.
  virtual Result<std::vector<std::string>> index_terms(const std::pair<std::string, std::string>& range,
                                                       int64_t limit) = 0;
  // Whether rows wait to be indexed.
  virtual Result<bool> rows_queued() = 0;
  // Whether the index and the queue name at least `limit` rows for the MATCH query.
  virtual Result<bool> at_least_candidates(const std::string& match, int64_t limit) = 0;
  // Live, visible assets of the library (the kept counts).
  virtual Result<int64_t> library_total(const std::string& library) = 0;
  // Live, visible assets of the library that carry the tag (the kept tag counts); 0 when not
  // known, which keeps the list of the tag's assets.
  virtual Result<int64_t> tag_total(const std::string& /*library*/, const std::string& /*tag*/) { return int64_t{0}; }
  // The answer of a statement over the kept counts (plan_asset_count's); nullopt when not known,
  // which keeps a page's walk in its own direction.
  virtual Result<std::optional<int64_t>> kept_count(const AssetQuerySql& /*counted*/) {
    return std::optional<int64_t>{};
  }
  // The kept mark nearest before or at `offset` of the order named `marks_key`, when the log
  // has not moved since it was kept and order_mark_nulls_sql finds no row it could miss.
  virtual Result<std::optional<OrderMark>> order_mark(const AssetListOptions& /*options*/,
                                                      const std::string& /*marks_key*/, int64_t /*offset*/) {
    return std::optional<OrderMark>{};
  }
};

// The identity of a filter's order for its marks: its plain clause and values, and the order.
std::string asset_order_marks_key(const AssetListOptions& options);
// Whether a row may lie past a mark of the order and still fail the seek's comparison of the sort
// keys (a NULL where the comparison is not yet decided): one EXISTS per key, "SELECT 1" when so.
AssetQuerySql order_mark_nulls_sql(const AssetListOptions& options, const OrderMark& mark);

// Whether a page of a tag filter walks the order testing each row's links (tag_probes): when the
// rarest of its tags is common enough that the walk to the page's end is shorter than its list.
Result<bool> tag_probes_help(AssetQueryFacts& facts, const AssetListOptions& options);
// The tag whose links a page of a tag filter is drawn from: the rarest, when its kept count says
// its rows sorted whole cost less than the walk to the page's end (sort_kept_rows_whole). With
// `whole` the walk is the whole order (a count). nullopt: no tag, or none so rare.
Result<std::optional<std::string>> tag_links_help(AssetQueryFacts& facts, const AssetListOptions& options,
                                                  bool whole = false);

// How the index narrows a keyword search: no keyword or no help (`short_match` empty), no row
// can hold it (`none`), or the MATCH query of a short keyword's candidates.
struct KeywordCandidates {
  bool none = false;
  std::optional<std::string> short_match;
};
Result<KeywordCandidates> keyword_candidates(AssetQueryFacts& facts, const AssetListOptions& options);

// The forms of the indexed plans: the keyword drawn from the index, or tested on every row
// along the order's index (or reading the whole table).
AssetFilterForm indexed_asset_form(const std::optional<std::string>& short_match);
AssetFilterForm walk_asset_form(bool table_scan);

// The quickest form that selects every row of a filter (sort, limit and offset play no part);
// nullopt when the index shows that no row can match.
Result<std::optional<AssetFilterSql>> all_rows_form(AssetQueryFacts& facts, const AssetListOptions& options);

// The page of a list (limit clamped to 1..1000, 200 by default; offset at least 0), selecting
// the records (metadata_json) in the sort's order. With the aids the page is chosen on the sort
// keys alone and only its rows read their record; a page past the middle of a filter the kept
// counts count is walked to from the order's far end, and a few folders' pages in the default
// order merge each folder's range of the folder index. nullopt: the index shows no row can
// match. The facts and the page are to be read in one snapshot.
Result<std::optional<AssetPageSql>> plan_asset_page(AssetQueryFacts& facts, const AssetListOptions& options,
                                                    bool query_aids);
int64_t asset_page_limit(const AssetListOptions& options);
int64_t asset_page_offset(const AssetListOptions& options);

// How a count is answered: by a statement (the plain one, the kept counts when the filter names
// only library, folder and type, or the kept tag counts for one tag alone), or by the filter's
// kept row set, then all_rows_form.
struct AssetCountPlan {
  std::optional<AssetQuerySql> statement;
  bool kept_rows = false;
};
AssetCountPlan plan_asset_count(const AssetListOptions& options, bool query_aids);
// "SELECT COUNT(*)" over a form of all_rows_form.
AssetQuerySql count_rows_sql(const AssetFilterSql& form);
// "SELECT assets.rowid" over a form, and whether it reads the whole table (then it runs in parts).
AssetQuerySql rows_sql(const AssetFilterSql& form);
bool reads_whole_table(const AssetFilterSql& form);

// Whether the rows of a filter can be kept: the tag links are not in the change log.
bool keepable_asset_filter(const AssetListOptions& options);
bool has_asset_keyword(const AssetListOptions& options);
// Whether a page is quicker from the kept set than from the indexes: a keyword's rows (its count
// is asked beside the page and shares the set), and folder views in an order the folder index
// does not hold. Other filters walk an index that holds both their keys and their order.
bool kept_page_helps(const AssetListOptions& options);
// The filter's identity: its plain clause and values.
std::string asset_filter_key(const AssetFilterSql& plain);

// A page of a kept set of `kept` rows in a library of `total`: sorted whole when it is small
// next to the walk, else the order's index walked (keys only) until the page is complete.
bool sort_kept_rows_whole(int64_t kept, int64_t total, int64_t limit, int64_t offset);
// The whole sort: ?1 the rowids as a JSON array, ?2 limit, ?3 offset.
std::string kept_rows_sorted_page_sql(const std::optional<std::string>& sort);
// The walk: ?1 the library; the caller skips the rows not in the set.
std::string kept_rows_walk_sql(const std::optional<std::string>& sort);

// Whether a keyword's rows are worth taking from the search text: not when the index narrows
// them to a few thousand candidates (quicker from those) or shows that no row holds it.
Result<bool> keyword_seed_helps(AssetQueryFacts& facts, const AssetListOptions& options);
// The filter's clause run over a JSON list of the search text's keys ([library, folder, type,
// live, visible] per key) in place of the table: ?1 the list, then the clause's values.
std::string search_key_choice_sql(const AssetFilterSql& plain);
// Whether the row ?1 passes the plain filter (its values from ?2 on).
std::string row_matches_sql(const AssetFilterSql& plain);

}  // namespace quillory
