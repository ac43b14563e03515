// The routes over real sockets, with a client that keeps the credential it was handed: pairing
// (with its mended limits), hello and heartbeat, the gates, and image drags in chunks.
#include "bridge_fixture.h"
#include "browser_extension/extension_status.h"
#include "browser_extension/image_drags.h"
#include "media/media_cache.h"
#include "support/base64.h"
#include "support/files.h"
#include "testing/test_app.h"

namespace quillory::browser_extension {
namespace {

using namespace testing_support;
using quillory::testing::read_text;

// Adds to the bridge fixture what these tests read and send over and over: recorded shell events
// by name, the status as the pages would see it, and drag messages with their payload.
class BridgeRoutes : public BridgeFixture {
 protected:
  // Returns copies in the order they were sent, so a test can check both how many windows were
  // told and which came first.
  std::vector<quillory::testing::RecordingShell::Event> events_named(std::string_view name) {
    std::vector<quillory::testing::RecordingShell::Event> out;
    for (auto& e : shell_.events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Both browsers are reported as installed, so what differs in the result comes from the bridge's
  // own state. Index 0 is Chrome and index 1 is Edge.
  Json status() {
    BrowserDetection chrome{BrowserKind::Chrome, true, "/usr/bin/chrome", "120.0"};
    BrowserDetection edge{BrowserKind::Edge, true, "/usr/bin/edge", "120.0"};
    return build_extension_status(state_, chrome, edge);
  }
  // The type has to match the route the message is posted to, or the answer is
  // message_type_mismatch before the payload matters.
  Json drag(std::string_view type, Json payload, const std::string& credential) {
    Json m = with_credential(message(type), credential);
    m["payload"] = std::move(payload);
    return m;
  }
};

TEST_F(BridgeRoutes, PairThenHelloConnects) {
  // No window has been opened yet, so even a well-formed request is turned away.
  Answer refused = post("/v1/pair", message("pair_request"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "pairing_not_active");

  const std::string credential = pair();
  ASSERT_EQ(credential.size(), 64u);
  // The pairing is written through to the file.
  auto saved = parse_pairing_config(read_text(config_path()));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->paired_extensions.contains("chrome:" + kExtensionId));
  // Pairing alone does not make the extension connected. It takes a hello with the new credential,
  // and until then the status keeps waiting, with its own message.
  EXPECT_EQ(status()["extensions"][0]["status"], "waiting_for_pairing");
  EXPECT_EQ(status()["extensions"][0]["message"], "扩展已授权，正在建立连接");
  EXPECT_TRUE(events_named(kStatusChangedEvent).empty()) << "pairing itself records no presence";

  // The hello is what records the extension's version and presence, and it answers with the
  // interval at which heartbeats are expected.
  Answer hello = post("/v1/hello", with_credential(message("extension_hello"), credential));
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, R"({"desktopVersion":"7.0.0","heartbeatSeconds":60,"ok":true,"protocolVersion":2})");
  Json s = status();
  EXPECT_EQ(s["extensions"][0]["status"], "connected");
  EXPECT_EQ(s["extensions"][0]["extensionId"], kExtensionId);
  EXPECT_EQ(s["extensions"][0]["extensionVersion"], "1.2.0");
  EXPECT_EQ(s["extensions"][1]["status"], "extension_not_installed");
  auto changed = events_named(kStatusChangedEvent);
  ASSERT_EQ(changed.size(), 1u);
  // An empty label addresses every window. The event has no payload: it only says that the status
  // should be fetched again.
  EXPECT_EQ(changed[0].label, "");
  EXPECT_TRUE(changed[0].payload.is_null());

  for (int beat = 0; beat < 3; ++beat) {
    Answer a = post("/v1/heartbeat", with_credential(message("heartbeat"), credential));
    EXPECT_EQ(a.status, 200);
  }
  // One event from the hello and one from each of the three heartbeats, although the status stayed
  // "connected" throughout.
  EXPECT_EQ(events_named(kStatusChangedEvent).size(), 4u);
}

TEST_F(BridgeRoutes, PairingGivesOneCredentialToOneExtension) {
  // The first pairing ties the open window to this extension id. The window itself stays open,
  // which the next two requests depend on.
  const std::string first = pair();
  // The same extension may pair again inside the window and gets the same credential.
  Answer again = post("/v1/pair", message("pair_request"));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json["credential"], first);
  // Unlike the hello and drag answers, the pairing answer has no "ok" member.
  EXPECT_EQ(again.body.find("\"ok\""), std::string::npos);
  // Another program with an Origin of its own cannot take the still-open window.
  Answer other = post("/v1/pair", message("pair_request", BrowserKind::Chrome, kOtherId), kOtherId);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.error(), "pairing_not_active");
  // The refused request must not have left a record behind, so the file still lists one extension.
  auto saved = parse_pairing_config(read_text(config_path()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->paired_extensions.size(), 1u);
  // A window for Chrome does not admit Edge.
  Answer edge = post("/v1/pair", message("pair_request", BrowserKind::Edge));
  EXPECT_EQ(edge.status, 403);
  // A failed installation's window admits nothing.
  open_pairing_window(state_, BrowserKind::Edge, ConnectionState::Error,
                      "安装包中没有找到浏览器扩展资源，请先运行扩展构建");
  EXPECT_EQ(post("/v1/pair", message("pair_request", BrowserKind::Edge)).error(), "pairing_not_active");
  // Opening again replaces the error window, but while files are being prepared there is nothing
  // for the browser to load, so pairing stays closed.
  open_pairing_window(state_, BrowserKind::Edge, ConnectionState::Installing, "正在准备扩展文件");
  EXPECT_EQ(post("/v1/pair", message("pair_request", BrowserKind::Edge)).error(), "pairing_not_active");
  open_pairing_window(state_, BrowserKind::Edge, ConnectionState::WaitingForBrowserConfirmation, "load it");
  // Same request, same browser: the window's state is the one thing that changed since the
  // refusals.
  EXPECT_EQ(post("/v1/pair", message("pair_request", BrowserKind::Edge)).status, 200);
}

TEST_F(BridgeRoutes, CredentialGate) {
  const std::string credential = pair();
  // The upper-case form has to pass, as hex digits are compared without regard to case.
  std::string upper = credential;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    Json message;
    int status;
  };
  Json without = message("extension_hello");
  // A null credential is answered like a missing one, with 401, and does not make the message
  // unreadable.
  Json null_credential = message("extension_hello");
  null_credential["credential"] = nullptr;
  // The credential is genuine but was given for Chrome. Since the browser is part of what it is
  // computed from, it fails for Edge.
  Json edge = with_credential(message("extension_hello", BrowserKind::Edge), credential);
  const Case cases[] = {
      {without, 401},
      {null_credential, 401},
      {with_credential(message("extension_hello"), credential.substr(0, 63)), 401},
      {with_credential(message("extension_hello"), credential.substr(0, 62)), 401},
      {edge, 401},
      {with_credential(message("extension_hello"), upper), 200},
      {with_credential(message("extension_hello"), credential), 200},
  };
  // All refusals share one code, so the answer does not tell a missing credential from a shortened
  // or misplaced one.
  for (const auto& c : cases) {
    Answer a = post("/v1/hello", c.message);
    EXPECT_EQ(a.status, c.status) << dump_json(c.message);
    if (c.status == 401) {
      EXPECT_EQ(a.error(), "invalid_pairing_credential");
    }
  }
}

TEST_F(BridgeRoutes, RouteTypeAndVersionGates) {
  const std::string credential = pair();
  // A valid credential with the wrong type for the route, so the mismatch is the one reason left
  // for a refusal.
  Json m = with_credential(message("heartbeat"), credential);
  EXPECT_EQ(post("/v1/hello", m).error(), "message_type_mismatch");
  // Paths are matched exactly: neither a trailing slash nor a query string is removed first.
  EXPECT_EQ(post("/v1/hello/", m).error(), "unknown_endpoint");
  EXPECT_EQ(post("/v1/hello?x=1", m).status, 404);
  // The version is 65 characters and the credential is empty. Getting the version error shows
  // which check runs first.
  Json long_version = with_credential(
      message("extension_hello", BrowserKind::Chrome, kExtensionId, std::string(65, '1')), "");
  EXPECT_EQ(post("/v1/hello", long_version).error(), "invalid_extension_version") << "before the credential";
  // "1.1." plus 60 zeros makes 64 characters, the longest version accepted here. It still reads as
  // 1.1 and so is not outdated.
  Json max_version = with_credential(
      message("extension_hello", BrowserKind::Chrome, kExtensionId, "1.1." + std::string(60, '0')),
      credential);
  EXPECT_EQ(post("/v1/hello", max_version).status, 200);

  Answer old = post(
      "/v1/hello",
      with_credential(message("extension_hello", BrowserKind::Chrome, kExtensionId, "1.0.9"), credential));
  // An extension older than 1.1 is refused with the protocol version the desktop speaks, even
  // though its credential is right.
  EXPECT_EQ(old.status, 426);
  EXPECT_EQ(old.body, R"({"error":"extension_outdated","protocolVersion":2})");
  // The refused hello is still recorded, version included, so the user can be told to update the
  // extension.
  EXPECT_EQ(status()["extensions"][0]["status"], "outdated");
  EXPECT_EQ(status()["extensions"][0]["message"], "网页采集插件需要更新");
  EXPECT_EQ(status()["extensions"][0]["extensionVersion"], "1.0.9");
  // Both sit at the lower limit: two numbers are enough, and a fourth one does no harm. Either
  // hello also clears the outdated mark.
  for (const char* accepted : {"1.1", "1.1.0.7"}) {
    Answer a = post(
        "/v1/hello",
        with_credential(message("extension_hello", BrowserKind::Chrome, kExtensionId, accepted), credential));
    EXPECT_EQ(a.status, 200) << accepted;
  }
  EXPECT_EQ(status()["extensions"][0]["status"], "connected");

  // Another protocol: outdated on every route; the chunk route leaves the presence alone.
  Json v1 = with_credential(message("extension_hello"), credential);
  v1["protocolVersion"] = 1;
  EXPECT_EQ(post("/v1/hello", v1).status, 426);
  EXPECT_EQ(status()["extensions"][0]["status"], "outdated");
  // Brings the status back to connected, so that the next check can show the chunk route leaving
  // it alone.
  post("/v1/hello", with_credential(message("extension_hello"), credential));
  // An empty payload is enough, because the protocol version is checked before the payload is
  // looked at.
  Json chunk = drag("image_drag_chunk", Json::object(), credential);
  chunk["protocolVersion"] = 1;
  EXPECT_EQ(post("/v1/image-drag-chunk", chunk).status, 426);
  EXPECT_EQ(status()["extensions"][0]["status"], "connected");

  // Pairing with protocol 3 inside a window: outdated, and the window is gone.
  open_pairing_window(state_, BrowserKind::Edge, ConnectionState::WaitingForPairing, "m");
  Json p3 = message("pair_request", BrowserKind::Edge);
  p3["protocolVersion"] = 3;
  // The version check comes after the window opened, and failing it closes the window: a retry has
  // to start from the desktop again.
  EXPECT_EQ(post("/v1/pair", p3).status, 426);
  std::lock_guard lock(state_.runtime.mutex);
  EXPECT_FALSE(state_.runtime.value.pairing_windows.contains(BrowserKind::Edge));
  // The presence is recorded for an Edge extension that has not been paired, so the status can
  // show it as outdated.
  EXPECT_TRUE(state_.runtime.value.extensions.at(BrowserKind::Edge).outdated);
}

// A real PNG in three chunks: announced to main then edge, accepted, stored byte for byte.
TEST_F(BridgeRoutes, ThreeChunkPngReachesTheUploadsCache) {
  const std::string credential = pair();
  const std::string png = make_png(640, 480);
  const std::string data_url = "data:image/png;base64," + encode_base64(png);
  // The checks need exact chunk sizes; an even split in three.
  const size_t third = (data_url.size() + 2) / 3;
  for (int i = 0; i < 3; ++i) {
    // The spaces around the id are trimmed before it is checked and stored. The answer shows the
    // trimmed form, and the announcement below finds the upload although it sends the id without
    // them.
    Json payload = {{"dragId", " drag-0001 "},
                    {"uploadId", "upload-0001"},
                    {"chunkIndex", i},
                    {"totalChunks", 3},
                    {"dataChunk", data_url.substr(i * third, third)}};
    Answer a = post("/v1/image-drag-chunk", drag("image_drag_chunk", payload, credential));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, fmt::format(R"({{"chunkIndex":{},"dragId":"drag-0001","ok":true}})", i));
  }
  // No dataUrl is sent: uploadId joins the announcement to the chunks received before it. The ftp
  // address is not refused here because a drag of kind "data" does not depend on its imageUrl.
  Json started = {{"dragId", "drag-0001"},
                  {"uploadId", "upload-0001"},
                  {"kind", "data"},
                  {"imageUrl", "ftp://x.test/a.png"},
                  {"pageUrl", "https://site.test/page"},
                  {"pageTitle", std::string(600, 'p')},
                  {"imageTitle", "猫"},
                  {"width", 4},
                  {"height", 3}};
  Answer a = post("/v1/image-drag-started", drag("image_drag_started", started, credential));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"dragId":"drag-0001","ok":true})");
  auto announced = events_named(kDragStartedEvent);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].label, "main");
  EXPECT_EQ(announced[1].label, "edge");
  // The announcement carries the id alone. The image and the page's details stay in the runtime
  // until the drag is accepted.
  EXPECT_EQ(announced[0].payload, Json({{"dragId", "drag-0001"}}));

  quillory::testing::TempDir data;
  // Accepting takes the pending drag, stores its image below the given data folder and tells the
  // windows. The result is an error, or whether there was a drag to take.
  auto taken = accept_current_web_drag(state_, &shell_, data.path());
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(*taken);
  auto committed = events_named(kDropCommittedEvent);
  ASSERT_EQ(committed.size(), 2u);
  // The order is the reverse of the announcement: edge hears first, with just the id, and main
  // comes last with the full drop. Other tests count on main's event being the last one.
  EXPECT_EQ(committed[0].label, "edge");
  EXPECT_EQ(committed[0].payload, Json({{"dragId", "drag-0001"}}));
  EXPECT_EQ(committed[1].label, "main");
  const Json& drop = committed[1].payload;
  std::vector<std::string> keys;
  for (auto it = drop.begin(); it != drop.end(); ++it) keys.push_back(it.key());
  // Every key is present in this order even when its value is null, so the receiver can rely on a
  // fixed shape.
  EXPECT_EQ(keys, (std::vector<std::string>{"dragId", "browser", "extensionId", "kind", "imageUrl", "dataUrl",
                                            "localPath", "pageUrl", "pageTitle", "imageTitle", "alt", "width",
                                            "height", "sourceType"}));
  EXPECT_TRUE(drop["imageUrl"].is_null()) << "an ftp address is dropped";
  EXPECT_TRUE(drop["alt"].is_null());
  EXPECT_TRUE(drop["dataUrl"].is_null()) << "the stored file stands for the data URL";
  // 600 characters were sent; titles are cut at 512 and not refused.
  EXPECT_EQ(drop["pageTitle"].get<std::string>().size(), 512u);
  // The announcement gave no sourceType, so this is the default.
  EXPECT_EQ(drop["sourceType"], "img");
  EXPECT_EQ(drop["browser"], "chrome");
  const std::string local = drop["localPath"].get<std::string>();
  // The stored file is named after the drag id, with an extension taken from the type in the data
  // URL.
  EXPECT_TRUE(local.ends_with("browser-image-drag-0001.png")) << local;
  // The bytes are the ones that were sent. The image is not encoded again on its way to the disk.
  EXPECT_EQ(read_file(local).value(), png);
  vips::VImage stored = vips::VImage::new_from_file(local.c_str());
  EXPECT_EQ(stored.width(), 640);
  EXPECT_EQ(stored.height(), 480);
  // The same drop from the other window finds nothing, and a late announcement is a duplicate.
  EXPECT_FALSE(*accept_current_web_drag(state_, &shell_, data.path()));
  // The id is remembered as taken, so a repeated announcement is answered with success and a mark,
  // and starts no new drag.
  Json late = {{"dragId", "drag-0001"}, {"kind", "url"}, {"imageUrl", "https://x.test/a.png"}};
  EXPECT_EQ(post("/v1/image-drag-started", drag("image_drag_started", late, credential)).body,
            R"({"dragId":"drag-0001","duplicate":true,"ok":true})");
}

