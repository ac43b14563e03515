/*
 * Reaches the Eagle application on this machine in two ways: live, through its HTTP API on the
 * loopback address, and offline, by reading a .library folder from disk. The live side relays one
 * GET and returns its JSON, and two probes tell whether the port answers and whether the process
 * runs. The offline side resolves the chosen folder first, then checks each file it uses against
 * that resolved root, and returns the items one window at a time. The API origin is the only state
 * shared between calls, guarded by a mutex. At the end the four entry points are registered as
 * commands, which check the window's numbers before any file is touched.
 */
#include "intake/eagle_importer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "media/file_names.h"
#include "media/web_cache_relocation.h"
#include "net/http_client.h"
#include "net/network_error.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace quillory::intake {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEagleOrigin = "http://127.0.0.1:41595";
constexpr std::string_view kLoopbackOriginPrefix = "http://127.0.0.1:";

std::mutex origin_mutex;
std::string origin_override;  // tests only

// Returns a copy, so the lock is not held while a request or probe runs.
std::string api_origin() {
  std::lock_guard lock(origin_mutex);
  return origin_override.empty() ? std::string(kEagleOrigin) : origin_override;
}

// stoi would throw on anything but a number here. Both possible origins end in a plain port: the
// constant in 41595, an override in digits checked by its setter.
uint16_t api_port() {
  std::string origin = api_origin();
  return static_cast<uint16_t>(std::stoi(origin.substr(kLoopbackOriginPrefix.size())));
}

// A control character (C0, DEL or C1) or a blank anywhere in the URL: libcurl would send it on
// as part of the request line, which is not Eagle's API any more.
bool has_control_or_blank(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < url.size()) {
      unsigned char next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Redirects and proxies are off because eagle_api_get checks only the URL it is given: a redirect
// could lead to another host after that check, and a proxy would receive a request meant for this
// machine.
net::ClientOptions relay_options() {
  net::ClientOptions options;
  options.total_timeout_ms = kEagleTimeoutMs;
  options.connect_timeout_ms = kEagleTimeoutMs;
  options.user_agent = net::kUserAgent;
  options.follow_redirects = false;
  options.redirect_rule = [](std::string_view, const std::vector<std::string>&) -> Status {
    return fail("redirects are not followed");
  };
  options.proxy_mode = net::ProxyMode::None;
  return options;
}

// ---- the offline reader ----

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // `suffix` must be passed in lower case, since only the text is lowered.
  return text.size() >= suffix.size() && to_lower_ascii(text.substr(text.size() - suffix.size())) == suffix;
}

// The text after the last "." of a name that does not start with that ".".
bool has_library_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return to_lower_ascii(std::string_view(name).substr(dot + 1)) == "library";
}

// Where `path` really lies, when that is inside the library folder.
bool resolves_inside(const fs::path& path, const fs::path& root) {
  // canonical() follows symbolic links and fails for a missing path, so a link is judged by its
  // target and a missing file counts as outside. `root` must be canonical already, or files of the
  // library would not compare as inside it.
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return !ec && media::path_is_inside(resolved, root);
}

bool is_regular_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && resolves_inside(path, root);
}

// Missing, outside, unreadable and malformed all give nullopt; the caller then skips that one item
// and goes on with the rest.
std::optional<Json> read_json_inside(const fs::path& path, const fs::path& root) {
  if (!is_regular_inside(path, root)) return std::nullopt;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Eagle keeps the whole folder tree in the library's metadata.json, two levels of JSON for each
// level of folders: the general bound would refuse a tree of 63 levels and drop every folder.
constexpr int kMaxLibraryMetadataDepth = 1024;

// The library's metadata.json; an empty object when it is missing, and also when it cannot be
// read, with `error` saying why (the folders are then lost, and the page says so).
Json read_library_metadata(const fs::path& root, std::string& error) {
  const fs::path path = root / "metadata.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  if (!is_regular_inside(path, root)) {
    error = "metadata.json 不是资料库中的文件";
    return Json::object();
  }
  auto text = read_file(path);
  if (!text) {
    error = fmt::format("读取 metadata.json 失败：{}", text.error());
    return Json::object();
  }
  // Each folder level costs an array and an object, so 1024 levels of JSON leave room for about
  // 500 levels of folders.
  auto tree = read_json_tree<Json>(*text, {.max_depth = kMaxLibraryMetadataDepth});
  if (tree) return std::move(*tree);
  if (tree.error().kind == JsonReadFailure::Kind::TooDeep) {
    error = fmt::format("metadata.json 的嵌套超过 {} 层", kMaxLibraryMetadataDepth);
  } else {
    // Parsed a second time only for the wording of the error; the fixed text covers the case where
    // parse_json accepts what the tree reader refused.
    auto probe = parse_json(*text);
    error = fmt::format("metadata.json 不是有效的 JSON：{}", probe ? std::string("invalid JSON") : probe.error().text());
  }
  return Json::object();
}

