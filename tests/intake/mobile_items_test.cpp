// Phone items: the small rules, the repeat filter on a fake clock, the body forms and the
// de-duplication in mobile_uploads.
#include "intake/mobile_items.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/siphash.h"
#include "media/media_cache.h"
#include "support/base64.h"
#include "testing/test_app.h"

namespace quillory::intake {
namespace {
namespace fs = std::filesystem;
using quillory::testing::RecordingShell;
using quillory::testing::TempDir;

// ---- SipHash against the published vectors ----

std::string le_hex(uint64_t v) {
  std::string out;
  // Lowest byte first, two digits each, to match how the vector file writes a hash:
  // 0x0102030405060708 gives "0807060504030201".
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", (v >> (8 * i)) & 0xff);
  return out;
}

// Each row of the vector file holds a length n and two hashes, for SipHash-1-3 and SipHash-2-4.
// The message is not stored: it is the n bytes 0, 1, 2 and so on up to n - 1.
TEST(SipHash, PublishedVectorsForOneThreeAndTwoFour) {
  std::ifstream in(std::string(QY_TESTDATA_DIR) + "/siphash/vectors.txt");
  ASSERT_TRUE(in) << "tests/data/siphash/vectors.txt";
  // The key is the 16 bytes 00 to 0f, read as two little-endian words, so the lowest byte of k0 is
  // 00.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int n = 0;
    // Room for 16 hex digits and the terminator; the %16s width below keeps sscanf within it.
    char v13[17] = {}, v24[17] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %16s %16s", &n, v13, v24), 3) << line;
    std::string message;
    for (int i = 0; i < n; ++i) message += static_cast<char>(i);
    SipHasher one_three(k0, k1, 1, 3), two_four(k0, k1, 2, 4);
    one_three.write(message);
    two_four.write(message);
    EXPECT_EQ(le_hex(one_three.finish()), v13) << "SipHash-1-3, length " << n;
    EXPECT_EQ(le_hex(two_four.finish()), v24) << "SipHash-2-4, length " << n;
    // Fed in two pieces at every split, and byte by byte: the same hash.
    for (int split = 0; split <= n; ++split) {
      // A split such as 3 of 10 leaves an unfinished 8-byte word that the second write must
      // complete. Splits 0 and n feed an empty piece, which must change nothing.
      SipHasher pieces(k0, k1, 1, 3);
      pieces.write(std::string_view(message).substr(0, split));
      pieces.write(std::string_view(message).substr(split));
      ASSERT_EQ(le_hex(pieces.finish()), v13) << n << " split at " << split;
    }
    SipHasher bytes(k0, k1, 1, 3);
    for (char c : message) bytes.write_u8(static_cast<uint8_t>(c));
    EXPECT_EQ(le_hex(bytes.finish()), v13);
    ++rows;
  }
  // Without this count an empty or shortened vector file would pass with little or nothing
  // checked.
  EXPECT_EQ(rows, 64);
}

TEST(MobileSignatures, TextLinkAndFileSignatures) {
  // The message: the text's bytes and 0xFF; the hash in hex without leading zeros.
  EXPECT_EQ(mobile_text_signature("hi"),
            fmt::format("mobile-text:2:{:x}", siphash13_zero_key(std::string("hi\xff", 3))));
  EXPECT_EQ(mobile_link_signature("http://a/b.jpg"),
            fmt::format("mobile-url:14:{:x}", siphash13_zero_key(std::string("http://a/b.jpg\xff"))));
  // kind, 0xFF, the length twice as 8 little-endian bytes, then the bytes.
  std::string message = std::string("image\xff", 6) + std::string("\x03\0\0\0\0\0\0\0", 8) +
                        std::string("\x03\0\0\0\0\0\0\0", 8) + "abc";
  EXPECT_EQ(mobile_file_signature("image", ByteSource::memory("abc")).value(),
            fmt::format("mobile-bytes:image:3:{:x}", siphash13_zero_key(message)));
  // The kind is part of both the prefix and the hashed message, so the same bytes sent as an image
  // and as a file are two different items.
  EXPECT_NE(mobile_file_signature("image", ByteSource::memory("abc")).value(),
            mobile_file_signature("file", ByteSource::memory("abc")).value());
  // SipHash-1-3 with the zero key of the empty message (Rust's DefaultHasher of nothing).
  EXPECT_EQ(siphash13_zero_key(""), 0xd1fba762150c532cULL);
}

// ---- small rules ----

TEST(MobileRules, QueryStrings) {
  // A plus and %20 both become a space, the empty pair between the two ampersands is dropped, and
  // a key without "=" gets an empty value. Broken escapes such as %zz or a cut-off %4 stay as they
  // were written.
  EXPECT_EQ(parse_query_string("token=ab&text=a+b%20c&&x&text2=%E4%BD%A0&bad=%zz%4"),
            (FieldMap{{"token", "ab"}, {"text", "a b c"}, {"x", ""}, {"text2", "你"}, {"bad", "%zz%4"}}));
  // Of a repeated key the last value wins, an empty key is kept, and only the first "=" splits, so
  // "k=x=y" gives "x=y".
  EXPECT_EQ(parse_query_string("a=1&a=2&=v&k=x=y"), (FieldMap{{"a", "2"}, {"", "v"}, {"k", "x=y"}}));
  // A lone 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(parse_query_string("t=%FF"), (FieldMap{{"t", "\xEF\xBF\xBD"}}));
  EXPECT_TRUE(parse_query_string("").empty());
}

TEST(MobileRules, FirstStringField) {
  Json item = parse_json(R"({"a":"  ","b":null,"c":[1],"d":12,"e":1.5,"f":true,"g":" x "})").value();
  // Keys are tried in the order asked for. The blank string, the null and the array are passed
  // over, and the number 12 is returned as text.
  EXPECT_EQ(first_string_field(&item, {"a", "b", "c", "d"}), "12");
  EXPECT_EQ(first_string_field(&item, {"e"}), "1.5");
  EXPECT_EQ(first_string_field(&item, {"f"}), "true");
  EXPECT_EQ(first_string_field(&item, {"missing", "g"}), " x ");  // as stored
  EXPECT_EQ(first_string_field(&item, {"a", "b", "c"}), std::nullopt);
  // A null pointer and an array both count as having no fields; "0" is not taken as an index into
  // the array.
  EXPECT_EQ(first_string_field(nullptr, {"a"}), std::nullopt);
  Json array = Json::array({1});
  EXPECT_EQ(first_string_field(&array, {"0"}), std::nullopt);
}

TEST(MobileRules, DataUrlFields) {
  // Two fields hold a data URL here, and "text" is the one chosen over "zzz".
  EXPECT_EQ(find_data_url_field({{"zzz", " data:x,AA== "}, {"text", "data:y,AA=="}}),
            (std::pair<std::string, std::string>("text", "data:y,AA==")));
  EXPECT_EQ(find_data_url_field({{"b", "data:b,"}, {"a", "plain"}, {"c", "data:c,"}}),
            (std::pair<std::string, std::string>("b", "data:b,")));
  EXPECT_EQ(find_data_url_field({{"image", "data"}, {"text", "hello"}}), std::nullopt);
  // Only a value that starts with "data:" counts, so "data" and "data;" do not.
  EXPECT_EQ(find_data_url_field({{"image", " data "}, {"x", "data;"}}), std::nullopt);
  // The prefix alone is enough here; whether anything usable follows it is not judged at this
  // step.
  EXPECT_EQ(find_data_url_field({{"image", "data:"}}),
            (std::pair<std::string, std::string>("image", "data:")));
}

// Parameters are read only after the first semicolon, with names matched regardless of case.
// Quotes protect a semicolon inside a value, and a backslash protects a quote. An unclosed quote
// gives no value, and "filename*" is not taken for "filename".
TEST(MobileRules, DispositionParametersAreTokens) {
  // A missing parameter (nullopt) and an empty one ("") are kept apart. The multipart reader meets
  // both: a part with an empty filename can still be a text field.
  struct Case {
    std::string line, param;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"(Content-Disposition: form-data; name="text")", "name", "text"},
      // The old plain search read the field name out of the filename parameter.
      {R"(Content-Disposition: form-data; filename="a.png"; name="upload")", "name", "upload"},
      {R"(Content-Disposition: form-data; filename="a.png")", "name", std::nullopt},
      {R"(Content-Disposition: form-data; filename="a.png")", "filename", "a.png"},
      {R"(Content-Disposition: form-data; name="f"; filename="")", "filename", ""},
      {R"(Content-Disposition: form-data; NAME="loud"; Filename="b.jpg")", "name", "loud"},
      {R"(Content-Disposition: form-data; name="f"; filename="b.jpg")", "filename", "b.jpg"},
      {R"(content-disposition: form-data; name=bare ; filename = "x y.png")", "name", "bare"},
      {R"(content-disposition: form-data; name=bare ; filename = "x y.png")", "filename", "x y.png"},
      {R"(Content-Disposition: form-data; name="a;b"; filename="c\"d.png")", "name", "a;b"},
      {R"(Content-Disposition: form-data; name="a;b"; filename="c\"d.png")", "filename", "c\"d.png"},
      {R"(Content-Disposition: form-data; name="open)", "name", std::nullopt},
      {R"(Content-Disposition: form-data; filename*=UTF-8''x.png)", "filename", std::nullopt},
      {R"(Content-Disposition: name="only-a-type")", "name", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(multipart_header_param(c.line, c.param), c.value) << c.line << " / " << c.param;
}

TEST(MobileRules, Kinds) {
  // An image type or extension is enough for "image", even against a video type: video/mp4 with
  // a.png is an image. A video extension likewise beats text/html. A name without a dot, "png", is
  // treated as its own extension.
  const std::tuple<std::string, std::string, std::string> by_mime[] = {
      {"IMAGE/PNG", "x", "image"},
      {"", "a.JPEG", "image"},
      {"", "a.tar.svg", "image"},
      {"video/mp4", "a.png", "image"},
      {"video/mp4", "a", "video"},
      {"", "clip.MKV", "video"},
      {"text/plain", "a.txt", "text"},
      {"application/octet-stream", "a.bin", "file"},
      {"", "png", "image"},
      {"", "手机内容", "file"},
      {"text/html", "a.webm", "video"},
  };
  for (const auto& [mime, name, kind] : by_mime)
    EXPECT_EQ(mobile_kind_from_mime(mime, name), kind) << mime << " " << name;
  // Any type containing "image" is an image, but "photo" must match as a whole, so "photos" falls
  // to "file". "context" ends up as text because it contains "text".
  const std::pair<std::string, std::string> by_type[] = {
      {"Image", "image"}, {"my-image-x", "image"}, {"picture", "image"}, {"PHOTO", "image"},
      {"photos", "file"}, {"Video", "video"},      {"text", "text"},     {"context", "text"},
      {"", "file"},       {"pdf", "file"},
  };
  for (const auto& [type, kind] : by_type) EXPECT_EQ(mobile_item_kind(type), kind) << type;
}

TEST(MobileRules, GeneratedNames) {
  // The type is compared exactly, case included: "text/plain" gives txt, but "Text/plain" and
  // "IMAGE/PNG" fall back to bin. Callers have to lower the case first.
  const std::pair<std::string, std::string> cases[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},      {"x/jpg", "jpg"},      {"image/gif", "gif"},
      {"image/webp", "webp"}, {"video/mp4", "mp4"},       {"text/plain", "txt"}, {"Text/plain", "bin"},
      {"IMAGE/PNG", "bin"},   {"application/pdf", "bin"}, {"", "bin"},
  };
  for (const auto& [mime, ext] : cases)
    EXPECT_EQ(mobile_file_name(mime, 1234), "手机文件_1234." + ext) << mime;
  // A time below zero is written as 0, so no minus sign gets into the name.
  EXPECT_EQ(mobile_file_name("", -5), "手机文件_0.bin");
}

