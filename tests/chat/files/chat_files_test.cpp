/*
 * Drives the writing and copying-out of generated chat files and checks the reply, the bytes on
 * disk and the error texts. Most tests build a request with `request` or by hand, pin the clock
 * and the random value through `env_in`, write below a temporary data folder and then look at the
 * folder `generated/chat/<conversation>`. Two tests lower the process's file-size limit so that a
 * write breaks off midway, once by signal and once by error. The `CopyOut` fixture plants a
 * finished file by hand and tests the copy apart from the writing. The last test goes through the
 * named commands with JSON arguments, where the copy takes the path that the create call returned.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include "chat/files/chat_files.h"
#include "support/files.h"
#include "testing/test_app.h"
#include "testing/test_support.h"

namespace quillory::chat_files {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// `n` counts pieces, not bytes: repeat("图", 120) is 360 bytes of UTF-8.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Nanoseconds, while file names carry milliseconds: 1714550950 s plus 123 ms shows up as
// 1714550950123 in the expected paths.
constexpr int64_t kClockNs = 1714550950LL * 1'000'000'000 + 123'000'000;

// With the clock and the random value pinned, a generated name can be written out in full
// beforehand; 0xbeef appears there as the hex text "beef".
ChatFileEnvironment env_in(const fs::path& data) {
  ChatFileEnvironment env;
  env.data_dir = data;
  env.clock = [] { return kClockNs; };
  env.random = [] { return 0xbeefu; };
  return env;
}

// The arguments come in another order than the fields: format first here, but conversation, name,
// format, content, sheets in the struct. The first two are both strings, so swapping them
// compiles. Sheets are left unset, so xlsx requests are built by hand.
ChatCreateFileRequest request(std::string format, std::string name, std::optional<std::string> content) {
  return ChatCreateFileRequest{"conv-1", std::move(name), std::move(format), std::move(content), std::nullopt};
}

TEST(ChatFileNames, FormatsAndNames) {
  // A null second value marks an input that must be refused. The accepted ones show that blanks,
  // leading dots and case do not matter (" .PDF " gives pdf, "..csv" gives csv) and that a few
  // words stand for a format, such as "excel" for xlsx.
  const std::pair<const char*, const char*> formats[] = {
      {" .PDF ", "pdf"}, {"Word", "docx"}, {"excel", "xlsx"}, {"text", "txt"}, {"markdown", "md"},
      {"..csv", "csv"},  {"JSON", "json"}, {"htm", nullptr},  {"", nullptr},
  };
  for (auto [in, name] : formats) {
    auto f = parse_chat_file_format(in);
    if (!name) {
      EXPECT_FALSE(f) << in;
    } else {
      ASSERT_TRUE(f) << in;
      EXPECT_STREQ(chat_file_format_name(*f), name);
    }
  }
  // The last path component is kept and forbidden characters become "_". An extension of another
  // known format is replaced (report.txt as pdf gives report.pdf), an unknown one is kept and
  // extended (archive.tar.txt), and a matching one keeps its case (Report.DOCX). "dir/.." has no
  // usable last component, so its slash turns into "_" and the trailing dots go.
  struct Case {
    std::string file_name;
    ChatFileFormat format;
    std::string name;
  } cases[] = {
      {"../../etc/passwd", ChatFileFormat::Text, "passwd.txt"},
      {"a:b*c?.md", ChatFileFormat::Markdown, "a_b_c_.md"},
      {" . . ", ChatFileFormat::Markdown, "AI生成文件.md"},
      {"Report.DOCX", ChatFileFormat::Docx, "Report.DOCX"},
      {"notes.markdown", ChatFileFormat::Markdown, "notes.md"},
      {"report.txt", ChatFileFormat::Pdf, "report.pdf"},
      {"archive.tar", ChatFileFormat::Text, "archive.tar.txt"},
      {std::string(120, 'x') + ".txt", ChatFileFormat::Text, std::string(96, 'x') + ".txt"},
      {"a/b/", ChatFileFormat::Csv, "b.csv"},
      {"tab\there\x7f.json", ChatFileFormat::Json, "tabhere.json"},
      {"  .md", ChatFileFormat::Markdown, "md.md"},
      {"dir/..", ChatFileFormat::Text, "dir_.txt"},
      // Wide characters are cut by bytes, on a character boundary, the extension kept.
      {repeat("图", 120) + ".md", ChatFileFormat::Markdown, repeat("图", 65) + ".md"},
      {repeat("😀", 60), ChatFileFormat::Docx, repeat("😀", 48) + ".docx"},
  };
  // The two wide cases pin the byte limit: 65 three-byte characters plus ".md" are 198 bytes and
  // one more would make 201; 48 four-byte ones plus ".docx" are 197 and one more would again make
  // 201. The plain 120 x's stop earlier, at 96 characters.
  for (const auto& c : cases) EXPECT_EQ(resolve_generated_file_name(c.file_name, c.format), c.name) << c.file_name;
  // The second argument is the fallback for a name that comes out empty. The same last-component
  // rule gives the conversation "a/b" its folder "b" in the reply test below.
  EXPECT_EQ(sanitize_generated_name("", "conversation", 80), "conversation");
  EXPECT_EQ(sanitize_generated_name("a/b", "conversation", 80), "b");
}

TEST(ChatFiles, PlainFormatsByteForByte) {
  TempDir data;
  // CSV gets a UTF-8 byte order mark even without content, while text and Markdown pass through
  // with their line ends untouched. JSON is parsed and printed anew: keys sorted, the last of two
  // equal keys kept, 2.50 shortened to 2.5, no newline at the end. The CSV literal is split after
  // \xBF because the "a" that follows would otherwise be read as part of the hex escape.
  struct Case {
    std::string format;
    std::optional<std::string> content;
    std::string bytes;
  } cases[] = {
      {"csv", "a,b", "\xEF\xBB\xBF" "a,b"},
      {"csv", std::nullopt, "\xEF\xBB\xBF"},
      {"txt", "line\r\nmore", "line\r\nmore"},
      {"md", "# t\n", "# t\n"},
      {"json", R"( {"b": 1, "a": [1, 2.50], "b": "last"} )", "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": \"last\"\n}"},
  };
  for (const auto& c : cases) {
    auto r = write_chat_file(request(c.format, "f", c.content), env_in(data.path()));
    ASSERT_TRUE(r) << r.error();
    const Json& file = (*r)["files"][0];
    EXPECT_EQ(read_text(file["path"].get<std::string>()), c.bytes) << c.format;
    // The reported size counts bytes on disk, the byte order mark included: "a,b" gives 6.
    EXPECT_EQ(file["size"].get<uint64_t>(), c.bytes.size());
  }
}

TEST(ChatFiles, TheReplyNamesTheFileUnderItsConversation) {
  TempDir data;
  auto r = write_chat_file(ChatCreateFileRequest{"a/b", "r.txt", "pdf", "hello", std::nullopt}, env_in(data.path()));
  ASSERT_TRUE(r) << r.error();
  const Json& file = (*r)["files"][0];
  // Folder and name are both derived: "a/b" is reduced to "b", and "r.txt" asked for as pdf
  // becomes "r.pdf" behind the millisecond time and the random value.
  const fs::path expected = data.path() / "generated" / "chat" / "b" / "1714550950123-beef-r.pdf";
  EXPECT_EQ(file["id"], "file-1714550950123-beef");
  EXPECT_EQ(file["name"], "r.pdf");
  EXPECT_EQ(file["path"], expected.string());
  EXPECT_EQ(file["format"], "pdf");
  EXPECT_EQ(file["mimeType"], "application/pdf");
  EXPECT_EQ(file["size"].get<uint64_t>(), fs::file_size(expected));
  // The order of the keys is part of the reply. A container that sorts its keys would put "format"
  // ahead of "id" and fail here.
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "format", "mimeType", "size"}));
}

TEST(ChatFiles, FailuresLeaveNoFile) {
  TempDir data;
  // `fs::is_empty` throws on a missing path, so the checks below also require that this folder was
  // made before the content was refused.
  const fs::path folder = data.path() / "generated" / "chat" / "conv-1";
  struct Case {
    ChatCreateFileRequest req;
    std::string text;
  } cases[] = {
      {request("json", "f", "not json"), "JSON 内容格式无效："},
      {request("json", "f", std::nullopt), "JSON 内容格式无效："},
      {request("txt", "f", std::string(2'000'001, 'x')), "文件内容不能超过 2 MB"},
      {ChatCreateFileRequest{"conv-1", "f", "xlsx", std::nullopt, std::nullopt}, "Excel 文件至少需要一个工作表"},
  };
  // Expected texts are compared as prefixes, because a parser's own detail may follow the colon.
  for (const auto& c : cases) {
    auto r = write_chat_file(c.req, env_in(data.path()));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text);
    EXPECT_TRUE(fs::is_empty(folder)) << c.text;
  }
  // The limit is inclusive: 2,000,000 bytes pass, while the case above with one byte more is
  // refused.
  auto ok = write_chat_file(request("txt", "f", std::string(2'000'000, 'x')), env_in(data.path()));
  EXPECT_TRUE(ok) << ok.error();

  // A fresh data folder is needed, since the cases above already made "generated" in the first
  // one. An unknown format is refused earlier than bad content, before that folder is made.
  TempDir other;
  auto r = write_chat_file(request("htm", "f", "x"), env_in(other.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "暂不支持该文件格式，可使用 TXT、Markdown、CSV、JSON、DOCX、XLSX 或 PDF");
  EXPECT_FALSE(fs::exists(other.path() / "generated"));
}

// Sheet data that has no JSON text (an infinite number, which a caller may hold though no JSON
// text reads as one) is refused before anything is written; JSON content out of range is no JSON.
TEST(ChatFiles, DataWithoutAJsonTextIsRefused) {
  TempDir data;
  // 1e400 in the second case lies beyond the largest double, about 1.8e308, so as text it fails in
  // the parser; the infinity has to be placed in the value directly to get past that point.
  const double infinite = std::numeric_limits<double>::infinity();
  Json rows = Json::array({Json::array({"n", "v"}), Json::array({"a", infinite})});
  struct Case {
    ChatCreateFileRequest req;
    std::string text;
  } cases[] = {
      {ChatCreateFileRequest{"conv-1", "f", "xlsx", std::nullopt, std::vector<SpreadsheetSheet>{{"S", rows}}},
       "读取 Excel 数据失败："},
      {request("json", "f", R"({"big": [1, 1e400]})"), "JSON 内容格式无效："},
  };
  for (const auto& c : cases) {
    auto r = write_chat_file(c.req, env_in(data.path()));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text) << r.error();
    EXPECT_TRUE(fs::is_empty(data.path() / "generated" / "chat" / "conv-1")) << c.text;
  }
}

// Without a home folder the data folder is the relative "."; nothing is written below it.
TEST(ChatFiles, AnUnknownDataFolderIsRefusedBeforeAnythingIsMade) {
  TempDir cwd;
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. It is restored before the first ASSERT, which
  // would return from the test and leave later tests in a folder that `TempDir` is about to
  // remove.
  fs::current_path(cwd.path());
  auto created = write_chat_file(request("txt", "f", "x"), env_in("."));
  auto copied = copy_generated_file(".", "generated/chat/c/1-a.txt", (cwd / "out.txt").string());
  fs::current_path(before);
  const std::string text = "无法确定文件生成目录：";
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text().substr(0, text.size()), text) << created.error();
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text().substr(0, text.size()), text) << copied.error();
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// Each document has to come out larger than `kFileSizeLimit`, or the two tests below would not
// break off a write. The text is 47 bytes repeated 60 times, 2820 in all; docx and xlsx are
// compressed, so their size is checked after a full write instead of being worked out here.
std::vector<std::pair<std::string, ChatCreateFileRequest>> one_of_each_format() {
  const std::string text = repeat("# 第一章 ✅\n- item 项目\nbody words & <x>\n", 60);
  Json rows = Json::array({Json::array({"name", "count"})});
  for (int i = 0; i < 200; ++i) rows.push_back(Json::array({fmt::format("row {}", i), i}));
  return {
      {"txt", request("txt", "t", text)},
      {"csv", request("csv", "c", text)},
      {"json", request("json", "j", R"({"k": ")" + repeat("x", 3000) + R"("})")},
      {"docx", request("docx", "d", text)},
      {"xlsx", ChatCreateFileRequest{"conv-1", "x", "xlsx", std::nullopt, std::vector<SpreadsheetSheet>{{"S", rows}}}},
      {"pdf", request("pdf", "p", text)},
  };
}

// The error code keeps a missing folder from throwing, so it gives an empty list just as an empty
// folder does.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Bytes per file. Linux cuts a write that crosses the limit short at it, and the next one raises
// SIGXFSZ, so some bytes are already on disk when the writer stops.
constexpr rlim_t kFileSizeLimit = 700;

// In a child of the test: the system ends the process (SIGXFSZ) when a write passes the limit.
[[noreturn]] void write_under_a_size_limit(const ChatCreateFileRequest& req, const ChatFileEnvironment& env) {
  // SIGXFSZ dumps core by default; a limit of zero keeps core files out of the test run.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Soft and hard limit both drop, which is fine in a child that ends here and has nothing to
  // restore.
  const rlimit small{kFileSizeLimit, kFileSizeLimit};
  ::setrlimit(RLIMIT_FSIZE, &small);
  (void)write_chat_file(req, env);
  // Reached when no signal came. Exit code 0 does not satisfy `KilledBySignal`, so the death test
  // then fails. `_Exit` skips the exit handlers inherited from the parent.
  std::_Exit(0);
}

// A process killed while it writes (the file-size limit ends it the moment a write passes the
// limit, as a kill would) never leaves a torn document under the finished name: what it leaves is
// a temporary beside it, and the finished name appears only whole.
TEST(ChatFiles, AWriterKilledMidwayLeavesNoPartialDocumentUnderItsName) {
  // The fast style forks on the spot, so the child writes into the very folder that the parent
  // inspects afterwards. The threadsafe style would start the test binary anew and run this test
  // again up to the death statement.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& [format, req] : one_of_each_format()) {
    TempDir data;
    const ChatFileEnvironment env = env_in(data.path());
    EXPECT_EXIT(write_under_a_size_limit(req, env), ::testing::KilledBySignal(SIGXFSZ), "") << format;
    const fs::path folder = data.path() / "generated" / "chat" / "conv-1";
    // An empty folder passes too: what matters is that no name without ".tmp-" turns up.
    for (const std::string& name : names_in(folder))
      EXPECT_NE(name.find(".tmp-"), std::string::npos) << format << ": " << name << " is a torn document";

    // The same request with the same clock and random value must still succeed beside whatever the
    // killed writer left.
    auto whole = write_chat_file(req, env);
    ASSERT_TRUE(whole) << whole.error();
    // Confirms that the limit was below the full size, so the kill above did hit an unfinished
    // document.
    EXPECT_GT((*whole)["files"][0]["size"].get<uint64_t>(), kFileSizeLimit) << format;
  }
}

// A write that fails midway (the file system refuses more bytes) gives the format's own text and
// leaves nothing behind, neither the document nor its temporary.
TEST(ChatFiles, AWriteThatFailsMidwayGivesItsTextAndLeavesNothing) {
  // Prefixes of the error text; docx and xlsx share one, the other formats have their own.
  const std::map<std::string, std::string> texts = {
      {"txt", "写入文本文件失败："}, {"csv", "写入 CSV 文件失败："},    {"json", "写入 JSON 文件失败："},
      {"docx", "写入文件内容失败："}, {"xlsx", "写入文件内容失败："}, {"pdf", "写入 PDF 文件失败："},
  };
  for (const auto& [format, req] : one_of_each_format()) {
    TempDir data;
    const ChatFileEnvironment env = env_in(data.path());
    // Here the limit is lowered in the test process itself, so the old values are kept for
    // restoring.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // With the signal ignored, a write past the limit returns an error to the caller instead of
    // ending the process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit stays as it was; an unprivileged process could not raise it again, and the
    // restore below would fail.
    rlimit small{kFileSizeLimit, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Nothing but this call runs under the small limit. Limit and handler are put back before the
    // assertions, which may return early or print to a file of their own.
    auto r = write_chat_file(req, env);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r) << format;
    const std::string& text = texts.at(format);
    EXPECT_EQ(r.error().text().substr(0, text.size()), text) << r.error();
    // 27 is EFBIG on Linux, which ties the failure to the size limit and not to some other error.
    EXPECT_NE(r.error().text().find("(os error 27)"), std::string::npos) << r.error();
    EXPECT_EQ(names_in(data.path() / "generated" / "chat" / "conv-1"), std::vector<std::string>{}) << format;
  }
}

// `root` and `source` are initialised from the members above them, so the order of declaration
// matters. `outside` is a separate folder that holds both the destinations and a file that must
// not get out or change.
class CopyOut : public ::testing::Test {
 protected:
  TempDir data, outside;
  fs::path root = data.path() / "generated" / "chat";
  fs::path source = root / "c" / "1-a-doc.txt";
  void SetUp() override {
    fs::create_directories(source.parent_path());
    write_text(source, "generated");
    write_text(outside / "secret.txt", "secret");
  }
};

TEST_F(CopyOut, RefusalsInTheirOrder) {
  fs::create_directories(root / "c" / "folder");
  // The link's own path lies below `root`, so comparing path text would let it through; its target
  // shows that it leads outside.
  fs::create_symlink(outside / "secret.txt", root / "c" / "link-out.txt");
  // The first four cases share a usable destination, so their error has to come from the source.
  // The fifth source contains ".." yet resolves to the real file, and what is refused is the
  // destination "/", which has no file name. The last has no folder part at all, and the working
  // folder is not taken in its place.
  struct Case {
    std::string source, destination, text;
  } cases[] = {
      {(root / "c" / "nope.txt").string(), (outside / "x").string(), "生成文件不存在："},
      {(outside / "secret.txt").string(), (outside / "x").string(), "只能另存由 AI Chat 生成的文件"},
      {(root / "c" / "link-out.txt").string(), (outside / "x").string(), "只能另存由 AI Chat 生成的文件"},
      {(root / "c" / "folder").string(), (outside / "x").string(), "只能另存由 AI Chat 生成的文件"},
      {(root / ".." / "chat" / "c" / "1-a-doc.txt").string(), "/", "另存位置无效"},
      {source.string(), (outside / "missing" / "x.txt").string(), "另存文件夹不存在"},
      {source.string(), "relative.txt", "另存文件夹不存在"},
  };
  for (const auto& c : cases) {
    auto r = copy_generated_file(data.path(), c.source, c.destination);
    ASSERT_FALSE(r) << c.source << " -> " << c.destination;
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text) << r.error();
  }
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
}

TEST_F(CopyOut, CopiesBytesAndPermissionsOverAnExistingFile) {
  ::chmod(source.c_str(), 0640);
  // The existing file starts with other bytes and its own mode. Both must be gone afterwards, and
  // 0640 has to come from the source, whatever mode a newly made file would get.
  const fs::path dest = outside / "saved.txt";
  write_text(dest, "old");
  auto r = copy_generated_file(data.path(), source.string(), dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dest.string());
  EXPECT_EQ(read_text(dest), "generated");
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(CopyOut, CopiesTheFileThatWasCheckedNotWhatThePathNamesLater) {
  const fs::path dest = outside / "saved.txt";
  // Between the check and the copy the generated file is swapped for a link to a secret.
  auto swap = [&] {
    fs::remove(source);
    fs::create_symlink(outside / "secret.txt", source);
  };
  // `swap` removes the name and puts a link in its place. An open file stays readable after its
  // name is gone, so "generated" can still arrive if the copy holds on to the file it checked;
  // opening the path again would give "secret".
  auto r = copy_generated_file(data.path(), source.string(), dest.string(), swap);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(dest), "generated");
}

TEST_F(CopyOut, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
  const fs::path dest = outside / "saved.txt";
  fs::create_symlink(outside / "secret.txt", dest);
  auto r = copy_generated_file(data.path(), source.string(), dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(outside / "secret.txt"), "secret");
  // `is_symlink` looks at the entry itself without following it, so this shows that a regular file
  // took the link's place.
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(read_text(dest), "generated");
  // A folder there is left alone.
  fs::create_directories(outside / "dir");
  // The folder itself is named as the destination, not a file within it; its parent exists, so the
  // refusal comes with the text of a failed save.
  auto refused = copy_generated_file(data.path(), source.string(), (outside / "dir").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().substr(0, std::string("另存文件失败：").size()), "另存文件失败：");
  EXPECT_TRUE(fs::is_directory(outside / "dir"));
}

TEST(ChatFileCommands, CreateAndCopyThroughTheCommandSurface) {
  testing::TestApp app;
  // A sheet is given here as an array of name and rows, the counterpart of the object form used
  // further down.
  auto created = app.call("chat_create_file",
                          {{"request", {{"conversationId", "c1"}, {"fileName", "表格"}, {"format", "excel"},
                                        {"sheets", Json::array({Json::array({"S", Json::array({Json::array({1, "a"})})})})}}}});
  ASSERT_TRUE(created) << created.error();
  const Json& file = (*created)["files"][0];
  EXPECT_EQ(file["name"], "表格.xlsx");
  EXPECT_EQ(file["mimeType"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");

  // The request as an array of its five values.
  auto as_array = app.call("chat_create_file", {{"request", Json::array({"c1", "n.md", "md", nullptr, nullptr})}});
  ASSERT_TRUE(as_array) << as_array.error();
  // Positions stand for conversationId, fileName, format, content and sheets, and null counts as
  // absent. Markdown without content is an empty file, since it gets no byte order mark as CSV
  // does.
  EXPECT_EQ((*as_array)["files"][0]["size"], 0);

  auto bad = app.call("chat_create_file", {{"request", {{"conversationId", "c1"}, {"format", "md"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid args `request` for command `chat_create_file`: missing field `fileName`");
  // The sheet is an object without `rows`. The message has the same form as for a field missing
  // from the request itself and does not say which sheet was at fault.
  bad = app.call("chat_create_file", {{"request", {{"conversationId", "c1"}, {"fileName", "x"}, {"format", "xlsx"},
                                                   {"sheets", Json::array({{{"name", "s"}}})}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid args `request` for command `chat_create_file`: missing field `rows`");

  const fs::path dest = app.home() / "copy.xlsx";
  // The source path is taken unchanged from the create reply, so that reply must hold a path the
  // copy accepts. `file` refers into `created`, which therefore has to live this long.
  auto copied = app.call("chat_copy_generated_file",
                         {{"sourcePath", file["path"]}, {"destinationPath", dest.string()}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, dest.string());
  EXPECT_EQ(fs::file_size(dest), file["size"].get<uint64_t>());
}

}  // namespace
}  // namespace quillory::chat_files
