// The chat store and the chat files, each figure beside the floor measured in the same run.
//
// Store: a library of 10,000 conversations and 200,000 messages; every list and page call as the
// command makes it (its own connection, the schema check, the statements), goal 20 ms each; and a
// message upsert at the 64 ms cadence of a streaming answer beside bare SQLite running the same two
// statements on a connection it opens the same way, goal 1.5x.
// Files: the largest workbook the limits allow (20,000 rows) and a 2 MB PDF beside LibreOffice
// converting the same content (goal at most 0.5x its time), and the DOCX/XLSX writers beside zlib
// deflating the same parts at the same level (goal 1.5x). LibreOffice is installed when missing;
// it also opens each written kind to show that it reads them.
//
//   chat_bench [--no-office]
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/store/chat_store.h"
#include "chat/files/docx_writer.h"
#include "chat/files/pdf_writer.h"
#include "chat/files/xlsx_writer.h"
#include "chat/files/zip_writer.h"
#include "repositories/library_database.h"
#include "support/child_process.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;

namespace {

// Times the chat store and the chat file writers and prints each figure with its goal; a missed
// goal is only reported, while a failed call ends the process through must and die. main makes one
// temporary folder, runs bench_store and then bench_files in it, and removes it at the end. The
// store half fills a library once and opens a new connection for each timed call. The file half
// keeps its workbook, text and timings in locals, since the LibreOffice part at its end compares
// against the figures taken at its start.
constexpr int kConversations = 10'000;
constexpr int kMessages = 200'000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The clock stops only after f returns, so whatever f destroys on its way out is timed too. The
// store calls rely on this: their connection is a local of the lambda, and closing it is part of
// the figure.
template <class F>
double time_ms(F&& f) {
  auto t = Clock::now();
  f();
  return ms_since(t);
}

// Takes a copy, so the caller's samples keep their order. The list must not be empty. With an even
// count it picks the upper of the two middle values: index 15 of 30 samples, and the slower one of
// 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void die(const std::string& what) {
  std::fprintf(stderr, "chat_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the process with the step's name and the error text. die leaves through
// std::exit, so the move below it runs only on a result that holds a value.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
  return std::move(*r);
}
void must(Status s, const char* what) {
  if (!s) die(fmt::format("{}: {}", what, s.error().text()));
}

void fill_store(const fs::path& data) {
  auto conn = must(open_library_database(data), "open");
  // One transaction holds all 210,000 inserts; without it SQLite would commit each row on its own
  // and the fill would be dominated by commits.
  conn.exec("BEGIN");
  auto c = conn.cached("INSERT INTO chat_conversations (id, title, model, created_at, updated_at, archived) VALUES (?1, ?2, 'm', ?3, ?3, ?4)");
  for (int i = 0; i < kConversations; ++i) {
    c->bind(1, fmt::format("conv-{:05}", i));
    c->bind(2, fmt::format("对话 {} about topic {}", i, i % 97));
    // The topic runs from 0 to 96, so "topic 42" occurs in 103 titles (i = 42, 139, ... 9936),
    // which fits in the 200 rows the search asks for.
    c->bind(3, int64_t{1'700'000'000'000} + i * 1000);
    // Conversations lie one second apart, so no two of these share an update time. The SQL uses
    // this one value for both created_at and updated_at.
    c->bind(4, i % 10 == 0 ? 1 : 0);
    // Every tenth conversation is archived: 1,000 of them, which leaves 9,000 that are not.
    c->exec();
    // A statement that has run must be reset before it can be bound and run again.
    c->reset();
  }
  auto m = conn.cached("INSERT INTO chat_messages (id, conversation_id, role, content, status, created_at) VALUES (?1, ?2, ?3, ?4, 'completed', ?5)");
  for (int i = 0; i < kMessages; ++i) {
    // Messages are dealt out in rounds, so each conversation gets 200,000 / 10,000 = 20.
    // conv-04242 receives 4242, 14242 and so on up to 194242. The time below is the round divided
    // by 3, so rounds 0 to 2 share the first millisecond, rounds 3 to 5 the next, and rounds 18
    // and 19 the seventh.
    const int conv = i % kConversations;
    m->bind(1, fmt::format("msg-{:06}", i));
    m->bind(2, fmt::format("conv-{:05}", conv));
    m->bind(3, i % 2 ? "assistant" : "user");
    m->bind(4, fmt::format("message {} of the bench, some words to give it a body", i));
    // Several messages share a millisecond, as imported ones do.
    m->bind(5, int64_t{1'700'000'000'000} + (i / kConversations) / 3);
    m->exec();
    m->reset();
  }
  conn.exec("COMMIT");
}

void bench_store(const fs::path& root) {
  const fs::path data = root / "store";
  fs::create_directories(data);
  const double fill = time_ms([&] { fill_store(data); });
  fmt::print("store: {} conversations, {} messages written in {:.0f} ms\n", kConversations, kMessages, fill);
  // fill_store has already opened this library in the process. Forgetting that makes the open
  // timed below count as a first one again, with the schema routine in its figure.
  forget_opened_library_databases();

  // run receives an open connection rather than opening one, so the loop below can time the open
  // and the call together in the same way for each entry.
  struct Call {
    const char* what;
    std::function<void(LibraryConnection&)> run;
  };
  std::vector<Call> calls = {
      {"list conversations (first 80)", [](LibraryConnection& c) { must(chat::list_conversations(c, {}), "list"); }},
      {"list conversations (offset 9,000)",
       [](LibraryConnection& c) { must(chat::list_conversations(c, {false, "", 200, 8800}), "list"); }},
      {"list conversations (title search)",
       [](LibraryConnection& c) { must(chat::list_conversations(c, {false, "topic 42", 200, 0}), "search"); }},
      {"count conversations", [](LibraryConnection& c) { must(chat::count_chat_conversations(c), "count"); }},
      {"first message page (100)",
       [](LibraryConnection& c) { must(chat::list_messages(c, {"conv-04242", 100, std::nullopt, std::nullopt}), "page"); }},
      {"older message page by (time, id)", [](LibraryConnection& c) {
         // A short page of 5 out of the conversation's 20 messages leaves older ones for the
         // second call to find. Both calls count in this entry's figure.
         auto first = must(chat::list_messages(c, {"conv-04242", 5, std::nullopt, std::nullopt}), "page");
         // The cursor is the front message of the first page. It needs the id as well as the time,
         // because up to three messages of one conversation carry the same time.
         must(chat::list_messages(c, {"conv-04242", 5, first.messages.front().created_at, first.messages.front().id}),
              "older");
       }},
  };
  // The first open of the file in a process runs the schema routine (and the one-off backup).
  const double first_open = time_ms([&] { must(open_library_database(data), "open"); });
  fmt::print("  first open of the library in the process {:.2f} ms (schema routine; once per process)\n", first_open);
  double worst = 0;
  for (const auto& call : calls) {
    std::vector<double> times;
    // The first open was timed above, so these 30 passes show the cost of a call in a process that
    // has already used the library.
    for (int i = 0; i < 30; ++i) {
      times.push_back(time_ms([&] {
        auto conn = must(open_library_database(data), "open");
        call.run(conn);
      }));
    }
    // The goal is held against the slowest pass, not the median, so a single slow call out of 30
    // is enough to print "ABOVE the goal" at the end.
    const double max = *std::max_element(times.begin(), times.end());
    worst = std::max(worst, max);
    fmt::print("  {:<36} median {:6.2f} ms  max {:6.2f} ms   (goal: each within 20 ms)\n", call.what, median(times), max);
  }
  fmt::print("  slowest call {:.2f} ms: {}\n", worst, worst <= 20 ? "within the goal" : "ABOVE the goal");

  // A streaming answer: the same message id written again every 64 ms.
  must(chat::upsert_conversation(*std::make_unique<LibraryConnection>(must(open_library_database(data), "open")),
                                 {"stream", "s", "m", 1, 1, false}),
       "conversation");
  const std::string db_path = library_database_path(data).string();
  std::vector<double> ours, bare;
  std::string content;
  for (int i = 0; i < 24; ++i) {
    // The text grows by one piece each pass, as a streamed answer does, and both sides write the
    // same text. The last pass therefore stores 24 pieces, and the medians stand for a text of
    // about half that length.
    content += "更多的流式文本 more streamed text ";
    chat::ChatMessageRecord rec{"stream-msg", "stream", "assistant", content, "streaming", 1'800'000'000'000, {}, {}};
    // The two sides run alternately within each pass rather than one after the other, so a slow
    // spell of the machine tends to touch both medians.
    ours.push_back(time_ms([&] {
      auto conn = must(open_library_database(data), "open");
      must(chat::upsert_message(conn, rec), "upsert");
    }));
    bare.push_back(time_ms([&] {
      sqlite3* db = nullptr;
      // NOMUTEX drops SQLite's lock around the connection, which is allowed because a single
      // thread uses it.
      sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
      sqlite3_busy_timeout(db, 5000);
      // foreign_keys and synchronous belong to the connection and not to the file, so they have to
      // be set after each open and are part of the floor.
      sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
      sqlite3_stmt* s = nullptr;
      // The first pass inserts the row; the other 23 meet the conflict on id and rewrite only
      // content and status, so created_at keeps its first value.
      sqlite3_prepare_v2(db,
                         "INSERT INTO chat_messages (id, conversation_id, role, content, status, created_at) VALUES "
                         "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET content = excluded.content, status = "
                         "excluded.status",
                         -1, &s, nullptr);
      // This side writes under its own id, so each side inserts once and then updates a row that
      // the other never touches.
      sqlite3_bind_text(s, 1, "stream-bare", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, "stream", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 3, "assistant", -1, SQLITE_STATIC);
      // SQLITE_STATIC means SQLite does not copy the text. content must stay unchanged until the
      // statement is finalized, and it does: it grows only at the top of the next pass.
      sqlite3_bind_text(s, 4, content.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 5, "streaming", -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 6, 1'800'000'000'000);
      sqlite3_step(s);
      // Finalized before s is used again for the next statement. sqlite3_close refuses to close a
      // connection that still has an open statement.
      sqlite3_finalize(s);
      // MAX keeps updated_at from moving backwards: a conversation already at a later time keeps
      // that time.
      sqlite3_prepare_v2(db, "UPDATE chat_conversations SET updated_at = MAX(updated_at, ?2) WHERE id = ?1", -1, &s, nullptr);
      sqlite3_bind_text(s, 1, "stream", -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 2, 1'800'000'000'000);
      sqlite3_step(s);
      sqlite3_finalize(s);
      sqlite3_close(db);
    }));
    // The pause lies outside both timed calls, so it sets the cadence without entering the
    // figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(64));
  }
  const double ratio = median(ours) / median(bare);
  fmt::print("  upsert at a 64 ms cadence: median {:.3f} ms, bare SQLite {:.3f} ms, ratio {:.2f}x   (goal: within 1.5x)\n",
             median(ours), median(bare), ratio);
}

std::vector<chat_files::SpreadsheetSheet> largest_workbook() {
  Json rows = Json::array();
  rows.push_back(Json::array({"编号", "名称", "数量", "单价", "备注"}));
  // Starts at 1 because the header row is already in place: 1 + 19,999 = 20,000 rows.
  for (int i = 1; i < 20'000; ++i)
    rows.push_back(Json::array({i, fmt::format("商品 {}", i), i % 37, 1.25 * (i % 11), i % 3 ? "ok" : "补货"}));
  return {{"数据", std::move(rows)}};
}

// Writes the first sheet only and puts no quotes around values. That holds for largest_workbook,
// whose cells contain no commas, quotes or line breaks; other content would shift the columns.
std::string csv_of(const std::vector<chat_files::SpreadsheetSheet>& sheets) {
  std::string out;
  for (const Json& row : sheets[0].rows) {
    bool first = true;
    for (const Json& v : row) {
      if (!first) out += ',';
      first = false;
      out += chat_files::xlsx_cell_text(v);
    }
    out += '\n';
  }
  return out;
}

std::string two_mb_text() {
  std::string out;
  int i = 0;
  // size() counts bytes, and each Chinese character takes three in UTF-8. One pass adds fewer than
  // 200 bytes even with a heading, so the text ends just below 2,000,000.
  while (out.size() < 2'000'000 - 200) {
    if (i % 40 == 0) out += fmt::format("# 第 {} 章 Chapter {}\n", i / 40, i / 40);
    out += fmt::format("这是第 {} 段的中文内容，与 ASCII words mixed in for the layout of line {}.\n", i, i);
    ++i;
  }
  return out;
}

// soffice on PATH, installed through apt when missing.
std::string find_soffice() {
  if (auto p = find_on_path("soffice")) return p->string();
  std::fprintf(stderr, "chat_bench: installing LibreOffice (headless) for the reference figures\n");
  std::system("DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "
              "libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-draw-nogui >/dev/null");
  // The result of the install command is not used; this second look at PATH decides. An empty
  // string tells bench_files to leave out the reference figures.
  if (auto p = find_on_path("soffice")) return p->string();
  return {};
}

double soffice_convert(const std::string& soffice, const fs::path& profile, const fs::path& input,
                       const std::string& to, const fs::path& outdir, const char* infilter = nullptr) {
  std::vector<std::string> args = {soffice, "-env:UserInstallation=file://" + profile.string(), "--headless",
                                   "--norestore"};
  if (infilter) args.push_back(std::string("--infilter=") + infilter);
  args.insert(args.end(), {"--convert-to", to, "--outdir", outdir.string(), input.string()});
  const auto t = Clock::now();
  const ChildRun r = run_child(args, false, std::chrono::minutes(5));
  const double ms = ms_since(t);
  if (r.spawn_error || !r.exit_code || *r.exit_code != 0) die("soffice failed on " + input.string());
  return ms;
}

void bench_files(const fs::path& root, bool office) {
  const fs::path dir = root / "files";
  fs::create_directories(dir);
  const auto clock = chat_files::system_wall_clock();

  const auto sheets = largest_workbook();
  std::vector<double> xlsx_ms;
  for (int i = 0; i < 5; ++i)
    xlsx_ms.push_back(time_ms([&] { must(chat_files::write_xlsx_file(dir / "big.xlsx", sheets, clock), "xlsx"); }));
  const std::string text = two_mb_text();
  std::vector<double> pdf_ms;
  for (int i = 0; i < 3; ++i)
    pdf_ms.push_back(time_ms([&] { must(chat_files::write_chat_pdf(dir / "big.pdf", "bench", text), "pdf"); }));
  // The page count comes from laying the text out once more here, outside the timed calls.
  fmt::print("files: XLSX of 20,000 rows {:.0f} ms ({} bytes); PDF of {} bytes of text {:.0f} ms ({} bytes, {} pages)\n",
             median(xlsx_ms), fs::file_size(dir / "big.xlsx"), text.size(), median(pdf_ms), fs::file_size(dir / "big.pdf"),
             chat_files::paginate_pdf_lines(chat_files::layout_pdf_lines(text)).size());

  // The writers beside zlib alone deflating the very parts at level 6.
  const std::string docx_text = text.substr(0, 1'000'000);
  // parts is a callable and not a list: it runs anew in each timed pass, so building the part XML
  // counts in the floor as well as the deflating. what names the row in the output.
  auto writer_vs_zlib = [&](const char* what, auto&& parts, auto&& write) {
    std::vector<double> ours, floor;
    for (int i = 0; i < 5; ++i) {
      ours.push_back(time_ms(write));
      floor.push_back(time_ms([&] {
        for (const auto& p : parts()) must(chat_files::deflate_raw(p.xml, 6), "deflate");
      }));
    }
    fmt::print("  {} writer {:.1f} ms, zlib deflating its parts {:.1f} ms, ratio {:.2f}x   (goal: within 1.5x)\n", what,
               median(ours), median(floor), median(ours) / median(floor));
  };
  writer_vs_zlib(
      "DOCX (1 MB of text)", [&] { return chat_files::docx_parts("bench", docx_text, 0); },
      [&] { must(chat_files::write_docx_file(dir / "big.docx", "bench", docx_text, clock), "docx"); });
  writer_vs_zlib(
      "XLSX (20,000 rows)", [&] { return chat_files::xlsx_parts(sheets, 0); },
      [&] { must(chat_files::write_xlsx_file(dir / "big.xlsx", sheets, clock), "xlsx"); });

  // The figures above need no LibreOffice, so --no-office still prints them and leaves out only
  // the comparison and the opening checks.
  if (!office) return;
  const std::string soffice = find_soffice();
  if (soffice.empty()) {
    fmt::print("  LibreOffice could not be installed: no reference figures\n");
    return;
  }
  const fs::path profile = root / "lo-profile";
  const fs::path out = root / "lo-out";
  fs::create_directories(out);
  {
    // The unnamed stream closes at the end of its statement, so the file is complete on disk
    // before soffice reads it.
    std::ofstream(dir / "same.csv") << csv_of(sheets);
    std::ofstream(dir / "same.txt") << text;
  }
  // A first run creates the profile; it is not counted.
  soffice_convert(soffice, profile, dir / "same.csv", "xlsx", out);
  std::vector<double> lo_xlsx, lo_pdf;
  for (int i = 0; i < 3; ++i) lo_xlsx.push_back(soffice_convert(soffice, profile, dir / "same.csv", "xlsx", out));
  // With two runs median returns the slower one, so this reference is the larger of the two times.
  for (int i = 0; i < 2; ++i) lo_pdf.push_back(soffice_convert(soffice, profile, dir / "same.txt", "pdf", out));
  fmt::print("  XLSX {:.0f} ms, LibreOffice CSV -> XLSX {:.0f} ms, ratio {:.2f}x   (goal: at most 0.5x)\n", median(xlsx_ms),
             median(lo_xlsx), median(xlsx_ms) / median(lo_xlsx));
  fmt::print("  PDF {:.0f} ms, LibreOffice text -> PDF {:.0f} ms, ratio {:.2f}x   (goal: at most 0.5x)\n", median(pdf_ms),
             median(lo_pdf), median(pdf_ms) / median(lo_pdf));

  // LibreOffice opens each kind the writers make.
  must(chat_files::write_docx_file(dir / "open.docx", "标题", "# 标题\n- 项目\n正文 body\n", clock), "docx");
  must(chat_files::write_chat_pdf(dir / "open.pdf", "标题", "# 标题\n正文 body\n"), "pdf");
  // to is the target format, with the export filter after the colon where one is named. A null
  // infilter lets LibreOffice choose its own import filter. produced must match the name soffice
  // derives from the input, such as open.docx giving open.txt.
  struct Open {
    fs::path file;
    const char* to;
    const char* infilter;
    const char* produced;
  } opens[] = {{dir / "open.docx", "txt:Text", nullptr, "open.txt"},
               {dir / "big.xlsx", "csv", nullptr, "big.csv"},
               {dir / "open.pdf", "png", "draw_pdf_import", "open.png"}};
  for (const auto& o : opens) {
    soffice_convert(soffice, profile, o.file, o.to, out, o.infilter);
    const fs::path produced = out / o.produced;
    // A zero exit code alone does not show that a file was written, so the output must exist and
    // have content. A "NO" is printed and the loop goes on.
    const bool ok = fs::exists(produced) && fs::file_size(produced) > 0;
    fmt::print("  LibreOffice opens {}: {}\n", o.file.filename().string(), ok ? "yes" : "NO");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at; the option has no effect in a later position.
  const bool office = !(argc > 1 && std::strcmp(argv[1], "--no-office") == 0);
  // The process id keeps two benches running at once out of each other's folder.
  const fs::path root = fs::temp_directory_path() / fmt::format("chat_bench_{}", ::getpid());
  fs::create_directories(root);
  bench_store(root);
  bench_files(root, office);
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not turn a
  // finished bench into a failure.
  fs::remove_all(root, ec);
  return 0;
}