// The names of a folder in listing order; none when it cannot be listed.
std::vector<fs::path> list_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  // A listing that fails midway keeps the names gathered so far. The order is whatever the file
  // system gives, so callers taking the first match depend on it.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

bool names_thumbnail(std::string_view lower) {
  return lower.find("thumbnail") != std::string_view::npos || lower.find("preview") != std::string_view::npos;
}

// The file named by the metadata is preferred: "name" and "ext" joined, as in "cat" and "jpg" for
// cat.jpg. Without a usable one, the first regular file that is neither metadata.json nor named
// like a thumbnail is taken. The order matters for a picture called "preview.png", which only the
// metadata can select.
std::optional<fs::path> item_file(const fs::path& folder, const Json& metadata,
                                  const std::vector<fs::path>& entries, const fs::path& root) {
  if (metadata.is_object()) {
    auto name = metadata.find("name");
    auto ext = metadata.find("ext");
    if (name != metadata.end() && ext != metadata.end() && name->is_string() && ext->is_string()) {
      std::string n = name->get<std::string>();
      std::string e = ext->get<std::string>();
      // Leading dots are dropped so that "jpg" and ".jpg" both give cat.jpg, not cat..jpg.
      size_t dots = e.find_first_not_of('.');
      e = dots == std::string::npos ? std::string() : e.substr(dots);
      if (!n.empty() && !ext->get<std::string>().empty()) {
        fs::path named = folder / fs::path(n + "." + e);
        // A name with separators could point elsewhere; the file must be a child of the folder.
        if (named.parent_path() == folder && is_regular_inside(named, root)) return named;
      }
    }
  }
  for (const fs::path& entry : entries) {
    std::string lower = to_lower_ascii(entry.filename().string());
    if (lower == "metadata.json" || names_thumbnail(lower)) continue;
    if (is_regular_inside(entry, root)) return entry;
  }
  return std::nullopt;
}

std::optional<fs::path> item_thumbnail(const std::vector<fs::path>& entries, const fs::path& root) {
  for (const fs::path& entry : entries) {
    std::string name = entry.filename().string();
    // A name that sanitize_utf8 would alter is passed over, and the search goes on to the next
    // thumbnail.
    if (sanitize_utf8(name) != name || !names_thumbnail(to_lower_ascii(name))) continue;
    if (is_regular_inside(entry, root)) return entry;
  }
  return std::nullopt;
}

// Suffixes are removed repeatedly: "K1.info" and "K1.info.info" both give "K1".
std::string item_id_from_folder(std::string name) {
  while (name.size() >= 5 && name.ends_with(".info")) name.resize(name.size() - 5);
  return name;
}

}  // namespace

// The URL is trimmed before it is checked, so blanks around it are tolerated while one inside is
// refused. Success needs both a 2xx status and a body that parses as JSON.
Result<Json> eagle_api_get(std::string_view url) {
  std::string_view trimmed = trim_unicode(url);
  if (!trimmed.starts_with(kEagleApiPrefix) || has_control_or_blank(trimmed)) return fail(kEagleApiRefused);
  // The origin is fixed by the prefix; only tests move it to a port of their own.
  std::string target = api_origin() + std::string(trimmed.substr(kEagleOrigin.size()));
  // substr cuts as many characters as kEagleOrigin has, which is right only while kEagleApiPrefix
  // begins with that origin.
  net::HttpClient client(relay_options());
  auto response = client.send(net::HttpRequest::get(target));
  if (!response)
    return fail(net::network_failure_after(response.error(), "连接 Eagle 本地 API 失败："));
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("Eagle API 返回 HTTP {}", response->status));
  auto parsed = parse_json(response->body);
  if (!parsed) {
    // A body that is not JSON is reported through the same path as a network failure, as a Decode
    // error with the URL and the parser's text.
    net::NetworkError error;
    error.kind = net::NetworkErrorKind::Decode;
    error.url = net::display_url(target);
    error.causes.push_back(parsed.error().text());
    return fail(net::network_failure(error, net::client_error_text(error)));
  }
  return std::move(*parsed);
}