// ---- the repeat filter ----

TEST(MobileRepeats, WindowsOnAFakeClock) {
  int64_t now = 100000;
  // The table reads the time through this lambda, so changing now moves its clock without any
  // waiting.
  RecentMobileSignatures table([&] { return now; });
  // Plays one delivery: claim the signature and, when it is new, confirm it with taken(). The
  // result says whether the item would have been stored.
  auto take = [&](const std::string& s) {
    SignatureClaim claim(table, s);
    if (claim.is_new()) claim.taken();
    return claim.is_new();
  };
  EXPECT_TRUE(take("a"));
  now += 2000;
  EXPECT_FALSE(take("a"));  // within 2.5 s
  now += 3000;
  // The refused look at 102000 moved the recorded time there, so at 105000 the age is 3000 ms and
  // past the window.
  EXPECT_TRUE(take("a"));  // 3 s after the repeat
  now += 2500;
  EXPECT_FALSE(take("a"));  // exactly 2.5 s: still a repeat

  // Every 2 s for 10 s: each repeat refreshes the time, so only the first is taken.
  int taken = 0;
  // Six sends, 2000 ms apart. If a repeat did not refresh the time, the third send would be 4000
  // ms from the first and would be taken again.
  for (int i = 0; i <= 5; ++i, now += 2000) taken += take("burst") ? 1 : 0;
  EXPECT_EQ(taken, 1);

  // Entries older than 8 s are forgotten at the next look.
  now += 8001;
  EXPECT_TRUE(take("b"));
  // Both "a" and "burst" were older than 8 s by then and were dropped during the look at "b",
  // which is the only entry left.
  EXPECT_EQ(table.size(), 1u);
  // A clock before the recorded time counts as age 0.
  now -= 60000;
  // The entry for "b" now lies 60 s in the future. Counting its age as 0 makes this a repeat; the
  // gap must not be read as a long time gone by.
  EXPECT_FALSE(take("b"));
}

