/*
 * Tries one update source from start to finish. The manifest is rewritten so that its download
 * addresses point at that source, then served on loopback, where the shell's updater reads it as
 * its only endpoint. The check must succeed before the download starts, and the download feeds
 * byte counters that the progress reports read. Each failing step returns at once with an error
 * that names the step. On success the package, its length, the update and the updater are handed
 * to the caller together.
 */
#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "support/log.h"
#include "support/url.h"
#include "updater/manifest_server.h"
#include "updater/progress.h"
#include "updater/update_flow.h"
#include "updater/updater_service_config.h"

namespace quillory::updater {

// Changes a copy, so the caller's manifest can be reused for the next source. The address replaces
// "url" at the top level and in each object under "platforms"; entries that are not objects stay
// as they are, and a manifest that is not an object is written out unchanged.
Result<std::string> rewrite_manifest_for_source(const SortedJson& manifest, std::string_view source_url) {
  SortedJson copy = manifest;
  if (copy.is_object()) {
    copy["url"] = std::string(source_url);
    if (auto it = copy.find("platforms"); it != copy.end() && it->is_object())
      for (auto& [key, entry] : it->items())
        if (entry.is_object()) entry["url"] = std::string(source_url);
  }
  try {
    // The strict handler throws on text that is not valid UTF-8, which the catch turns into an
    // error result.
    return copy.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Both in.source and in.manifest must point to live objects for the whole call.
Result<SourcePackage> attempt_update_source(AppContext& app, const SourceAttemptInput& in) {
  const UpdateSource& source = *in.source;
  const std::string url_text = source.url.href();

  // 1-3: the manifest for this source, served once on loopback.
  auto bytes = rewrite_manifest_for_source(*in.manifest, url_text);
  if (!bytes) return fail(bytes.error().with_prefix("序列化临时更新配置失败: "));
  auto server = LocalManifestServer::start(std::move(*bytes));
  if (!server) return fail(server.error().with_prefix("启动本地更新配置服务失败: "));
  const std::string local = fmt::format("http://127.0.0.1:{}/latest.json", (*server)->port());
  if (auto parsed = parse_url(local); !parsed)
    return fail(parsed.error().with_prefix("生成本地更新配置地址失败: "));
  log_info("app-update", "local_manifest={} selected_download_url={}", local, url_text);

  // 5: the shell's updater for the local manifest.
  auto config = read_updater_config(platform_config_for(app));
  if (!config) return fail(config.error().with_prefix(fmt::format("初始化更新源 {} 失败: ", source.name)));
  ShellUpdaterOptions options;
  options.config = *config;
  options.current_version = in.current_version;
  options.install_root = app.config<UpdaterServiceConfig>().install_root;
  auto made = make_shell_updater(std::move(options));
  if (!made) return fail(made.error().with_prefix(fmt::format("初始化更新源 {} 失败: ", source.name)));
  std::shared_ptr<ShellUpdater> updater = std::move(*made);
  if (auto st = updater->set_endpoints({local}); !st)
    return fail(st.error().with_prefix(fmt::format("配置更新源 {} 失败: ", source.name)));
  updater->set_timeout(in.check_timeout);

  // 6: the check, then the end of the serve.
  auto found = updater->check();
  (*server)->wait();
  // Dropped before the check's result is read, so the failure returns below do not leave the
  // server behind.
  server->reset();
  if (!found) return fail(found.error().with_prefix(fmt::format("检查更新源 {} 失败: ", source.name)));
  // Here the check itself worked but offered no version, which counts as a failure of this source.
  if (!*found) return fail(fmt::format("更新源 {} 未返回可安装版本", source.name));
  AvailableUpdate update = std::move(**found);
  update.timeout = in.download_timeout;

  // 7-9: the download with its reports.
  using Clock = std::chrono::steady_clock;
  std::atomic<uint64_t> loaded{0}, total{0};
  // Set one second back so that the first chunk already passes the 350 ms test and is reported at
  // once.
  Clock::time_point last_report = Clock::now() - std::chrono::seconds(1);
  auto report = [&](AppUpdateStage stage, std::string message) {
    if (!app.shell) return;
    UpdateReport r;
    r.version = in.remote_version;
    r.source = source;
    r.loaded = loaded.load();
    r.total = total.load();
    emit_update_progress(*app.shell, in.progress_id, stage, std::move(message), r);
  };
  DownloadCallbacks callbacks;
  callbacks.on_chunk = [&](uint64_t chunk, std::optional<uint64_t> content_length) {
    uint64_t before = loaded.load();
    // Stops at UINT64_MAX instead of wrapping round: with 5 left before the limit, a chunk of 10
    // gives the limit.
    loaded.store(before > UINT64_MAX - chunk ? UINT64_MAX : before + chunk);
    if (content_length) total.store(*content_length);
    auto now = Clock::now();
    // With no content length total stays 0, so only the timer triggers reports. With a total of
    // 1000, the chunk that reaches 1000 is reported even 10 ms after the last report.
    bool complete = total.load() > 0 && loaded.load() >= total.load();
    bool due = now >= last_report && now - last_report >= std::chrono::milliseconds(350);
    if (due || complete) {
      last_report = now;
      report(AppUpdateStage::Downloading, fmt::format("正在从 {} 下载更新包", source.name));
    }
  };
  callbacks.on_finish = [&] {
    report(AppUpdateStage::DownloadFinished, fmt::format("{} 下载完成，正在校验", source.name));
  };
  const uint64_t cap = in.expected_size ? std::min(*in.expected_size, kMaxPackageBytes) : kMaxPackageBytes;
  auto package = updater->download_and_verify(update, callbacks, cap);
  if (!package) return fail(fmt::format("下载更新源 {} 失败: {}", source.name, package.error()));
  // Longer than the manifest's size: the caller's size check names both lengths. Without a
  // declared size only the hard cap bounds it.
  if (package->longer_than_allowed() && !in.expected_size)
    return fail(fmt::format("下载更新源 {} 失败: the update package exceeds its allowed size of {} bytes",
                            source.name, cap));
  const uint64_t length = package->length;
  return SourcePackage{std::move(package->bytes), length, std::move(update), std::move(updater)};
}

}  // namespace quillory::updater
