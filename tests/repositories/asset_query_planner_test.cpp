// The list and count planner without a database: filters in, SQL and values out, with the
// library's facts answered from a table.
#include "repositories/asset_query_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillory::testing {
namespace {

// The s: or i: prefix keeps the type in the comparison, so the number 4 ("i:4") never equals the
// text "4" ("s:4"). A value that holds neither makes std::get throw, which fails the test instead
// of comparing something made up.
std::string text_of(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return "s:" + *s;
  return "i:" + std::to_string(std::get<int64_t>(v));
}

std::vector<std::string> texts_of(const std::vector<SqlValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(text_of(v));
  return out;
}

// Counts each question mark in the text, quoted or not, so a value such as a?b pasted into the SQL
// would also upset the comparison with the number of bound values. A numbered placeholder counts
// once per use, so the equality only holds for statements whose placeholders are not numbered.
size_t placeholders_in(const std::string& sql) {
  return static_cast<size_t>(std::count(sql.begin(), sql.end(), '?'));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Answers from fields; records every question.
struct TableFacts final : AssetQueryFacts {
  // The range asked for is ignored, so a case has to list terms that fit its own keyword.
  std::vector<std::string> terms;  // the index terms of any range
  bool queued = false;
  int64_t candidates = 0;  // rows the index and queue name for any MATCH query
  int64_t total = 0;
  // Questions in the order they came. Comparing the whole list proves which facts a plan needed
  // and also that it asked for nothing more.
  std::vector<std::string> asked;

  Result<std::vector<std::string>> index_terms(const std::pair<std::string, std::string>& range,
                                               int64_t limit) override {
    asked.push_back("terms " + range.first + " " + std::to_string(limit));
    // The answer is cut at the limit, as a limited query would cut it: 300 terms asked for with a
    // limit of 257 come back as 257, which is how the planner can tell that there are too many.
    std::vector<std::string> out = terms;
    if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    return out;
  }
  Result<bool> rows_queued() override {
    asked.push_back("queued");
    return queued;
  }
  Result<bool> at_least_candidates(const std::string& match, int64_t limit) override {
    asked.push_back("at least " + std::to_string(limit) + " of " + match);
    // Reaching the limit counts as at least: 4000 candidates against a limit of 4000 say true,
    // 3999 say false. The boundary cases below rest on this.
    return candidates >= limit;
  }
  Result<int64_t> library_total(const std::string& library) override {
    asked.push_back("total " + library);
    return total;
  }
  std::optional<OrderMark> mark;  // the kept order mark, if any
  // The options are not looked at, so a mark set by a test is offered for any page. Whether it
  // fits the order and the offset is left for the planner to decide.
  Result<std::optional<OrderMark>> order_mark(const AssetListOptions&, const std::string& key, int64_t offset) override {
    asked.push_back("mark " + std::to_string(offset) + " of " + key);
    return mark;
  }
  std::optional<int64_t> counted;  // what the kept counts answer, if known
  Result<std::optional<int64_t>> kept_count(const AssetQuerySql& q) override {
    asked.push_back("kept count " + q.sql);
    return counted;
  }
  std::map<std::string, int64_t> tag_counts;  // absent: not known
  // Unlike the other answers this one is not recorded in asked, so a test that compares asked says
  // nothing about tag look-ups. A tag missing from the map is answered with 0.
  Result<int64_t> tag_total(const std::string&, const std::string& tag) override {
    auto it = tag_counts.find(tag);
    return it == tag_counts.end() ? int64_t{0} : it->second;
  }
};

// The start shared by the plain clauses. Its one placeholder is the library, which is why the
// library id leads the expected values, as "default" when the options name none.
const std::string kBase = "WHERE deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1 AND library_id = ?";

// Compares complete clauses, not fragments, so an added space or a changed order of conditions
// fails here. The order of the values matters as much, since the placeholders are bound by
// position.
TEST(AssetQueryPlanner, PlainClauseOfEachFilter) {
  struct Case {
    const char* name;
    AssetListOptions options;
    std::string where_tail;  // after the library condition
    std::vector<std::string> values;
    // True in the cases that filter by library, folder and file type alone; a rating, a keyword, a
    // tag or an analysis status turns it false.
    bool counted_keys_only;
  };
  AssetListOptions folders;
  // The blank entry is dropped and the others trimmed, leaving two placeholders for three entries.
  // folder_id is set as well to show that the list takes precedence over it.
  folders.folder_ids = std::vector<std::string>{" f1 ", "", "f2"};
  folders.folder_id = "ignored";
  AssetListOptions no_folder;
  no_folder.folder_id = " all ";
  AssetListOptions typed;
  typed.library_id = "lib";
  typed.folder_id = "f";
  typed.file_type = " image ";
  AssetListOptions rated;
  rated.rating = 4;
  // False is a condition of its own, bound as 0, and differs from leaving the option unset, which
  // adds nothing to the clause.
  rated.quick_access = false;
  AssetListOptions keyword;
  // Trimmed first, then % and _ get a backslash so that LIKE takes them literally, then the text
  // is wrapped in %: 50%_off is bound as %50\%\_off%, once for each of the four columns.
  keyword.keyword = " 50%_off ";
  AssetListOptions tagged;
  // The repeated tag still gets a placeholder in the IN list, but the number to reach is 2, the
  // distinct tags. With 3 there no asset could match, because COUNT(DISTINCT tag_id) cannot exceed
  // 2 here.
  tagged.tags = std::vector<std::string>{"t1", "t2", "t1"};
  AssetListOptions analysed;
  analysed.glimra_status = "skipped";
  // Texts of nothing but blanks must act like unset options; otherwise an empty search box would
  // filter for an empty text.
  AssetListOptions blank;
  blank.folder_id = "  ";
  blank.file_type = "";
  blank.keyword = " ";
  const Case cases[] = {
      {"nothing", {}, "", {"s:default"}, true},
      {"blank texts are no condition", blank, "", {"s:default"}, true},
      {"folder ids win and are trimmed",
       folders,
       " AND folder_id IN (?,?)",
       {"s:default", "s:f1", "s:f2"},
       true},
      {"all is in no folder", no_folder, " AND (folder_id IS NULL OR folder_id = '')", {"s:default"}, true},
      {"library, folder, type",
       typed,
       " AND folder_id = ? AND file_type = ?",
       {"s:lib", "s:f", "s:image"},
       true},
      {"rating and quick access",
       rated,
       " AND rating = ? AND COALESCE(json_extract(metadata_json, '$.isQuickAccess'), 0) = ?",
       {"s:default", "i:4", "i:0"},
       false},
      {"keyword escaped, four columns",
       keyword,
       " AND (file_name LIKE ? ESCAPE '\\' OR note LIKE ? ESCAPE '\\' OR source_url LIKE ? ESCAPE '\\' OR "
       "metadata_json LIKE ? ESCAPE '\\')",
       {"s:default", "s:%50\\%\\_off%", "s:%50\\%\\_off%", "s:%50\\%\\_off%", "s:%50\\%\\_off%"},
       false},
      {"every tag, counted distinct",
       tagged,
       " AND id IN (SELECT asset_id FROM asset_tags WHERE tag_id IN (?,?,?) GROUP BY asset_id HAVING "
       "COUNT(DISTINCT tag_id) = ?)",
       {"s:default", "s:t1", "s:t2", "s:t1", "i:2"},
       false},
      {"skipped analysis",
       analysed,
       " AND NOT (" + std::string(kAssetAnalyzedTest) +
           ") AND COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) >= 3",
       {"s:default"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetFilterSql f = build_asset_filter_sql(c.options);
    EXPECT_EQ(f.from, "assets");
    EXPECT_EQ(f.where, kBase + c.where_tail);
    EXPECT_EQ(texts_of(f.values), c.values);
    EXPECT_EQ(f.counted_keys_only, c.counted_keys_only);
    EXPECT_EQ(placeholders_in(f.where), f.values.size());
  }
}

// SQLite refuses a statement whose INDEXED BY index cannot serve it, so the index name and the
// folder condition have to change together. That is why the cases pin both.
TEST(AssetQueryPlanner, IndexedFormChoosesTheLeadingIndex) {
  struct Case {
    const char* name;
    AssetListOptions options;
    AssetFilterForm form;
    std::string from;
    std::string folder_condition;  // "" = none expected
  };
  AssetListOptions in_folder;
  in_folder.folder_id = "f";
  in_folder.sort = "file_name_asc";
  AssetListOptions by_name;
  // The blanks around the name are trimmed before it is looked up, so this still leads to the name
  // index.
  by_name.sort = " file_name_desc ";
  AssetListOptions by_size;
  by_size.sort = "file_size_asc";
  AssetListOptions quick;
  // Here the order by name does not bring in the name index: with quick access set, the expected
  // FROM has no index hint at all.
  quick.quick_access = true;
  quick.sort = "file_name_asc";
  AssetListOptions unknown_sort;
  // A sort name the planner does not know falls back to the default order; it is neither an error
  // nor copied into the SQL.
  unknown_sort.sort = "nonsense";
  AssetListOptions root;
  root.folder_id = "all";
  AssetListOptions scan_folder;
  scan_folder.folder_id = "f";
  const Case cases[] = {
      {"folder key index for a folder, whatever the order", in_folder, indexed_asset_form(std::nullopt),
       "assets INDEXED BY idx_assets_library_folder_key_created", "COALESCE(folder_id, '') = ?"},
      {"no folder is the empty key", root, indexed_asset_form(std::nullopt),
       "assets INDEXED BY idx_assets_library_folder_key_created", "COALESCE(folder_id, '') = ''"},
      {"name order", by_name, indexed_asset_form(std::nullopt),
       "assets INDEXED BY idx_assets_library_deleted_name_order", ""},
      {"size order", by_size, indexed_asset_form(std::nullopt),
       "assets INDEXED BY idx_assets_library_deleted_size_order", ""},
      {"quick access leaves the choice to SQLite", quick, indexed_asset_form(std::nullopt), "assets", ""},
      {"unknown sort walks the default order", unknown_sort, indexed_asset_form(std::nullopt),
       "assets INDEXED BY idx_assets_library_deleted_order", ""},
      {"table scan", {}, walk_asset_form(true), "assets NOT INDEXED", ""},
      {"a folder is never scanned whole", scan_folder, walk_asset_form(true),
       "assets INDEXED BY idx_assets_library_folder_key_created", "COALESCE(folder_id, '') = ?"},
      {"plain form", in_folder, {}, "assets", "folder_id = ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetFilterSql f = build_asset_filter_sql(c.options, c.form);
    EXPECT_EQ(f.from, c.from);
    if (!c.folder_condition.empty()) {
      EXPECT_TRUE(contains(f.where, " AND " + c.folder_condition)) << f.where;
    }
    // These forms were made without a MATCH query, so the filter must not claim to be driven by
    // the search index.
    EXPECT_FALSE(f.search_match);
  }
}

// Each case fixes the access path and the questions that led to it. A keyword of three or more
// letters becomes a MATCH query straight away; a shorter one first has to be turned into the index
// terms that begin with it. When neither path pays or can be relied on, the page walks the default
// order.
TEST(AssetQueryPlanner, KeywordPagePlans) {
  struct Case {
    const char* name;
    std::string keyword;
    std::vector<std::string> terms;
    bool queued;
    int64_t candidates;
    // An empty plan inside a successful result: no row can match, so there is nothing to run. With
    // rows still queued the same keyword must walk, because those rows may match without being in
    // the index yet.
    bool none;                // no page at all
    std::string from_part;    // in the page's inner FROM
    std::string first_value;  // the first bound value
    std::vector<std::string> asked;
  };
  std::vector<std::string> many_terms;
  // More than the 257 terms asked for, so the planner sees a full answer and gives up on the index
  // without asking for candidates.
  for (int i = 0; i < 300; ++i) many_terms.push_back("ab" + std::to_string(i));
  const std::string match_from = "FROM (SELECT rowid AS m FROM assets_fts WHERE assets_fts MATCH ?";
  // The seven letters of sunsets give the pieces at 0, 3 and 4: sun, set and ets, which together
  // cover the whole word. Terms found for a short keyword are joined with OR instead, and a quote
  // inside a term is doubled, so ab" appears as "ab""" in the MATCH text.
  const Case cases[] = {
      {"rare long keyword from its candidates",
       "sunsets",
       {},
       false,
       10,
       false,
       match_from,
       "s:\"sun\" AND \"set\" AND \"ets\"",
       {"at least 4000 of \"sun\" AND \"set\" AND \"ets\""}},
      {"common long keyword walks the order",
       "sunsets",
       {},
       false,
       4000,
       false,
       "FROM assets INDEXED BY idx_assets_library_deleted_order",
       "s:default",
       {"at least 4000 of \"sun\" AND \"set\" AND \"ets\""}},
      {"short keyword from its terms",
       "Ab",
       {"abc", "ab\""},
       false,
       3,
       false,
       match_from,
       "s:\"abc\" OR \"ab\"\"\"",
       {"terms ab 257", "at least 4000 of \"abc\" OR \"ab\"\"\""}},
      {"short keyword in no term and nothing queued",
       "ab",
       {},
       false,
       0,
       true,
       "",
       "",
       {"terms ab 257", "queued"}},
      {"short keyword in no term, rows queued, walks",
       "ab",
       {},
       true,
       0,
       false,
       "FROM assets INDEXED BY idx_assets_library_deleted_order",
       "s:default",
       {"terms ab 257", "queued"}},
      {"short keyword in too many terms walks",
       "ab",
       many_terms,
       false,
       0,
       false,
       "FROM assets INDEXED BY idx_assets_library_deleted_order",
       "s:default",
       {"terms ab 257"}},
      {"short keyword the index folds otherwise walks",
       "ä",
       {"äbc"},
       false,
       0,
       false,
       "FROM assets INDEXED BY idx_assets_library_deleted_order",
       "s:default",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFacts facts;
    facts.terms = c.terms;
    facts.queued = c.queued;
    facts.candidates = c.candidates;
    AssetListOptions o;
    o.keyword = c.keyword;
    // Both bounds are out of range on purpose: 5000 must come back as 1000 and -3 as 0.
    o.limit = 5000;
    o.offset = -3;
    // Two layers come back: the result says whether planning worked, the optional inside it
    // whether there is a page to run. The two are checked apart.
    auto plan = plan_asset_page(facts, o, true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(facts.asked, c.asked);
    if (c.none) {
      EXPECT_FALSE(*plan);
      continue;
    }
    ASSERT_TRUE(*plan);
    const auto& q = **plan;
    EXPECT_TRUE(contains(q.sql, c.from_part)) << q.sql;
    // The inner select carries just the row number and the sort keys, and metadata_json is joined
    // on afterwards, so the wide column is fetched only for rows that made it onto the page.
    EXPECT_TRUE(q.sql.starts_with(
        "SELECT a.metadata_json, p.created_at, p.imported_at, p.id FROM (SELECT assets.rowid AS r, created_at, "
        "imported_at, id "));
    // The order is stated again on the outside because SQL does not promise that a join keeps the
    // order of its subquery.
    EXPECT_TRUE(q.sql.ends_with("ORDER BY p.created_at DESC, p.imported_at DESC, p.id DESC"));
    // The MATCH text is bound ahead of the library when the candidates drive the page, as it
    // stands in the inner FROM, before the WHERE. Values added in any other order would land on
    // the wrong placeholders.
    EXPECT_EQ(text_of(q.values.front()), c.first_value);
    // The page's bounds come last, clamped.
    EXPECT_EQ(text_of(q.values[q.values.size() - 2]), "i:1000");
    EXPECT_EQ(text_of(q.values.back()), "i:0");
    EXPECT_EQ(placeholders_in(q.sql), q.values.size());
  }
}

// With the last argument false the planner may not use the search index, the kept facts or an
// index hint: the keyword stays a LIKE condition and the page is a single select without the inner
// and outer halves.
TEST(AssetQueryPlanner, PlainPageAsksNothing) {
  TableFacts facts;
  AssetListOptions o;
  o.keyword = "sunsets";
  o.sort = "updated_at_asc";
  auto plan = plan_asset_page(facts, o, false);
  ASSERT_TRUE(plan && *plan);
  EXPECT_TRUE(facts.asked.empty());
  const auto& q = **plan;
  EXPECT_TRUE(q.sql.starts_with("SELECT metadata_json FROM assets " + kBase + " AND (file_name LIKE ?"));
  EXPECT_TRUE(q.sql.ends_with(" ORDER BY updated_at ASC, id ASC LIMIT ? OFFSET ?"));
  // Neither limit nor offset was set, so the defaults of 200 and 0 are what gets bound.
  EXPECT_EQ(texts_of(q.values).back(), "i:0");
  EXPECT_EQ(texts_of(q.values)[q.values.size() - 2], "i:200");
  EXPECT_EQ(placeholders_in(q.sql), q.values.size());
}

// The keyword counts as common from a quarter of the library upwards, but not below 4000 rows. A
// library of 1000 would give 250, so 4000 applies and 3999 candidates still use the index; 100,000
// gives 25,000, where 25,000 candidates scan and 24,999 do not.
TEST(AssetQueryPlanner, AllRowsFormScansWhenTheKeywordIsCommon) {
  struct Case {
    const char* name;
    int64_t total;
    int64_t candidates;
    std::string from;
    std::string asked_limit;
  };
  const Case cases[] = {
      {"few candidates in a small library", 1000, 3999, "MATCH", "at least 4000 of"},
      {"a quarter of a large library", 100000, 25000, "assets NOT INDEXED", "at least 25000 of"},
      {"under a quarter of a large library", 100000, 24999, "MATCH", "at least 25000 of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFacts facts;
    facts.total = c.total;
    facts.candidates = c.candidates;
    AssetListOptions o;
    o.library_id = "lib";
    o.keyword = "sunsets";
    auto form = all_rows_form(facts, o);
    ASSERT_TRUE(form && *form);
    EXPECT_TRUE(contains((*form)->from, c.from)) << (*form)->from;
    // Exactly two questions, the total first, since the limit in the second one is worked out from
    // it.
    ASSERT_EQ(facts.asked.size(), 2U);
    EXPECT_EQ(facts.asked[0], "total lib");
    EXPECT_TRUE(facts.asked[1].starts_with(c.asked_limit)) << facts.asked[1];
    EXPECT_EQ(reads_whole_table(**form), c.from == "assets NOT INDEXED");
    const AssetQuerySql rows = rows_sql(**form);
    EXPECT_TRUE(rows.sql.starts_with("SELECT assets.rowid FROM " + (*form)->from + " WHERE "));
    // A form that uses MATCH has a value in its FROM as well as those of the WHERE; the count of
    // placeholders shows that rows_sql passes on both.
    EXPECT_EQ(placeholders_in(rows.sql), rows.values.size());
  }
  // Without a keyword nothing is asked.
  TableFacts facts;
  AssetListOptions rated;
  rated.rating = 2;
  auto form = all_rows_form(facts, rated);
  ASSERT_TRUE(form && *form);
  EXPECT_TRUE(facts.asked.empty());
  // Without a keyword the rows come through the default order's index and not from a scan of the
  // table.
  EXPECT_EQ((*form)->from, "assets INDEXED BY idx_assets_library_deleted_order");
}

// A plan has three outcomes: a statement to run, kept rows to count, or neither. SUM over no rows
// is NULL in SQL, so the kept counts are wrapped in COALESCE to give 0 for a folder or tag that
// has no entry.
TEST(AssetQueryPlanner, CountPlans) {
  struct Case {
    const char* name;
    AssetListOptions options;
    bool aids;
    std::string sql;  // "" = no statement
    std::vector<std::string> values;
    bool kept_rows;
  };
  AssetListOptions folders;
  folders.folder_ids = std::vector<std::string>{"a", "b"};
  folders.file_type = "video";
  // A sort must leave no trace in a count; the expected SQL for this case has no ORDER BY and
  // names no order index.
  folders.sort = "file_name_asc";
  AssetListOptions root;
  root.folder_id = "all";
  AssetListOptions rated;
  rated.rating = 3;
  AssetListOptions tagged;
  // The same tag twice is one distinct tag, so this still qualifies for the kept tag counts and
  // binds t once.
  tagged.tags = std::vector<std::string>{"t", "t"};
  AssetListOptions two_tags;
  two_tags.tags = std::vector<std::string>{"t", "u"};
  // Copies of the single tag with one more condition each. The tag counts are looked up by library
  // and tag alone, so they cannot answer any of these.
  AssetListOptions tag_in_folder = tagged;
  tag_in_folder.folder_id = "f1";
  AssetListOptions tagged_videos = tagged;
  tagged_videos.file_type = "video";
  tagged_videos.library_id = "other";
  AssetListOptions rated_tag = tagged;
  rated_tag.rating = 3;
  const Case cases[] = {
      {"without aids the plain count",
       rated,
       false,
       "SELECT COUNT(*) FROM assets " + kBase + " AND rating = ?",
       {"s:default", "i:3"},
       false},
      {"library alone from the kept counts",
       {},
       true,
       "SELECT COALESCE(SUM(count), 0) FROM asset_counts WHERE library_id = ?",
       {"s:default"},
       false},
      {"folders and type from the kept counts",
       folders,
       true,
       "SELECT COALESCE(SUM(count), 0) FROM asset_counts WHERE library_id = ? AND folder_key IN (?,?) AND "
       "file_type_key = ?",
       {"s:default", "s:a", "s:b", "s:video"},
       false},
      {"no folder is the empty key",
       root,
       true,
       "SELECT COALESCE(SUM(count), 0) FROM asset_counts WHERE library_id = ? AND folder_key IN (?)",
       {"s:default", "s:"},
       false},
      {"another filter from its kept rows", rated, true, "", {}, true},
      {"one tag alone from the kept tag counts",
       tagged,
       true,
       "SELECT COALESCE(SUM(count), 0) FROM tag_counts WHERE library_id = ? AND tag_id = ?",
       {"s:default", "s:t"},
       false},
      {"two tags are not kept", two_tags, true, "", {}, false},
      {"a tag in a folder is not kept", tag_in_folder, true, "", {}, false},
      {"a tag of a type is not kept", tagged_videos, true, "", {}, false},
      {"a tag with another filter is not kept", rated_tag, true, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetCountPlan plan = plan_asset_count(c.options, c.aids);
    EXPECT_EQ(plan.kept_rows, c.kept_rows);
    if (c.sql.empty()) {
      EXPECT_FALSE(plan.statement);
      continue;
    }
    ASSERT_TRUE(plan.statement);
    EXPECT_EQ(plan.statement->sql, c.sql);
    EXPECT_EQ(texts_of(plan.statement->values), c.values);
  }
}

// Puts the same awkward text into each text option and builds the statements from it: pages,
// counts, row lists, single row checks and kept row pages. The text may turn up among the values
// but not in the SQL.
TEST(AssetQueryPlanner, OutsideTextIsOnlyEverBound) {
  // The third sample holds a question mark, which would pass as one more placeholder if it were
  // pasted in; the last one adds letters outside ASCII next to a quote and a bracket.
  const std::string hostile[] = {"x' OR 1=1 --", "\"; DROP TABLE assets; --", "a?b", "视图')"};
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    AssetListOptions o;
    o.library_id = h;
    o.folder_ids = std::vector<std::string>{h, h + "2"};
    o.file_type = h;
    // The added words make a second marker: a MATCH query cuts the keyword into pieces, so looking
    // for the sample text alone could miss the rest of the keyword.
    o.keyword = h + " long enough";
    o.tags = std::vector<std::string>{h};
    // Order names choose between fixed ORDER BY texts, so an unknown one must vanish from the SQL.
    // No placeholder could stand in for it, because a column name cannot be bound.
    o.sort = h;
    o.glimra_status = h;
    AssetListOptions one_folder = o;
    // The list has to go, since it wins over folder_id; if it stayed, the single folder condition
    // would not be built in this test.
    one_folder.folder_ids.reset();
    one_folder.folder_id = h;
    one_folder.tags.reset();
    for (const AssetListOptions& options : {o, one_folder}) {
      for (bool aids : {false, true}) {
        TableFacts facts;
        // One candidate makes the keyword rare and a million makes it common, so the rounds reach
        // both the index and the walking forms.
        facts.candidates = aids ? 1 : 1'000'000;
        auto page = plan_asset_page(facts, options, aids);
        ASSERT_TRUE(page && *page);
        std::vector<AssetQuerySql> statements{{(*page)->sql, (*page)->values}};
        AssetCountPlan count = plan_asset_count(options, aids);
        // Some filters have no count statement when aids are allowed, so there is only something
        // to check when the plan holds one.
        if (count.statement) statements.push_back(*count.statement);
        auto form = all_rows_form(facts, options);
        ASSERT_TRUE(form && *form);
        statements.push_back(count_rows_sql(**form));
        const AssetFilterSql plain = build_asset_filter_sql(options);
        statements.push_back({row_matches_sql(plain), plain.values});
        statements.push_back({search_key_choice_sql(plain), plain.values});
        // These two take only the sort, and their parameters are numbered and filled by whoever
        // runs them. The value lists stay empty because nothing but the text is looked at.
        statements.push_back({kept_rows_sorted_page_sql(options.sort), {}});
        statements.push_back({kept_rows_walk_sql(options.sort), {}});
        for (const auto& q : statements) {
          EXPECT_FALSE(contains(q.sql, h)) << q.sql;
          EXPECT_FALSE(contains(q.sql, "long enough")) << q.sql;
        }
        // Every value has its placeholder (the keyed forms number theirs).
        EXPECT_EQ(placeholders_in(statements[0].sql), statements[0].values.size());
        const auto values = texts_of(statements[0].values);
        // The text must also arrive whole as a bound value. Without this check a planner that
        // simply dropped the option would pass.
        EXPECT_NE(std::find(values.begin(), values.end(), "s:" + h), values.end());
      }
    }
  }
}

// Weighs walking the order against sorting the whole kept set at 32 steps a row. In the fourth
// case the page ends at kept row 1000 and one row in 40 is kept, so the walk takes 40,000 steps
// against 1000 * 32 = 32,000 and sorting wins.
TEST(AssetQueryPlanner, KeptRowsPages) {
  struct Case {
    int64_t kept, total, limit, offset;
    bool whole;
  };
  const Case cases[] = {
      {10, 1'000'000, 100, 0, true},      // a few rows of a large library: sort them
      {100'000, 200'000, 100, 0, false},  // most of the library: walk the order
      {1000, 40'000, 100, 0, false},      // 4000 steps against 32000 look-ups
      {1000, 40'000, 100, 900, true},     // the page's end is far down the walk
      {5, 3, 100, 0, false},              // counts behind the set never make it smaller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kept << " of " << c.total << " from " << c.offset);
    EXPECT_EQ(sort_kept_rows_whole(c.kept, c.total, c.limit, c.offset), c.whole);
  }
  // The walk has neither the filter nor a LIMIT: it yields row numbers of the library in order,
  // and the code that steps through them has to pick out the kept ones and stop when the page is
  // full.
  EXPECT_EQ(kept_rows_walk_sql("file_size_desc"),
            "SELECT assets.rowid FROM assets INDEXED BY idx_assets_library_deleted_size_order WHERE "
            "library_id = ?1 "
            "AND deleted_at IS NULL ORDER BY file_size DESC, id DESC");
  // The kept rows arrive as one JSON array in ?1, so the text stays the same whatever the size of
  // the set. CROSS JOIN makes SQLite keep the written join order: it goes through the array and
  // looks up each asset by rowid, not the other way round.
  EXPECT_EQ(
      kept_rows_sorted_page_sql("file_name_asc"),
      "SELECT a.metadata_json FROM (SELECT * FROM (SELECT assets.rowid AS r, assets.file_name AS file_name, "
      "assets.id AS id FROM json_each(?1) AS j CROSS JOIN assets ON assets.rowid = j.value) ORDER BY "
      "file_name COLLATE NOCASE ASC, id ASC LIMIT ?2 OFFSET ?3) AS p CROSS JOIN assets AS a ON a.rowid = p.r "
      "ORDER BY p.file_name COLLATE NOCASE ASC, p.id ASC");
}

// Covers three decisions around kept results: whether keeping a filter's rows is worth it for a
// page, what tells two filters apart, and whether the search index is a good source for filling a
// keyword's set.
TEST(AssetQueryPlanner, KeptSetsAndSeeds) {
  AssetListOptions keyword;
  keyword.keyword = "sunsets";
  AssetListOptions folder_by_name;
  folder_by_name.folder_ids = std::vector<std::string>{" ", "f"};
  folder_by_name.sort = "file_name_asc";
  AssetListOptions folder_default;
  folder_default.folder_id = "f";
  AssetListOptions blank_folder;
  blank_folder.folder_id = " ";
  // A blank folder is no condition, which leaves the whole library in name order. An index already
  // holds that order, so a kept set would gain nothing.
  blank_folder.sort = "file_name_asc";
  EXPECT_TRUE(kept_page_helps(keyword));
  EXPECT_TRUE(kept_page_helps(folder_by_name));
  EXPECT_FALSE(kept_page_helps(folder_default));  // the folder index holds that order
  EXPECT_FALSE(kept_page_helps(blank_folder));

  // The key tells values apart however they split.
  AssetListOptions a, b;
  // Both lists have two folders and so the same SQL text; only the values differ. Joined with
  // "\ns1:" between them, both would read x\ns1:y\ns1:z, and one filter would be given the other's
  // kept rows.
  a.folder_ids = std::vector<std::string>{"x\ns1:y", "z"};
  b.folder_ids = std::vector<std::string>{"x", "y\ns1:z"};
  EXPECT_NE(asset_filter_key(build_asset_filter_sql(a)), asset_filter_key(build_asset_filter_sql(b)));
  // Two separate builds of the same options must agree, or a kept set would not be found again.
  EXPECT_EQ(asset_filter_key(build_asset_filter_sql(a)), asset_filter_key(build_asset_filter_sql(a)));

  struct Case {
    const char* name;
    std::string keyword;
    std::vector<std::string> terms;
    int64_t candidates;
    // False when the search index names few candidates, true when reading the text is the better
    // source. The change comes at 4000 candidates: 3999 still say false.
    bool helps;
  };
  std::vector<std::string> twenty;
  // Twenty terms are already too many here, although a page accepts more. The case sets only 10
  // candidates and still expects true, so the number of terms decides it.
  for (int i = 0; i < 20; ++i) twenty.push_back("ab" + std::to_string(i));
  const Case cases[] = {
      {"rare long keyword: from its candidates", "sunsets", {}, 3999, false},
      {"common long keyword: from the text", "sunsets", {}, 4000, true},
      {"short keyword in no row", "ab", {}, 0, false},
      {"short keyword in few terms, few rows", "ab", {"abc"}, 10, false},
      {"short keyword in many terms: not counted", "ab", twenty, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFacts facts;
    facts.terms = c.terms;
    facts.candidates = c.candidates;
    AssetListOptions o;
    o.keyword = c.keyword;
    auto helps = keyword_seed_helps(facts, o);
    ASSERT_TRUE(helps);
    EXPECT_EQ(*helps, c.helps);
  }
}

// A tag page walks the order testing links only while the walk to the page's end is shorter
// than the rarest tag's list; the page's own SQL then holds one probe per distinct tag. A tag
// rare enough that its rows sorted whole beat the walk draws the page from its links instead,
// with a probe for every other tag.
TEST(AssetQueryPlanner, TagPagesProbeOnlyCommonTags) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    int64_t offset;
    int64_t limit;
    bool probes;
    const char* links;  // the tag the page is drawn from, if any
  };
  const std::vector<Case> cases = {
      {"common tag, first page", {"common"}, 0, 200, true, nullptr},
      {"common tag, deep page", {"common"}, 400'000, 200, false, nullptr},
      {"rare tag", {"rare"}, 0, 200, false, "rare"},
      {"common with rare", {"common", "rare"}, 0, 200, false, "rare"},
      {"rare, repeated, with common", {"rare", "half", "rare"}, 0, 200, false, "rare"},
      {"two common, repeated", {"common", "half", "common"}, 0, 200, true, nullptr},
      {"unknown tag", {"unknown"}, 0, 200, false, nullptr},
      {"unknown with rare", {"rare", "unknown"}, 0, 200, false, nullptr},
      {"walk just within the list", {"edge"}, 0, 200, true, nullptr},
      {"walk just past the list", {"edge"}, 1, 200, false, nullptr},
      // 200 * 1,000,000 / 2,500 = 80,000 steps, as dear as sorting the 2,500 at 32 steps each.
      {"sort just as dear as the walk", {"dear"}, 0, 200, false, nullptr},
      {"sort just cheaper than the walk", {"cheaper"}, 0, 200, false, "cheaper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFacts facts;
    facts.total = 1'000'000;
    // edge: 200 * 1,000,000 / 10,000 = 20,000 steps against 2 * 10,000 entries.
    facts.tag_counts = {{"common", 100'000}, {"half", 500'000}, {"rare", 40},
                        {"edge", 10'000},   {"dear", 2'500},     {"cheaper", 2'499}};
    AssetListOptions o;
    o.tags = c.tags;
    o.offset = c.offset;
    o.limit = c.limit;
    auto helps = tag_probes_help(facts, o);
    ASSERT_TRUE(helps);
    // A page drawn from links has probes for its other tags too, so the probes column of the table
    // means nothing in those cases and is not compared.
    if (!c.links) {
      EXPECT_EQ(*helps, c.probes);
    }
    auto links = tag_links_help(facts, o);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->value_or(""), c.links ? c.links : "");
    auto plan = plan_asset_page(facts, o, true);
    ASSERT_TRUE(plan && *plan);
    const std::string& sql = (*plan)->sql;
    size_t probes = 0;
    // Moving on by one after each hit keeps the search from finding the same place again without
    // end.
    for (size_t at = 0; (at = sql.find("EXISTS (SELECT 1 FROM asset_tags", at)) != std::string::npos; ++at) ++probes;
    std::set<std::string> distinct(c.tags.begin(), c.tags.end());
    // The tag that supplies the rows needs no probe of its own, hence one fewer than the distinct
    // tags: rare, half, rare leaves a single probe for half.
    EXPECT_EQ(probes, c.links ? distinct.size() - 1 : c.probes ? distinct.size() : 0u);
    // The grouped list is the third shape, used only when the page has neither probes nor links,
    // so a tag condition is not written twice.
    EXPECT_EQ(contains(sql, "GROUP BY asset_id HAVING"), !c.probes && !c.links);
    EXPECT_EQ(contains(sql, "FROM asset_tags INDEXED BY idx_asset_tags_tag_id WHERE tag_id = ?"), c.links != nullptr);
    if (c.links) {
      // The tag's list stands in the inner FROM, so its value has to be bound ahead of the library
      // and the other conditions.
      EXPECT_EQ(text_of((*plan)->values.front()), std::string("s:") + c.links);
    }
    EXPECT_EQ(placeholders_in(sql), (*plan)->values.size());
  }
}

// A count of a rare tag beside other conditions is drawn from its links too; a tag common enough
// that a walk of the whole library costs less keeps its list.
TEST(AssetQueryPlanner, RareTagCountsAreDrawnFromTheirLinks) {
  TableFacts facts;
  facts.total = 1'000'000;
  facts.tag_counts = {{"rare", 101}, {"edge", 31'249}, {"common", 31'250}};
  for (const auto& [tag, drawn] : {std::pair{"rare", true}, std::pair{"edge", true}, std::pair{"common", false}}) {
    SCOPED_TRACE(tag);
    AssetListOptions o;
    o.tags = std::vector<std::string>{tag};
    o.file_type = "image";
    o.keyword = "sunset";
    // Makes the keyword common, so that its candidates do not compete with the tag for the leading
    // place in the FROM.
    facts.candidates = 1'000'000;
    auto form = all_rows_form(facts, o);
    ASSERT_TRUE(form && *form);
    EXPECT_EQ(contains((*form)->from, "FROM asset_tags INDEXED BY idx_asset_tags_tag_id WHERE tag_id = ?"), drawn);
    EXPECT_EQ(contains((*form)->where, "GROUP BY asset_id HAVING"), !drawn);
    // With a single tag no other tag is left to probe, whichever way the rows are drawn.
    EXPECT_FALSE(contains((*form)->where, "EXISTS"));
    const AssetQuerySql count = count_rows_sql(**form);
    EXPECT_EQ(placeholders_in(count.sql), count.values.size());
  }
}


// A page past the middle of a counted filter is walked from the order's other end: the inner
// order turned, the offset counted from that end and the last page cut to the rows left; the
// outer order stays the sort's own.
TEST(AssetQueryPlanner, DeepPagesWalkFromTheNearerEnd) {
  struct Case {
    const char* name;
    AssetListOptions options;
    std::optional<int64_t> counted;
    bool reversed;
    int64_t limit, offset;  // the values the page binds
  };
  auto page = [](std::optional<std::string> sort, int64_t offset, int64_t limit) {
    AssetListOptions o;
    o.folder_id = "all";
    o.sort = std::move(sort);
    o.offset = offset;
    o.limit = limit;
    return o;
  };
  AssetListOptions keyword = page(std::nullopt, 900, 50);
  // The kept count would answer 1000 here as well, yet a keyword is not among the counted keys, so
  // the page must not be turned on the strength of it.
  keyword.keyword = "sunset";
  const std::vector<Case> cases = {
      {"first half", page(std::nullopt, 400, 200), 1000, false, 200, 400},
      {"just before the middle", page(std::nullopt, 400, 200), 1001, false, 200, 400},
      {"past the middle", page(std::nullopt, 401, 200), 1000, true, 200, 399},
      {"last page, cut", page("file_name_asc", 950, 200), 1000, true, 50, 0},
      {"past the end", page(std::nullopt, 1000, 200), 1000, false, 200, 1000},
      {"count not known", page(std::nullopt, 900, 200), std::nullopt, false, 200, 900},
      {"not a counted filter", keyword, 1000, false, 50, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFacts facts;
    // Differs from the counted 1000 on purpose: an offset worked out from the library's total
    // instead of the filter's count would give the wrong numbers.
    facts.total = 5000;
    facts.counted = c.counted;
    auto plan = plan_asset_page(facts, c.options, true);
    ASSERT_TRUE(plan && *plan);
    const std::string& sql = (*plan)->sql;
    const std::string forward = asset_order_by_sql(c.options.sort);
    // Cuts the text before the inner LIMIT. The outer ORDER BY comes after it and stays forward,
    // so searching the whole statement would find the forward order in turned pages too.
    const std::string inner = sql.substr(0, sql.find(" LIMIT ? OFFSET ?"));
    EXPECT_EQ(contains(inner, "ORDER BY " + forward), !c.reversed) << sql;
    if (c.reversed) {
      // The id at the end is turned along with the rest. If it kept its direction, rows with equal
      // names or times would come in another order than in the forward walk, and neighbouring
      // pages could repeat or lose rows.
      const std::string turned = c.options.sort ? "file_name COLLATE NOCASE DESC, id DESC"
                                                : "created_at ASC, imported_at ASC, id ASC";
      EXPECT_TRUE(contains(inner, "ORDER BY " + turned)) << sql;
    }
    const auto& v = (*plan)->values;
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(text_of(v[v.size() - 2]), "i:" + std::to_string(c.limit));
    EXPECT_EQ(text_of(v.back()), "i:" + std::to_string(c.offset));
    EXPECT_EQ(placeholders_in(sql), v.size());
  }
}

// A page of a few folders in the default order merges one ordered range per distinct folder;
// other orders, a single folder and very many folders keep the one list.
TEST(AssetQueryPlanner, FewFoldersMergeTheirRanges) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::optional<std::string> sort;
    size_t arms;  // 0: not merged
  };
  std::vector<std::string> many;
  // One more than may be merged: 64 folders still get an arm each, 65 go back to the single list.
  for (int i = 0; i < 65; ++i) many.push_back("f" + std::to_string(i));
  std::vector<std::string> most(many.begin(), many.begin() + 64);
  const std::vector<Case> cases = {
      {"two folders", {"f1", "f2"}, std::nullopt, 2},
      {"repeated and blank", {"f2", " f1 ", "f2", ""}, "created_at_desc", 2},
      {"one folder", {"f1", "f1"}, std::nullopt, 0},
      {"another order", {"f1", "f2"}, "file_name_asc", 0},
      {"sixty-four", most, std::nullopt, 64},
      {"too many", many, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFacts facts;
    facts.total = 1000;
    AssetListOptions o;
    o.folder_ids = c.folders;
    o.sort = c.sort;
    o.file_type = "image";
    auto plan = plan_asset_page(facts, o, true);
    ASSERT_TRUE(plan && *plan);
    const std::string& sql = (*plan)->sql;
    size_t arms = 0;
    for (size_t at = 0; (at = sql.find("COALESCE(folder_id, '') IN (?)", at)) != std::string::npos; ++at) ++arms;
    EXPECT_EQ(arms, c.arms);
    EXPECT_EQ(contains(sql, " UNION ALL "), c.arms > 1);
    EXPECT_EQ(placeholders_in(sql), (*plan)->values.size());
    if (c.arms) {
      // Every arm binds its library, folder and type.
      EXPECT_EQ((*plan)->values.size(), 3 * c.arms + 2);
    }
    if (c.arms == 2) {
      // An arm binds library, folder and type in that order, so the folders sit at 1 and 4. The
      // second case names f2 first and still gets f1 here, so the arms do not follow the order of
      // the request.
      EXPECT_EQ(text_of((*plan)->values[1]), "s:f1");
      EXPECT_EQ(text_of((*plan)->values[4]), "s:f2");
    }
  }
}


// A kept mark nearer the page than either end of the order starts the walk: the seek on the sort
// keys (in the order's direction, names compared as the order compares them), the offset counted
// from the mark. A farther mark leaves the walk as it was.
TEST(AssetQueryPlanner, PagesStartFromANearerMark) {
  struct Case {
    const char* name;
    std::optional<std::string> sort;
    int64_t offset;
    OrderMark mark;
    // The comparison includes the marked row itself, so a mark right at the page's offset leaves 0
    // to skip. The condition on the first key follows from the row comparison beside it and
    // excludes nothing further.
    const char* seek;  // nullptr: the mark is not taken
    int64_t bound_offset;
  };
  const std::vector<Case> cases = {
      {"the page after a kept one", std::nullopt, 600, {599, {int64_t{1700}, int64_t{3}, std::string("a9")}},
       "created_at <= ? AND (created_at, imported_at, id) <= (?,?,?)", 1},
      {"the same page again", "file_name_asc", 300, {300, {std::string("Sun.png"), std::string("a3")}},
       "file_name COLLATE NOCASE >= ? AND (file_name COLLATE NOCASE, id) >= (?,?)", 0},
      {"a mark short of the page", "file_size_desc", 250, {100, {int64_t{5}, std::string("a1")}},
       "file_size <= ? AND (file_size, id) <= (?,?)", 150},
      {"a mark farther than the start", std::nullopt, 200, {0, {int64_t{1}, int64_t{1}, std::string("a")}}, nullptr,
       200},
      {"a mark farther than the far end", std::nullopt, 900, {100, {int64_t{1}, int64_t{1}, std::string("a")}},
       nullptr, 0},
      {"a mark past the page", std::nullopt, 300, {400, {int64_t{1}, int64_t{1}, std::string("a")}}, nullptr, 300},
      {"a mark of other keys", std::nullopt, 300, {299, {int64_t{1}}}, nullptr, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFacts facts;
    facts.total = 1000;
    facts.counted = 1000;
    facts.mark = c.mark;
    AssetListOptions o;
    o.sort = c.sort;
    o.offset = c.offset;
    o.limit = 100;
    auto plan = plan_asset_page(facts, o, true);
    ASSERT_TRUE(plan && *plan);
    const auto& q = **plan;
    // Only the seek can put " AND (" into this SQL, as the options set no filter. A keyword added
    // to these cases would bring its own " AND (" and spoil the check.
    EXPECT_EQ(contains(q.sql, " AND ("), c.seek != nullptr) << q.sql;
    if (c.seek) {
      EXPECT_TRUE(contains(q.sql, c.seek)) << q.sql;
      EXPECT_TRUE(contains(q.sql, "ORDER BY " + asset_order_by_sql(c.sort) + " LIMIT ? OFFSET ?")) << q.sql;
      // The mark's first key, then all its keys, follow the filter's values.
      const size_t first = q.values.size() - 3 - c.mark.keys.size();
      EXPECT_EQ(text_of(q.values[first]), text_of(c.mark.keys.front()));
      for (size_t k = 0; k < c.mark.keys.size(); ++k)
        EXPECT_EQ(text_of(q.values[first + 1 + k]), text_of(c.mark.keys[k]));
    }
    EXPECT_EQ(text_of(q.values.back()), "i:" + std::to_string(c.bound_offset));
    EXPECT_EQ(q.marks_key, std::optional<std::string>(asset_order_marks_key(o)));
    // The position reported is the one asked for and not the one bound: the page at 600 reports
    // 600 while it binds an offset of 1, and the turned page at 900 reports 900 while it binds 0.
    EXPECT_EQ(q.first_position, c.offset);
    EXPECT_EQ(placeholders_in(q.sql), q.values.size());
  }
}

}  // namespace
}  // namespace quillory::testing