// True when a TCP connection to the API port opens within kEagleTimeoutMs; nothing is sent over
// it. The socket is non-blocking so that poll() can bound the wait.
bool eagle_probe_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(api_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      // A signal restarts the wait with the full time-out, not with what was left of it.
      ready = ::poll(&waiting, 1, static_cast<int>(kEagleTimeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      // poll() also reports a socket whose connect failed, so SO_ERROR decides: 0 means connected,
      // ECONNREFUSED that nobody listens.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

Result<bool> eagle_probe_process() {
  // pgrep answers at once; the bound only keeps a stuck one from holding the caller.
  ChildRun run = run_child({"pgrep", "-x", "Eagle"}, false, std::chrono::seconds(10));
  if (run.spawn_error) return fail(io_error(run.spawn_error, "检测 Eagle 进程失败："));
  if (run.timed_out) return fail(io_error(ETIMEDOUT, "检测 Eagle 进程失败："));
  // pgrep exits with 0 when a process matches and 1 when none does; other exit codes also read as
  // not running.
  return run.exit_code == 0;
}

// Reads one window of the library's items, together with its name and folder tree. Problems with
// the library folder or its images folder fail the call, while a bad item is only left out and a
// bad metadata.json is reported inside the reply.
Result<Json> eagle_read_offline_library(std::string_view path, EagleReadWindow window) {
  std::error_code ec;
  // A folder whose name is not UTF-8 comes from the folder dialog as a file URL.
  const std::string_view chosen = trim_unicode(path);
  fs::path root = fs::canonical(media::local_path_from_url(chosen).value_or(std::string(chosen)), ec);
  if (ec) return fail(io_error(ec.value(), "无法打开 Eagle 资料库："));
  // The name is taken after links are resolved, so a link with another name leading to Art.library
  // is accepted, and a link called Art.library leading to a folder "Art" is not.
  std::string folder_name = root.filename().string();
  if (!has_library_extension(folder_name) || !fs::is_directory(root, ec)) {
    return fail("请选择以 .library 结尾的 Eagle 资料库目录");
  }
  const fs::path images = root / "images";
  if (!fs::is_directory(images, ec) || !resolves_inside(images, root))
    return fail("所选 .library 中没有 images 目录");

  std::string metadata_error;
  Json metadata = read_library_metadata(root, metadata_error);
  Json folders = Json::array();
  if (metadata.is_object() && metadata.contains("folders")) folders = metadata["folders"];

  fs::directory_iterator it(images, ec);
  if (ec) return fail(io_error(ec.value(), "读取 Eagle images 目录失败："));
  Json items = Json::array();
  // Counts the entries of the images folder, including those skipped below, not the items
  // returned. With offset 100 and limit 50, entries 100 to 149 are looked at and `next` is 150 if
  // such an entry exists. A window can therefore hold fewer items than its limit, or none, while
  // more follow: callers must go by `next`, not by the number of items.
  uint64_t index = 0;
  std::optional<uint64_t> next;
  // The command passes at most 2^63 - 1 for each number, so the sum cannot wrap around 64 bits.
  const uint64_t stop = window.limit ? window.offset + *window.limit : UINT64_MAX;
  for (fs::directory_iterator end; it != end; it.increment(ec), ++index) {
    if (ec) break;
    if (index < window.offset) continue;
    if (index >= stop) {
      next = index;
      break;
    }
    const fs::path folder = it->path();
    std::string name = folder.filename().string();
    std::error_code entry_ec;
    if (!ends_with_ci(name, ".info") || !fs::is_directory(folder, entry_ec)) continue;
    // A link out of the library would hand any folder of the user's to the import.
    if (!resolves_inside(folder, root)) continue;
    std::optional<Json> item = read_json_inside(folder / "metadata.json", root);
    if (!item) continue;
    std::vector<fs::path> entries = list_entries(folder);
    std::optional<fs::path> file = item_file(folder, *item, entries, root);
    if (!file) continue;
    std::optional<fs::path> thumbnail = item_thumbnail(entries, root);
    // The fields below are written into the item, which needs a JSON object.
    if (!item->is_object()) continue;
    // Eagle's trash keeps its items in place, marked.
    if (auto deleted = item->find("isDeleted"); deleted != item->end() && deleted->is_boolean() && deleted->get<bool>())
      continue;
    // An id given in the metadata is kept; the folder's name serves only when there is none.
    if (!item->contains("id")) (*item)["id"] = item_id_from_folder(name);
    (*item)["filePath"] = media::display_path(*file);
    if (thumbnail) (*item)["thumbnailPath"] = media::display_path(*thumbnail);
    items.push_back(std::move(*item));
  }

  std::string library_name;
  if (metadata.is_object()) {
    auto given = metadata.find("name");
    // The name is trimmed only to see whether it is blank and is returned as written. A blank or
    // missing one falls back to the folder's stem, "Art" for Art.library.
    if (given != metadata.end() && given->is_string() && !trim_unicode(given->get<std::string>()).empty()) {
      library_name = given->get<std::string>();
    }
  }
  if (library_name.empty()) library_name = sanitize_utf8(root.stem().string());
  if (library_name.empty()) library_name = "Eagle Library";

  Json library = Json::object();
  library["name"] = library_name;
  library["path"] = media::display_path(root);
  Json reply = Json::object();
  reply["library"] = std::move(library);
  reply["folders"] = std::move(folders);
  reply["items"] = std::move(items);
  // Present only when entries remain; its absence tells the caller that this was the last window.
  if (next) reply["next"] = *next;
  if (!metadata_error.empty()) reply["metadataError"] = std::move(metadata_error);
  return reply;
}

namespace testing {
// An unusable origin, such as one with port 70000 or a path after the port, clears the override
// and so brings back the real one; an empty string does the same.
void set_eagle_api_origin_for_tests(std::string origin) {
  std::lock_guard lock(origin_mutex);
  std::string_view port =
      std::string_view(origin).substr(std::min(origin.size(), kLoopbackOriginPrefix.size()));
  // The order of the tests protects stoi: by the time it runs, the text is one to five digits, so
  // it can neither throw nor overflow. `port` is a view into `origin`, which must not be moved
  // before this is settled.
  bool usable = origin.starts_with(kLoopbackOriginPrefix) && !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string_view::npos &&
                std::stoi(std::string(port)) <= 65535;
  origin_override = usable ? std::move(origin) : std::string();
}
}  // namespace testing

}  // namespace quillory::intake

namespace quillory {

// Each command takes its arguments out of the call and hands them to the function of the same name
// in quillory::intake.
void register_eagle_commands(CommandTable& table) {
  table.add("eagle_api_get", CommandMode::Async, "{url: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(url, call.args.string("url"));
    return intake::eagle_api_get(url);
  });
  table.add("eagle_probe_port", CommandMode::Async, "{} -> boolean",
            [](CommandCall&) -> CommandReply { return Json(intake::eagle_probe_port()); });
  table.add("eagle_probe_process", CommandMode::Async, "{} -> boolean", [](CommandCall&) -> CommandReply {
    QY_TRY(running, intake::eagle_probe_process());
    return Json(running);
  });
  table.add("eagle_read_offline_library", CommandMode::Async, "{path: string, offset?: integer, limit?: integer} -> object", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(offset, call.args.optional_i64("offset"));
    QY_TRY(limit, call.args.optional_i64("limit"));
    // Checked before the casts, as -1 would become a huge unsigned offset that skips every entry.
    // A limit of 0 would return `next` equal to `offset`, and a caller following it would never
    // advance.
    if ((offset && *offset < 0) || (limit && *limit < 1))
      return fail(
          "invalid args for command `eagle_read_offline_library`: offset must not be negative and limit must "
          "be positive");
    intake::EagleReadWindow window;
    if (offset) window.offset = static_cast<uint64_t>(*offset);
    if (limit) window.limit = static_cast<uint64_t>(*limit);
    return intake::eagle_read_offline_library(path, window);
  });
}

}  // namespace quillory