TEST_F(BridgeRoutes, DragErrorCodes) {
  const std::string credential = pair();
  const std::string ok_chunk(10, 'a');
  struct Case {
    const char* route;
    Json payload;  // null: no payload
    const char* code;
  };
  const Json no_payload = nullptr;
  // The chunk cases add one field at a time, which fixes the order of the checks: drag id, upload
  // id, index, total, data, then the ranges. Ids need at least 8 characters and may not contain a
  // space; 161 is too long. A total of 0 or 65, index 2 of 2, and a chunk of 409,601 bytes each
  // lie just past a limit.
  const Case cases[] = {
      {"chunk", no_payload, "image_chunk_required"},
      {"chunk", {{"dragId", "short"}}, "invalid_drag_id"},
      {"chunk", {{"dragId", "drag 0001"}}, "invalid_drag_id"},
      {"chunk", {{"dragId", "drag-0001"}}, "invalid_upload_id"},
      {"chunk", {{"dragId", "drag-0001"}, {"uploadId", "up-00001"}}, "chunk_index_required"},
      {"chunk",
       {{"dragId", "drag-0001"}, {"uploadId", "up-00001"}, {"chunkIndex", 0}},
       "total_chunks_required"},
      {"chunk",
       {{"dragId", "drag-0001"}, {"uploadId", "up-00001"}, {"chunkIndex", 0}, {"totalChunks", 1}},
       "data_chunk_required"},
      {"chunk",
       {{"dragId", "drag-0001"},
        {"uploadId", "up-00001"},
        {"chunkIndex", 0},
        {"totalChunks", 0},
        {"dataChunk", ok_chunk}},
       "invalid_image_chunk"},
      {"chunk",
       {{"dragId", "drag-0001"},
        {"uploadId", "up-00001"},
        {"chunkIndex", 0},
        {"totalChunks", 65},
        {"dataChunk", ok_chunk}},
       "invalid_image_chunk"},
      {"chunk",
       {{"dragId", "drag-0001"},
        {"uploadId", "up-00001"},
        {"chunkIndex", 2},
        {"totalChunks", 2},
        {"dataChunk", ok_chunk}},
       "invalid_image_chunk"},
      {"chunk",
       {{"dragId", "drag-0001"},
        {"uploadId", "up-00001"},
        {"chunkIndex", 0},
        {"totalChunks", 2},
        {"dataChunk", std::string(409'601, 'a')}},
       "invalid_image_chunk"},
      {"started", no_payload, "image_payload_required"},
      {"started", {{"dragId", std::string(161, 'a')}}, "invalid_drag_id"},
      {"started", {{"dragId", "drag-0001"}, {"pageUrl", "javascript:alert(1)"}}, "invalid_page_url"},
      {"started", {{"dragId", "drag-0001"}, {"kind", "Url"}}, "invalid_image_kind"},
      {"started", {{"dragId", "drag-0001"}, {"sourceType", "IMG"}}, "invalid_image_source_type"},
      {"started", {{"dragId", "drag-0001"}, {"uploadId", "bad id"}}, "invalid_upload_id"},
      {"started", {{"dragId", "drag-0001"}, {"uploadId", "never-sent"}}, "image_upload_not_found"},
      {"started",
       {{"dragId", "drag-0001"}, {"kind", "url"}, {"imageUrl", "ftp://x.test/a.png"}},
       "http_image_url_required"},
      {"started",
       {{"dragId", "drag-0001"}, {"kind", "blob"}, {"dataUrl", "data:text/plain;base64,aGk="}},
       "image_data_url_required"},
      // Only Base64 data can be stored: refused here rather than lost at the drop.
      {"started",
       {{"dragId", "drag-0001"}, {"kind", "data"}, {"dataUrl", "data:image/svg+xml,%3Csvg%3E"}},
       "image_data_url_required"},
      {"started",
       {{"dragId", "drag-0001"}, {"kind", "data"}, {"dataUrl", "data:image/png;base64"}},
       "image_data_url_required"},
      {"cancelled", no_payload, "drag_id_required"},
      {"cancelled", {{"dragId", "1234567"}}, "invalid_drag_id"},
  };
  for (const auto& c : cases) {
    // Route and type are built from the same word, so "chunk" gives /v1/image-drag-chunk and
    // image_drag_chunk, and no case fails by mistake on the type check.
    const std::string route = std::string("/v1/image-drag-") + c.route;
    const std::string type = std::string("image_drag_") + c.route;
    Json m = with_credential(message(type), credential);
    // A null in the table leaves the member out of the message, which is what the "required" codes
    // for whole payloads need.
    if (!c.payload.is_null()) m["payload"] = c.payload;
    Answer a = post(route, m);
    EXPECT_EQ(a.status, 400) << c.code;
    // One payload is over 400,000 characters long, so the text printed on failure is cut to 200.
    EXPECT_EQ(a.error(), c.code) << dump_json(c.payload).substr(0, 200);
  }
  // Wrong kinds of values make the whole message unreadable.
  for (Json payload : {Json{{"chunkIndex", -1}}, Json{{"chunkIndex", 1.5}}, Json{{"width", 4294967296}},
                       Json{{"dragId", 5}}}) {
    // A negative index, a fraction, 4294967296, which is one more than 32 unsigned bits can hold,
    // and a number for an id. These fail while the message is read, before any field is checked
    // for being present.
    Answer a = post("/v1/image-drag-chunk", drag("image_drag_chunk", payload, credential));
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.error().starts_with("invalid")) << a.error();
  }
  // Upper-case "data:IMAGE/" is an image data URL.
  Json upper = {{"dragId", "drag-0002"}, {"kind", "data"}, {"dataUrl", "DATA:IMAGE/PNG;BASE64,iVBORw0KGgo="}};
  // The scheme, the type and the base64 mark are all matched without regard to case.
  EXPECT_EQ(post("/v1/image-drag-started", drag("image_drag_started", upper, credential)).status, 200);
}

TEST_F(BridgeRoutes, UploadsAreBoundedAndReplaced) {
  const std::string credential = pair();
  // The largest chunk accepted: one byte more is refused as invalid_image_chunk.
  const std::string full(409'600, 'A');
  // Posts one chunk with a valid credential and leaves drag, upload, index, total and data to the
  // caller, so each call below differs from its neighbours in one or two values.
  auto chunk = [&](const char* drag_id, const char* upload, int index, int total, const std::string& data) {
    Json payload = {{"dragId", drag_id},
                    {"uploadId", upload},
                    {"chunkIndex", index},
                    {"totalChunks", total},
                    {"dataChunk", data}};
    return post("/v1/image-drag-chunk", drag("image_drag_chunk", payload, credential));
  };
  // Forty full chunks make 16,384,000 bytes. The 41st would bring 16,793,600, past the limit of
  // 16,777,216, and is refused when it arrives; the declared total of 41 was accepted from the
  // start.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(chunk("drag-big1", "up-big01", i, 41, full).status, 200) << i;
  EXPECT_EQ(chunk("drag-big1", "up-big01", 40, 41, full).error(), "image_payload_too_large");
  // A resent chunk counts once.
  EXPECT_EQ(chunk("drag-big1", "up-big01", 39, 41, full).status, 200);
  {
    std::lock_guard lock(state_.runtime.mutex);
    // Neither the refused chunk nor the resent one changed the sum. A resend replaces what is
    // stored under its index.
    EXPECT_EQ(state_.runtime.value.chunk_uploads.at("up-big01").total_bytes, 40u * 409'600);
  }
  // The upload was opened with a total of 41, and later chunks must repeat it.
  EXPECT_EQ(chunk("drag-big1", "up-big01", 0, 40, "x").error(), "image_chunk_mismatch");
  // The first chunk of another drag drops the earlier drag's uploads.
  EXPECT_EQ(chunk("drag-new01", "up-new01", 0, 1, "data:image/png;base64,AAAA").status, 200);
  // Just one drag is expected at a time, so the big upload was given up when another drag's first
  // chunk came in, and its announcement now finds nothing.
  Json started = {{"dragId", "drag-big1"}, {"uploadId", "up-big01"}, {"kind", "data"}};
  EXPECT_EQ(post("/v1/image-drag-started", drag("image_drag_started", started, credential)).error(),
            "image_upload_not_found");
  // An incomplete upload is refused and gone.
  EXPECT_EQ(chunk("drag-part1", "up-part1", 0, 2, "data:image/png;base64,").status, 200);
  // The chunk sent was index 0 of 2, so the second half is missing.
  Json partial = {{"dragId", "drag-part1"}, {"uploadId", "up-part1"}, {"kind", "data"}};
  EXPECT_EQ(post("/v1/image-drag-started", drag("image_drag_started", partial, credential)).error(),
            "image_upload_incomplete");
  // The same request gets a different code: the first refusal already removed the upload, so a
  // client has to send all its chunks again.
  EXPECT_EQ(post("/v1/image-drag-started", drag("image_drag_started", partial, credential)).error(),
            "image_upload_not_found");
}

// The bound is for all uploads together: a drag that opens upload after upload is refused once
// they hold 16 MiB between them, and what expires is dropped without waiting for a request.
TEST_F(BridgeRoutes, AllUploadsTogetherAreBoundedAndExpiredOnesAreFreed) {
  // The sweep interval is an option given at start, so the fixture's bridge is stopped and started
  // again with 50 ms to keep the wait short.
  stop_bridge(state_);
  BridgeServerOptions options;
  options.sweep_interval_ms = 50;
  start(options);
  const std::string credential = pair();
  const std::string full(409'600, 'A');
  // Each upload id announces 40 chunks, so no single upload breaks the limit by itself; it is the
  // sum over all of them that counts.
  auto chunk = [&](const std::string& upload, int index) {
    Json payload = {{"dragId", "drag-many1"},
                    {"uploadId", upload},
                    {"chunkIndex", index},
                    {"totalChunks", 40},
                    {"dataChunk", full}};
    return post("/v1/image-drag-chunk", drag("image_drag_chunk", payload, credential));
  };
  // Reads the number of uploads and their bytes under one lock, so the two belong to the same
  // moment although the bridge works on other threads.
  auto held = [&] {
    std::lock_guard lock(state_.runtime.mutex);
    uint64_t total = 0;
    for (const auto& [id, upload] : state_.runtime.value.chunk_uploads) total += upload.total_bytes;
    return std::pair(state_.runtime.value.chunk_uploads.size(), total);
  };
  // Twelve upload ids of 40 chunks each under one drag: 480 chunks, 196 MB if all were kept.
  int taken = 0, refused = 0;
  // The first upload id uses up the whole allowance. The other eleven have all their chunks
  // refused: 11 x 40 = 440.
  for (int u = 0; u < 12; ++u) {
    for (int i = 0; i < 40; ++i) {
      Answer a = chunk(fmt::format("upload-{:02}", u), i);
      if (a.status == 200) {
        ++taken;
      } else {
        EXPECT_EQ(a.error(), "image_payload_too_large");
        ++refused;
      }
    }
  }
  EXPECT_EQ(taken, 40);  // 16,384,000 bytes: the 41st chunk would pass 16,777,216
  EXPECT_EQ(refused, 440);
  // A size of one shows that a refused first chunk does not leave an empty upload behind.
  EXPECT_EQ(held(), std::pair(size_t{1}, uint64_t{40} * 409'600));
  // A resent chunk of the held upload still counts once.
  EXPECT_EQ(chunk("upload-00", 39).status, 200);
  // 31 s later, with no request at all, the upload is gone.
  const uint64_t now = unix_now_secs();
  // The time is captured by value, as the sweep may call the clock from another thread. An upload
  // lives for 30 seconds, so a clock 31 ahead puts it past its end.
  set_bridge_clock_for_tests([now] { return now + 31; });
  // Waits up to four seconds. No request is sent in the loop, so an upload that disappears was
  // removed by the sweep.
  for (int i = 0; i < 200 && held().first > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(held(), std::pair(size_t{0}, uint64_t{0}));
}

TEST_F(BridgeRoutes, PendingDragLifecycleAndExpiry) {
  const std::string credential = pair();
  uint64_t now = 10'000;
  // From here on time moves only when the test changes now, which lets it stand exactly on a limit
  // and then one second past it.
  set_bridge_clock_for_tests([&] { return now; });
  post("/v1/hello", with_credential(message("extension_hello"), credential));
  // Announces a drag by address, which needs no upload before it and so leaves the timing of the
  // pending drag as the one thing to follow.
  auto start = [&](const char* id) {
    Json payload = {{"dragId", id}, {"kind", "url"}, {"imageUrl", "https://img.test/a.png"}};
    return post("/v1/image-drag-started", drag("image_drag_started", payload, credential));
  };
  quillory::testing::TempDir data;
  // A superseded drag is cancelled to main and edge before the new one is announced.
  start("drag-aaaa");
  // The same id again is not a replacement: it is announced a second time and nothing is
  // cancelled.
  start("drag-aaaa");
  start("drag-bbbb");
  std::vector<std::pair<std::string, std::string>> seen;
  // The hello's status event is skipped because its payload is null and has no dragId to read.
  for (auto& e : shell_.events())
    if (e.name != kStatusChangedEvent)
      seen.emplace_back(e.label + " " + e.name, e.payload["dragId"].get<std::string>());
  // Four announcements for drag-aaaa, sent twice to two windows, then its cancellation, then
  // drag-bbbb. Announcing the new drag before the cancellation could make a window drop the wrong
  // one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"main browser-extension-image-drag-started", "drag-aaaa"},
      {"edge browser-extension-image-drag-started", "drag-aaaa"},
      {"main browser-extension-image-drag-started", "drag-aaaa"},
      {"edge browser-extension-image-drag-started", "drag-aaaa"},
      {"main browser-extension-image-drag-cancelled", "drag-aaaa"},
      {"edge browser-extension-image-drag-cancelled", "drag-aaaa"},
      {"main browser-extension-image-drag-started", "drag-bbbb"},
      {"edge browser-extension-image-drag-started", "drag-bbbb"},
  };
  EXPECT_EQ(seen, expected);
  // Withdrawing another id changes nothing; withdrawing the pending one tells every window.
  Json cancel_other = {{"dragId", "drag-zzzz"}};
  // An unknown id is still answered with 200; what shows that nothing happened is that drag-bbbb
  // can be withdrawn afterwards.
  EXPECT_EQ(post("/v1/image-drag-cancelled", drag("image_drag_cancelled", cancel_other, credential)).status,
            200);
  Json cancel = {{"dragId", "drag-bbbb"}};
  EXPECT_EQ(post("/v1/image-drag-cancelled", drag("image_drag_cancelled", cancel, credential)).body,
            R"({"dragId":"drag-bbbb","ok":true})");
  // A withdrawal by the extension goes out once to all windows, whereas a superseded drag is
  // cancelled for main and edge by name.
  EXPECT_EQ(shell_.events().back().label, "");
  EXPECT_EQ(shell_.events().back().name, kDragCancelledEvent);
  EXPECT_FALSE(*accept_current_web_drag(state_, &shell_, data.path()));

  // 30 seconds pending is the most.
  start("drag-cccc");
  now += 31;
  EXPECT_FALSE(*accept_current_web_drag(state_, &shell_, data.path()));
  start("drag-dddd");
  // Exactly 30 seconds is still in time; the drag before it was lost at 31.
  now += 30;
  EXPECT_TRUE(*accept_current_web_drag(state_, &shell_, data.path()));
  // A taken id is a duplicate for 120 seconds.
  now += 100;
  // 100 seconds after it was taken, the id is still remembered, so the announcement starts
  // nothing.
  EXPECT_EQ(start("drag-dddd").json.value("duplicate", false), true);
  // Now 121 seconds have passed since the drag was taken. The duplicate answer in between did not
  // extend the time, so the id may be used again.
  now += 21;
  EXPECT_FALSE(start("drag-dddd").json.contains("duplicate"));
  // An upload must be complete and announced within 30 s of its first chunk.
  Json first = {{"dragId", "drag-eeee"},
                {"uploadId", "up-eeee1"},
                {"chunkIndex", 0},
                {"totalChunks", 2},
                {"dataChunk", "data:image/png;base64,"}};
  post("/v1/image-drag-chunk", drag("image_drag_chunk", first, credential));
  // The second chunk arrives at 30 seconds, the last moment at which the upload still exists.
  now += 30;
  Json second = first;
  second["chunkIndex"] = 1;
  second["dataChunk"] = "AAAA";
  EXPECT_EQ(post("/v1/image-drag-chunk", drag("image_drag_chunk", second, credential)).status, 200);
  // One second later the upload is gone although it was complete. Its age counts from the first
  // chunk, and the second did not renew it.
  now += 1;
  Json started = {{"dragId", "drag-eeee"}, {"uploadId", "up-eeee1"}, {"kind", "data"}};
  EXPECT_EQ(post("/v1/image-drag-started", drag("image_drag_started", started, credential)).error(),
            "image_upload_not_found");
}

TEST(AcceptWebDrag, FileNamesAndFailures) {
  quillory::testing::TempDir data;
  quillory::testing::RecordingShell shell;
  BrowserExtensionManagerState state;
  // Puts a pending drag straight into the runtime, without the routes and their checks. This is
  // how data that an announcement would question can reach the accepting code.
  auto pend = [&](const std::string& id, std::optional<std::string> data_url) {
    WebDropCommitted d;
    d.drag_id = id;
    d.kind = data_url ? "data" : "url";
    d.image_url = data_url ? std::nullopt : std::optional<std::string>("https://img.test/a.png");
    // The move comes last, because the kind and the image address above are both chosen by whether
    // data_url holds a value.
    d.data_url = std::move(data_url);
    d.source_type = "img";
    std::lock_guard lock(state.runtime.mutex);
    state.runtime.value.pending_drag = PendingWebDrag{d, unix_now_secs()};
  };
  pend("drag-url01", std::nullopt);
  ASSERT_TRUE(*accept_current_web_drag(state, &shell, data.path()));
  EXPECT_TRUE(shell.events().back().payload["localPath"].is_null());

  // The type is read without regard to case and "jpeg" is shortened to "jpg". "svg+xml" gives
  // "svg", and a type that is not recognised, such as x-icon, falls back to "png".
  EXPECT_EQ(data_url_extension("data:image/JPEG;base64,xx"), "jpg");
  EXPECT_EQ(data_url_extension("data:image/x-icon;base64,xx"), "png");
  EXPECT_EQ(data_url_extension("data:image/svg+xml;base64,xx"), "svg");
  pend("drag-jpg01", "data:image/JPEG;base64,/9j/4AAQ");
  ASSERT_TRUE(*accept_current_web_drag(state, &shell, data.path()));
  EXPECT_TRUE(shell.events().back().payload["localPath"].get<std::string>().ends_with(
      "browser-image-drag-jpg01.jpg"));

  const size_t before = shell.events().size();
  // The header is well formed but "@@@@" is not Base64, so the failure comes while saving, after
  // the drag has been taken.
  pend("drag-bad01", "data:image/png;base64,@@@@");
  auto failed = accept_current_web_drag(state, &shell, data.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("保存浏览器图片失败：")) << failed.error().text();
  EXPECT_EQ(shell.events().size(), before) << "no event after a failed save";
  {
    std::lock_guard lock(state.runtime.mutex);
    // The id counts as used even though saving failed, so the same drag cannot be accepted a
    // second time.
    EXPECT_TRUE(state.runtime.value.consumed_drag_ids.contains("drag-bad01"));
  }
  // The two taken drops stay written down, as the main window heard them, until it filed them.
  auto kept = pending_web_drops(data.path());
  // The list keeps the order in which the drops were taken, and the failed one is not in it.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["dragId"], "drag-url01");
  EXPECT_EQ(kept[1], shell.events().back().payload);
  // Of the three ids one names a kept drop. The other two, one with a path in it and one too
  // short, are passed over without an error, and the drop whose name follows "../" stays in the
  // list.
  EXPECT_EQ(*mark_web_drops_filed(data.path(), {"drag-url01", "../drag-jpg01", "short"}), 1u);
  ASSERT_EQ(pending_web_drops(data.path()).size(), 1u);
  EXPECT_EQ(pending_web_drops(data.path())[0]["dragId"], "drag-jpg01");
}

// A drag that did not say its size carries the stored image's, so the page need not load the
// original to learn it; a size the extension gave stays as it was.
TEST(AcceptWebDrag, SizeOfTheStoredImageWhenTheDragGaveNone) {
  // The image below is built with libvips directly, so the library has to be started before that.
  media::ensure_vips();
  // 40 x 30 pixels stored turned a quarter (EXIF orientation 6): the image shows 30 x 40.
  vips::VImage turned = vips::VImage::xyz(40, 30).extract_band(0).cast(VIPS_FORMAT_UCHAR).copy();
  // The value is metadata and moves no pixels, which is why it is set on a copy of its own. A
  // reader that ignored it would report 40 x 30.
  turned.set("orientation", 6);
  void* buffer = nullptr;
  size_t length = 0;
  turned.write_to_buffer(".jpg", &buffer, &length);
  // libvips allocated the buffer, so the bytes are copied into the string before g_free gives the
  // memory back.
  const std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  struct Case {
    const char* id;
    std::string data_url;
    std::optional<uint32_t> width, height;  // what the drag said
    // These are Json and not numbers because the last case expects null.
    Json want_width, want_height;
  };
  // The first PNG reports its own 64 x 48, and the second keeps the 4 x 3 it came with, although
  // the file is larger. The turned JPEG gives 30 x 40. The last holds just the first bytes of a
  // JPEG: its size cannot be read, yet the drop goes through with both values null.
  const Case cases[] = {
      {"drag-png-none", "data:image/png;base64," + encode_base64(make_png(64, 48)), {}, {}, 64, 48},
      {"drag-png-given", "data:image/png;base64," + encode_base64(make_png(64, 48)), 4, 3, 4, 3},
      {"drag-jpg-turned", "data:image/jpeg;base64," + encode_base64(jpeg), {}, {}, 30, 40},
      {"drag-jpg-broken", "data:image/jpeg;base64,/9j/4AAQ", {}, {}, nullptr, nullptr},
  };
  quillory::testing::TempDir data;
  quillory::testing::RecordingShell shell;
  BrowserExtensionManagerState state;
  for (const Case& c : cases) {
    WebDropCommitted d;
    d.drag_id = c.id;
    d.kind = "data";
    d.data_url = c.data_url;
    d.width = c.width;
    d.height = c.height;
    d.source_type = "img";
    {
      // The lock ends with the braces, before accept_current_web_drag works on the same runtime.
      std::lock_guard lock(state.runtime.mutex);
      state.runtime.value.pending_drag = PendingWebDrag{d, unix_now_secs()};
    }
    auto taken = accept_current_web_drag(state, &shell, data.path());
    ASSERT_TRUE(taken) << c.id << ": " << taken.error().text();
    ASSERT_TRUE(*taken) << c.id;
    // The event to main is the last one sent, so it is the full drop and not the bare id that edge
    // receives.
    const Json drop = shell.events().back().payload;
    EXPECT_EQ(drop["width"], c.want_width) << c.id;
    EXPECT_EQ(drop["height"], c.want_height) << c.id;
    // The record written down for a later load says the same.
    EXPECT_EQ(pending_web_drops(data.path()).back(), drop) << c.id;
  }
}

}  // namespace
}  // namespace quillory::browser_extension