TEST(MobileRepeats, AClaimNotTakenLeavesNoTrace) {
  int64_t now = 0;
  RecentMobileSignatures table([&] { return now; });
  {
    // This claim goes out of scope without taken(), as it does when a save fails, and its
    // signature must go with it.
    SignatureClaim failed(table, "x");
    EXPECT_TRUE(failed.is_new());
  }
  // The clock has not moved, so this claim can only be new because the first one was withdrawn,
  // not because a window ran out.
  SignatureClaim retry(table, "x");
  EXPECT_TRUE(retry.is_new());
}

TEST(MobileRepeats, TwoThreadsWithOneNewItemTakeItOnce) {
  RecentMobileSignatures table;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Eight threads claim the same signature at about the same time. The sleep before taken()
      // keeps the first claim open while the others arrive, so the table has to hold them off on
      // account of an unfinished claim too, not just a recorded one.
      SignatureClaim claim(table, "same");
      if (!claim.is_new()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a save under way
      ++taken;
      claim.taken();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
}

// ---- the body forms ----

class MobileItems : public ::testing::Test {
 protected:
  // The table's clock reads now_ through this, and now_ is declared before table_ so that it is
  // set when the table is built. ctx_ only points at the shell and the table, which the fixture
  // owns.
  MobileItems() : table_([this] { return now_; }) {
    ctx_.data_dir = dir_.path();
    ctx_.shell = &shell_;
    ctx_.signatures = &table_;
  }

  // Sends a body held in memory through the upload handler. An empty type leaves the content-type
  // header out, which is how a request without a type is tested; otherwise the type replaces one
  // given in headers.
  Result<std::string> upload(const std::string& type, const std::string& body, const FieldMap& query = {},
                             HeaderMap headers = {}) {
    if (!type.empty()) headers["content-type"] = type;
    return handle_mobile_upload(ctx_, headers, query, ByteSource::memory(body));
  }
  // The announced items, in the order the shell recorded them. A repeat that is answered but not
  // announced does not show up here.
  std::vector<Json> items() const {
    std::vector<Json> out;
    for (const auto& e : shell_.events())
      if (e.name == kMobileDataReceived) out.push_back(e.payload);
    return out;
  }
  std::vector<fs::path> uploads() const {
    std::vector<fs::path> out;
    // The folder need not exist before the first save, and directory_iterator would throw on a
    // missing one.
    if (!fs::exists(dir_.path() / kMobileUploadsFolder)) return out;
    for (const auto& e : fs::directory_iterator(dir_.path() / kMobileUploadsFolder)) out.push_back(e.path());
    // Directory order is unspecified, so the paths are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  void later(int64_t ms) { now_ += ms; }

  TempDir dir_;
  RecordingShell shell_;
  int64_t now_ = 1'000'000;
  RecentMobileSignatures table_;
  MobileItemsContext ctx_;
};

// The eight signature bytes of a PNG followed by plain text. It is no real picture, which is
// enough because the tests only compare bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

std::string multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
  // Text before the first delimiter belongs to no part and has to be skipped. The line break
  // written after each content belongs to the next delimiter, so it must not end up in the saved
  // file.
  std::string body = "preamble\r\n";
  for (const auto& [head, content] : parts)
    body += "--" + boundary + "\r\n" + head + "\r\n\r\n" + content + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

TEST_F(MobileItems, GetQueries) {
  EXPECT_EQ(handle_mobile_get(ctx_, {{"token", "t"}}).value(), "connected");
  // A blank "text" ends the search: "content" is not tried in its place, and nothing is announced.
  EXPECT_EQ(handle_mobile_get(ctx_, {{"text", "  "}, {"content", "ignored"}}).value(), "connected");
  // "message" is another accepted name for the text. The content keeps its outer spaces, while the
  // signature below is made from the trimmed "hello".
  EXPECT_EQ(handle_mobile_get(ctx_, {{"message", " hello "}}).value(), "text received");
  ASSERT_EQ(items().size(), 1u);
  // The item's id and time of receipt come last; the library item takes both.
  Json first = items()[0];
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(first["createdAt"].is_number_integer());
  // Both values differ from run to run, so they are removed before the rest is compared as one
  // string.
  first.erase("id");
  first.erase("createdAt");
  EXPECT_EQ(
      dump_json(first),
      fmt::format(
          R"({{"type":"text","content":" hello ","name":"手机文本","mobileSignature":"{}","isQuickAccess":false}})",
          mobile_text_signature("hello")));
  const std::string url = "data:image/png;base64," + encode_base64(kPng);
  // A text that is a data URL is decoded and saved as a file, named by the "filename" field.
  EXPECT_EQ(handle_mobile_get(ctx_, {{"text", url}, {"filename", "shot.png"}}).value(), "file received");
  ASSERT_EQ(items().size(), 2u);
  EXPECT_EQ(items()[1]["type"], "image");
  EXPECT_EQ(items()[1]["name"], "shot.png");
  EXPECT_EQ(testing::read_text(items()[1]["path"].get<std::string>()), kPng);
}

TEST_F(MobileItems, SameTextTwiceThenLater) {
  EXPECT_EQ(upload("text/plain", "note").value(), "text received");
  later(2000);
  // The phone gets the same answer as for a new text, but no second item is announced.
  EXPECT_EQ(upload("text/plain", " note\n").value(), "text received");  // the same once trimmed
  EXPECT_EQ(items().size(), 1u);
  later(3000);
  EXPECT_EQ(upload("text/plain", "note").value(), "text received");
  // The repeat at 2000 ms refreshed the time, so this last send is 3000 ms after it and counts as
  // new.
  EXPECT_EQ(items().size(), 2u);
}

TEST_F(MobileItems, SamePhotoIsSavedOnceAndReusedLater) {
  EXPECT_EQ(upload("image/png", kPng, {{"name", "p.png"}}).value(), "file received");
  later(2000);
  EXPECT_EQ(upload("image/png", kPng, {{"name", "p.png"}}).value(), "file received");
  EXPECT_EQ(items().size(), 1u);
  later(3000);
  EXPECT_EQ(upload("image/png", kPng, {{"name", "p.png"}}).value(), "file received");
  ASSERT_EQ(items().size(), 2u);
  // Past the repeat window the photo is announced again, but its path is that of the file already
  // saved, so the folder still holds one file.
  EXPECT_EQ(items()[0]["path"], items()[1]["path"]);
  EXPECT_EQ(uploads().size(), 1u);
  // The same bytes as another kind: another signature, taken at once; another extension, so
  // another file.
  EXPECT_EQ(upload("application/octet-stream", kPng, {{"name", "p.bin"}}).value(), "file received");
  ASSERT_EQ(items().size(), 3u);
  EXPECT_EQ(items()[2]["type"], "file");
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(MobileItems, AFailedSaveCanBeRetriedAtOnce) {
  // mobile_uploads cannot be made: a file holds its name.
  testing::write_text(dir_.path() / kMobileUploadsFolder, "in the way");
  // The save must fail with an error and announce nothing, so the phone is not told that the item
  // arrived.
  auto failed = upload("image/png", kPng, {{"name", "p.png"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(items().empty());
  fs::remove(dir_.path() / kMobileUploadsFolder);
  later(100);
  // Had the signature been recorded before the save, this retry would be answered as received
  // while nothing was stored.
  EXPECT_EQ(upload("image/png", kPng, {{"name", "p.png"}}).value(), "file received");
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(MobileItems, MultipartForms) {
  // Two file parts and a text field. Once a file has come in, the text field is dropped, so two
  // items are expected and not three.
  const std::string two_files = multipart(
      "XyZ",
      {{"Content-Disposition: form-data; name=\"a\"; filename=\"one.png\"\r\nContent-Type: image/png", kPng},
       {"Content-Disposition: form-data; name=\"b\"; filename=\"two.mp4\"\r\ncontent-type: video/mp4",
        "movie"},
       {"Content-Disposition: form-data; name=\"text\"", "not used: files came"}});
  EXPECT_EQ(upload("multipart/form-data; boundary=XyZ", two_files).value(), "2 item(s) received");
  ASSERT_EQ(items().size(), 2u);
  EXPECT_EQ(items()[0]["type"], "image");
  EXPECT_EQ(items()[1]["type"], "video");
  EXPECT_EQ(testing::read_text(items()[1]["path"].get<std::string>()), "movie");

  // A quoted boundary is used without its quotes.
  EXPECT_EQ(upload("Multipart/Form-Data; charset=utf-8; boundary=\"q-b\"",
                   multipart("q-b", {{"Content-Disposition: form-data; name=\"text\"", "  hi there  "}}))
                .value(),
            "1 item(s) received");
  // Text from a multipart field is stored trimmed, unlike the text of a GET query, which keeps its
  // spaces.
  EXPECT_EQ(items().back()["content"], "hi there");
  EXPECT_EQ(upload("multipart/form-data; boundary=b",
                   multipart("b", {{"Content-Disposition: form-data; name=\"text\"", "   "}}))
                .value(),
            "0 item(s) received");
  // An empty filename with the name text: a text field.
  EXPECT_EQ(
      upload("multipart/form-data; boundary=b",
             multipart("b", {{"Content-Disposition: form-data; name=\"text\"; filename=\"\"", "typed"}}))
          .value(),
      "1 item(s) received");
  EXPECT_EQ(items().back()["content"], "typed");
  // The filename before the name: still a file part named by its filename.
  EXPECT_EQ(
      upload(
          "multipart/form-data; boundary=b",
          multipart("b", {{"Content-Disposition: form-data; filename=\"first.gif\"; name=\"f\"", "GIF89a"}}))
          .value(),
      "1 item(s) received");
  EXPECT_EQ(items().back()["name"], "first.gif");
  // This part has no Content-Type, so the kind comes from the .gif extension.
  EXPECT_EQ(items().back()["type"], "image");
  // A data URL among the text fields.
  EXPECT_EQ(upload("multipart/form-data; boundary=b",
                   multipart("b", {{"Content-Disposition: form-data; name=\"image\"",
                                    "data:image/png;base64," + encode_base64(kPng + "2")},
                                   {"Content-Disposition: form-data; name=\"fileName\"", "from-field.png"}}))
                .value(),
            "1 item(s) received");
  // The data URL is saved under the name from the "fileName" field. Its picture has a "2" added
  // because the clock stands still in this test: plain kPng was accepted earlier and would be
  // filtered out as a repeat.
  EXPECT_EQ(items().back()["name"], "from-field.png");

  // The boundary has to come from the header; it is not guessed from the "--x" in the body.
  auto missing = upload("multipart/form-data", "--x\r\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing multipart boundary");
}

TEST_F(MobileItems, JsonBodies) {
  EXPECT_EQ(upload("application/json", "[]").value(), "0 item(s) received");
  // When the object has an "items" array, its entries are the items, and the "text" beside it is
  // ignored.
  EXPECT_EQ(
      upload("application/json; charset=utf-8", R"({"items":[{"text":"a"},{"message":"b"}],"text":"x"})")
          .value(),
      "2 item(s) received");
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(upload("application/json", R"("just a string")").error().text(), "json body must be object or array");
  EXPECT_EQ(upload("application/json", R"([{"text":"c"}, 5])").error().text(), "json body must be object or array");
  // Entries are handled one by one: "c" was stored and announced before the 5 caused the error,
  // and it is not taken back.
  EXPECT_EQ(items().size(), 3u);  // the item before the error stays
  // A JSON object with nothing usable is an error, whereas a blank multipart field or an empty
  // array just counts 0 items.
  EXPECT_EQ(upload("application/json", R"({"text":"   "})").error().text(), "unsupported json payload");
  EXPECT_FALSE(upload("application/json", "{broken"));

  EXPECT_EQ(upload("application/json", R"({"url":"https://example.com/a/photo.jpg","name":12})").value(),
            "1 item(s) received");
  // The kind comes from the .jpg in the link. With no text given, the name also serves as the
  // content, and the number 12 has become the string "12".
  Json link = items().back();
  EXPECT_TRUE(link["id"].is_string() && link["createdAt"].is_number_integer());
  link.erase("id");
  link.erase("createdAt");
  EXPECT_EQ(
      dump_json(link),
      fmt::format(
          R"({{"type":"image","content":"12","name":"12","path":"https://example.com/a/photo.jpg","url":"https://example.com/a/photo.jpg","mobileSignature":"{}","isQuickAccess":false}})",
          mobile_link_signature("https://example.com/a/photo.jpg")));
  EXPECT_EQ(upload("application/json", R"({"url":"https://example.com/page","text":"look"})").value(),
            "1 item(s) received");
  // The link has no known extension, so the kind is "file".
  EXPECT_EQ(items().back()["type"], "file");
  EXPECT_EQ(items().back()["content"], "look");

  // A data URL field, a base64 field with a type.
  EXPECT_EQ(upload("application/json",
                   fmt::format(R"({{"dataUrl":"data:image/png;base64,{}"}})", encode_base64(kPng)))
                .value(),
            "1 item(s) received");
  // No name was sent, so one is made from the time and the data URL's type.
  EXPECT_TRUE(
      std::regex_match(items().back()["name"].get<std::string>(), std::regex("手机文件_[0-9]+\\.png")));
  EXPECT_EQ(items().back()["type"], "image");
  EXPECT_EQ(upload("application/json", fmt::format(R"({{"base64":" {} ","type":"video","name":"v.bin"}})",
                                                   encode_base64("frames")))
                .value(),
            "1 item(s) received");
  // The declared type decides here, not the .bin in the name. The spaces around the base64 text
  // are trimmed before decoding.
  EXPECT_EQ(items().back()["type"], "video");
  // 33 is the code of "!", and the offset counts from the start of the base64 text.
  EXPECT_EQ(upload("application/json", R"({"base64":"!!"})").error().text(), "Invalid symbol 33, offset 0.");
  // Data that is no data URL is passed over for the next field.
  EXPECT_EQ(upload("application/json", R"({"data":"plain","text":"fallback"})").value(),
            "1 item(s) received");
  EXPECT_EQ(items().back()["content"], "fallback");
}

TEST_F(MobileItems, FormAndTextBodies) {
  // An empty "text" field in a form is still an item with empty content, unlike a blank text in a
  // GET query.
  EXPECT_EQ(upload("application/x-www-form-urlencoded", "text=").value(), "text received");
  EXPECT_EQ(items().back()["content"], "");
  // "a" is not a known text field and is passed over; "content" is decoded, so its plus becomes a
  // space.
  EXPECT_EQ(upload("application/x-www-form-urlencoded", "a=1&content=x+y").value(), "text received");
  EXPECT_EQ(items().back()["content"], "x y");
  // A form with no item goes on as a text body.
  EXPECT_EQ(upload("application/x-www-form-urlencoded", "free words").value(), "text received");
  EXPECT_EQ(items().back()["content"], "free words");

  const std::string png_url = "data:image/png;base64," + encode_base64(kPng);
  EXPECT_EQ(upload("text/plain", "  " + png_url + "\n").value(), "file received");
  EXPECT_EQ(items().back()["type"], "image");
  EXPECT_TRUE(
      std::regex_match(items().back()["name"].get<std::string>(), std::regex("手机文件_[0-9]+\\.png")));
  EXPECT_EQ(upload("", "no type at all").value(), "text received");
  // White space only goes on as a raw file.
  EXPECT_EQ(upload("text/plain", " \n ", {{"name", "blank.txt"}}).value(), "file received");
  // The body is blank but not empty, so it is saved as a file, and its text/plain type makes the
  // kind "text".
  EXPECT_EQ(items().back()["type"], "text");

  // Only a body of zero bytes is refused, whatever its type.
  EXPECT_EQ(upload("text/plain", "").error().text(), "empty mobile request");
  EXPECT_EQ(upload("application/octet-stream", "").error().text(), "empty mobile request");
}

TEST_F(MobileItems, RawFilesStayInsideTheFolder) {
  EXPECT_EQ(upload("image/png", kPng, {}, {{"x-file-name", "../../a.png"}}).value(), "file received");
  const Json item = items().back();
  // The item shows the name just as it was sent; only the name on disk is cleaned.
  EXPECT_EQ(item["name"], "../../a.png");
  const fs::path saved = item["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), dir_.path() / kMobileUploadsFolder);
  // Separators became "_", then the leading dots were trimmed: "_.._a.png".
  EXPECT_TRUE(saved.filename().string().ends_with("__.._a.png")) << saved;
  // This is where "../../a.png" would land if it were joined to the uploads folder unchanged.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "a.png"));
  // The query's name wins over the header, also when empty.
  EXPECT_EQ(upload("image/jpeg", "jpeg-bytes", {{"name", ""}}, {{"x-file-name", "h.jpg"}}).value(),
            "file received");
  // The empty name from the query is kept and the header is not used, so the kind can only come
  // from the image/jpeg type.
  EXPECT_EQ(items().back()["name"], "");
  EXPECT_EQ(items().back()["type"], "image");
  // mobile_file_name compares case exactly, so the .mp4 ending shows that the type was lowered
  // before the name was made.
  EXPECT_EQ(upload("Video/MP4", "mp4-bytes").value(), "file received");
  EXPECT_TRUE(
      std::regex_match(items().back()["name"].get<std::string>(), std::regex("手机文件_[0-9]+\\.mp4")));
}

// A file-backed body (as the server spools it) reads as the same bytes: a delimiter that lies
// across two read blocks is found, and a whole file is stored by naming it.
TEST_F(MobileItems, SpooledBodiesGiveTheSameItems) {
  // The first part's content is sized so that the second delimiter starts two bytes before the
  // end of the first block the search from the first part reads.
  const std::string head = "Content-Disposition: form-data; name=\"f\"; filename=\"big.mp4\"";
  const uint64_t part_start = std::string("preamble\r\n--bnd\r\n").size();
  // Eight bytes are left for the blank line after the head (4), the line break before the
  // delimiter (2) and the two bytes the delimiter must reach back into the block. The second
  // "--bnd" thus starts at part_start + 1048576 - 2.
  std::string big((1u << 20) - 8 - head.size(), 'v');
  // The pattern repeats every 23 bytes, which does not divide the block size, so a block that is
  // skipped, doubled or out of place changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::string body = multipart(
      "bnd", {{head, big}, {"Content-Disposition: form-data; name=\"g\"; filename=\"small.png\"", kPng}});
  const uint64_t second = part_start + (1u << 20) - 2;
  // Checks the arithmetic above: if the helper or the head changed, the delimiter might no longer
  // cross the block edge and the test would prove nothing.
  ASSERT_EQ(body.find("--bnd", part_start), second);
  const fs::path spool = dir_.path() / "spool.bin";
  testing::write_text(spool, body);
  int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The pointer is null, but shared_ptr still runs its deleter, so the descriptor is closed when
  // the last copy of keep goes away.
  auto keep = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  ByteSource source = ByteSource::file(fd, body.size(), keep);
  // find() across blocks matches the memory search at every start.
  EXPECT_EQ(source.find("--bnd", part_start).value(), second);
  // Starts before, just before, at and just after the second delimiter; from second + 1 the
  // closing "--bnd--" is next. The last start leaves only three bytes, too few for a match.
  for (uint64_t from : {uint64_t{0}, uint64_t{20}, second - 1, second, second + 1, uint64_t{body.size() - 3}})
    EXPECT_EQ(source.find("--bnd", from).value(), ByteSource::memory(body).find("--bnd", from).value())
        << from;
  HeaderMap headers{{"content-type", "multipart/form-data; boundary=bnd"}};
  EXPECT_EQ(handle_mobile_upload(ctx_, headers, {}, source).value(), "2 item(s) received");
  ASSERT_EQ(items().size(), 2u);
  // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of content twice.
  EXPECT_TRUE(testing::read_text(items()[0]["path"].get<std::string>()) == big);
  EXPECT_EQ(testing::read_text(items()[1]["path"].get<std::string>()), kPng);
  // The same content sent again as memory: reused, not copied again.
  later(5000);
  // Five seconds are past the repeat window, so both items are announced again, yet they point at
  // the files that were saved from the spooled body.
  EXPECT_EQ(handle_mobile_upload(ctx_, headers, {}, ByteSource::memory(body)).value(), "2 item(s) received");
  EXPECT_EQ(items()[2]["path"], items()[0]["path"]);
  EXPECT_EQ(uploads().size(), 2u);
}

TEST(MobileByteSource, AnUnnamedFileIsStoredWholeByName) {
  TempDir dir;
  // O_TMPFILE makes a file without a directory entry. Not every file system supports it, hence the
  // skip.
  int fd = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) GTEST_SKIP() << "no unnamed files here";
  ASSERT_EQ(::write(fd, "payload", 7), 7);
  auto keep = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  ByteSource whole = ByteSource::file(fd, 7, keep);
  ASSERT_TRUE(whole.store_as(dir / "whole.bin"));
  // A slice covers only part of the file, so it cannot be stored by naming the whole: offset 3,
  // length 4 of "payload" must give "load".
  ASSERT_TRUE(whole.slice(3, 4).store_as(dir / "part.bin"));
  EXPECT_EQ(testing::read_text(dir / "whole.bin"), "payload");
  EXPECT_EQ(testing::read_text(dir / "part.bin"), "load");
  // A read past the end is cut short: from offset 5 only "ad" is left of the 10 bytes asked for.
  EXPECT_EQ(whole.read(5, 10).value(), "ad");
  // The limit of 6 is below the 7 bytes held, so the read fails and does not return a shortened
  // body.
  EXPECT_EQ(whole.read_all(6).error().text(), kBodyTooLarge);
  // No temporary sibling is left.
  size_t entries = 0;
  // A name starting with a dot adds 100, so one leftover sibling breaks the total of 2 even if a
  // stored file were missing.
  for (const auto& e : fs::directory_iterator(dir.path()))
    entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace quillory::intake
