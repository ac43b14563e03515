/*
 * Carries one update run from the command's arguments to the installer: it fetches a manifest,
 * compares versions, then tries the download sources in turn until one package matches the
 * declared size and SHA-256. A source that fails a check is noted and the loop moves on, while a
 * failed installation ends the run. The update cache is optional: when it cannot be opened, the
 * later steps get a null pointer and the package stays in memory. A process-wide flag admits one
 * run at a time, and progress events go out only when the application has a shell.
 */
#include <fmt/format.h>

#include <atomic>

#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/log.h"
#include "support/task_runtime.h"
#include "support/text.h"
#include "update_cache/cache_guards.h"
#include "updater/minisign.h"
#include "updater/progress.h"
#include "updater/update_flow.h"
#include "updater/version.h"

namespace quillory::updater {
namespace fs = std::filesystem;
using namespace update_cache;
using std::chrono::milliseconds;

namespace {

// One run at a time: a second run would clear the first one's reserved package.
std::atomic<bool> g_update_running{false};

// The exchange returns the previous value, so only the run that found the flag clear owns it. The
// destructor checks `owned` because a refused run must not clear the flag while the first one is
// still working.
struct RunGuard {
  bool owned = false;
  RunGuard() : owned(!g_update_running.exchange(true)) {}
  ~RunGuard() {
    if (owned) g_update_running.store(false);
  }
};

// Only a given value is clamped; the fallback is used as it stands. With 8000, 1000 and 120000, a
// missing value gives 8000 and 200 gives 1000. Clamping comes before the cast, so a huge unsigned
// value cannot turn into a negative duration.
milliseconds clamp_ms(std::optional<uint64_t> value, uint64_t fallback, uint64_t low, uint64_t high) {
  return milliseconds(static_cast<int64_t>(value ? std::clamp(*value, low, high) : fallback));
}

std::string current_version_of(const AppContext& app) {
  return app.shell ? app.shell->app_version() : std::string(shell::kAppVersion);
}

// An empty list gives an empty string; "a" and "b" give "- a" and "- b" on two lines with no
// trailing newline.
std::string failure_list(const std::vector<std::string>& failures) {
  std::string out;
  for (size_t i = 0; i < failures.size(); ++i) out += (i ? "\n- " : "- ") + failures[i];
  return out;
}

CommandReply run_update(CommandCall& call) {
  AppContext& app = call.app;
  // 1: arguments.
  QY_TRY(raw_id, call.args.string("progressId"));
  // An id that is blank after trimming is replaced by a fixed one, so the progress events still
  // carry an id.
  std::string progress_id(trim_unicode(raw_id));
  if (progress_id.empty()) progress_id = "app-update";
  QY_TRY(check_arg, call.args.optional_as<uint64_t>("checkTimeoutMs", json::to_u64));
  QY_TRY(download_arg, call.args.optional_as<uint64_t>("downloadTimeoutMs", json::to_u64));
  const milliseconds check_timeout = clamp_ms(check_arg, 8000, 1000, 120000);
  const milliseconds download_timeout = clamp_ms(download_arg, 120000, 5000, 900000);

  // Held until run_update returns, so each early return below and an exception release the flag
  // too. Bad arguments are rejected before this point without touching it.
  RunGuard guard;
  if (!guard.owned) return fail("已有更新任务正在进行，请等待它结束后再试");

  shell::Shell* shell = app.shell;
  auto progress = [&](AppUpdateStage stage, std::string message, const UpdateReport& r) {
    if (shell) emit_update_progress(*shell, progress_id, stage, std::move(message), r);
  };

  // 2: start.
  const std::string current = current_version_of(app);
  if (shell)
    emit_update_stage(*shell, progress_id, AppUpdateStage::Checking, "正在检查更新（自定义多源 updater）",
                      current);
  log_info("app-update", "updater=自定义多源 updater current_version={}", current);

  // 3: the manifest, as one blocking job.
  Result<ManifestFetchResult> fetched = [&]() -> Result<ManifestFetchResult> {
    if (!app.runtime) return fetch_update_manifest(app, progress_id, current, check_timeout);
    // The outer result is the job's own failure (it threw); the inner one is its answer.
    auto job =
        app.runtime->blocking<Result<ManifestFetchResult>>([&]() -> Result<Result<ManifestFetchResult>> {
          // The job captures locals by reference. That holds because job.get() below waits for its
          // answer before any of them goes out of scope.
          return fetch_update_manifest(app, progress_id, current, check_timeout);
        });
    auto result = job.get();
    if (!result) return fail(fmt::format("更新 manifest 检查任务异常：{}", result.error()));
    return std::move(*result);
  }();
  // Nothing of `m` exists after a failed fetch, so the `failure` helper below, which reads its
  // endpoint and status, cannot be used yet; the reply alone carries the error.
  if (!fetched) return fail(fetched.error());
  ManifestFetchResult& m = *fetched;

  auto failure = [&](AppUpdateStage stage, const std::string& text, UpdateReport extra = {}) {
    if (shell)
      emit_update_failure(*shell, progress_id, stage, text, m.endpoint, m.status_code, current, text, extra);
    return fail(text);
  };
  // The base for later reports: `compared` and `found` start as copies of it, `per` as a copy of
  // `found`, and `verified` as a copy of `per`. A field set here therefore reaches the events of
  // the later stages.
  UpdateReport known;
  known.updater_kind = std::string(kUpdaterKind);
  known.manifest_endpoint = m.endpoint;
  known.status_code = m.status_code;
  known.current_version = current;

  // 4-7: version.
  auto remote = read_manifest_version(m.manifest);
  if (!remote)
    return failure(AppUpdateStage::ManifestFormatFailed, "manifest 格式不符合预期：缺少 version 字段");
  known.version = *remote;
  // fetch_update_manifest has already skipped manifests whose version is missing or cannot be
  // compared with `current`. The tests here still guard the dereferences that follow.
  auto order = compare_app_versions(*remote, current);
  if (!order) {
    UpdateReport extra;
    extra.version = *remote;
    return failure(AppUpdateStage::VersionCompareFailed, order.error(), extra);
  }
  // Only a strictly greater version counts, so an equal or older manifest version ends in the
  // up-to-date reply and never in a downgrade.
  const bool has_update = *order == std::strong_ordering::greater;
  UpdateReport compared = known;
  compared.available = has_update;
  progress(AppUpdateStage::VersionCompared,
           fmt::format("版本比较完成：远端 {} / 本地 {} / 有新版本: {}", *remote, current,
                       has_update ? "是" : "否"),
           compared);
  log_info("app-update", "manifest endpoint={} parsed_version={} current_version={} has_update={}",
           m.endpoint, *remote, current, has_update);
  if (!has_update) {
    if (shell) {
      UpdateReport extra = known;
      extra.available = false;
      emit_update_stage(*shell, progress_id, AppUpdateStage::UpToDate, "当前已是最新版本", current, extra);
    }
    return Json{{"available", false}, {"version", *remote}, {"installed", false}};
  }

  // Installed already and waiting for the restart (the user said "not now"): report it as
  // installed, so the restart is offered again, instead of downloading it anew.
  if (auto in_use = version_in_use(app)) {
    // With 1.0.0 running, 1.2.0 installed and 1.2.0 in the manifest, the order is equal and the
    // download is skipped. If the manifest names 1.3.0, the installed version is less and the run
    // goes on, as it does when the two cannot be compared.
    auto waiting = compare_app_versions(*in_use, *remote);
    if (waiting && *waiting != std::strong_ordering::less) {
      log_info("app-update", "version {} is installed and waits for a restart (running {})", *in_use, current);
      return Json{{"available", true}, {"version", *remote}, {"installed", true}};
    }
  }

  // 8-11: digest, size and sources.
  UpdateReport newer;
  newer.version = *remote;
  newer.available = true;
  auto expected_sha = read_manifest_sha256(m.manifest);
  // The digest is required before anything is downloaded, since each source's package is compared
  // with it below. The size may be missing; then the length check is skipped and the reports fall
  // back to 0 or to the received length.
  if (!expected_sha)
    return failure(AppUpdateStage::ManifestFormatFailed,
                   "manifest 格式不符合预期：更新配置缺少 sha256，已拒绝安装。自定义多源 updater 不能用 "
                   "signature 替代 sha256。",
                   newer);
  auto expected_size = read_manifest_size(m.manifest);
  auto sources = collect_update_sources(m.manifest);
  if (sources.empty())
    return failure(AppUpdateStage::ManifestFormatFailed,
                   "manifest 格式不符合预期：更新配置没有当前平台可用的下载地址 urls / "
                   "platforms.<current-platform>.url / url",
                   newer);
  {
    std::string urls;
    for (size_t i = 0; i < sources.size(); ++i) urls += (i ? ", " : "") + sources[i].url.href();
    log_info("app-update", "manifest fields ok endpoint={} version={} sha256={} size={} urls={}", m.endpoint,
             *remote, *expected_sha, expected_size ? std::to_string(*expected_size) : std::string("none"),
             urls);
  }
  UpdateReport found = known;
  found.available = true;
  found.total = expected_size.value_or(0);
  progress(AppUpdateStage::Found, fmt::format("发现新版本 {}，准备下载", *remote), found);

  // 12-13: the cache and the reserved package.
  std::optional<UpdateCache> cache;
  // A cache that cannot be opened or tidied is logged and does not stop the update.
  if (auto opened = resolve_update_cache_dirs(); !opened) {
    log_info("update-cache", "initialization before download failed: {}", opened.error());
  } else {
    cache = std::move(*opened);
    // These two calls clear what an earlier run left as active without asking whose it is, so the
    // run flag must already be held here.
    if (auto st = clear_active_package(*cache); !st)
      log_info("update-cache", "clear stale active package before download failed: {}", st.error());
    if (auto st = clear_active_installer_dir(*cache); !st)
      log_info("update-cache", "clear stale installer directory before download failed: {}", st.error());
    (void)cleanup_update_cache(*cache);
  }
  // Points into the local `cache`, which lives until this function returns. Null tells the store
  // and install steps to leave out their cache work.
  UpdateCache* cache_ptr = cache ? &*cache : nullptr;
  // One path is reserved for the whole loop, so a later source's package replaces the copy an
  // earlier source left there.
  std::optional<fs::path> reserved = reserve_update_package(cache_ptr, *remote);

  // 14: the sources in turn.
  std::vector<std::string> failures;
  const size_t n = sources.size();
  for (size_t i = 0; i < n; ++i) {
    const UpdateSource& source = sources[i];
    const std::string url = source.url.href();
    UpdateReport per = found;
    per.source = source;
    per.selected_url = url;
    progress(AppUpdateStage::SourceStarted, fmt::format("尝试更新源 {}/{}：{}", i + 1, n, source.name), per);
    log_info("app-update", "selected download url source {}/{}: {} <{}>", i + 1, n, source.name, url);
    // `f` is the full line for the log, the event and the final list, while `e` is the bare error
    // for the report. `f` is moved last because the log and the event still read it.
    auto source_failed = [&](std::string f, std::string e, uint64_t total) {
      log_info("app-update", "{}", f);
      UpdateReport r = per;
      r.error_message = std::move(e);
      r.total = total;
      progress(AppUpdateStage::SourceFailed, f, r);
      failures.push_back(std::move(f));
    };

    // The input holds a view and pointers to this function's locals, which outlive the call.
    SourceAttemptInput in;
    in.progress_id = progress_id;
    in.manifest = &m.manifest;
    in.source = &source;
    in.remote_version = *remote;
    in.current_version = current;
    in.check_timeout = check_timeout;
    in.download_timeout = download_timeout;
    in.expected_size = expected_size;
    auto attempt = attempt_update_source(app, in);
    if (!attempt) {
      source_failed(fmt::format("更新源 {} 失败: {}", source.name, attempt.error()), attempt.error(),
                    expected_size.value_or(0));
      continue;
    }
    SourcePackage& package = *attempt;
    const uint64_t length = package.length;
    // A package longer than declared was not kept whole; there is nothing to store.
    if (length == package.bytes.size()) store_update_package(cache_ptr, reserved, package.bytes);
    // With 1000 bytes declared and 1200 counted, the source is given up here, before its possibly
    // empty `bytes` would be hashed.
    if (expected_size && *expected_size != length) {
      std::string f = fmt::format("更新源 {} 文件大小不匹配，期望 {} 字节，实际 {} 字节", source.name,
                                  *expected_size, length);
      source_failed(f, f, *expected_size);
      continue;
    }
    std::string digest = sha256_upper_hex(package.bytes);
    // A plain string comparison, case included, so the expected digest has to be in upper-case hex
    // as well.
    if (digest != *expected_sha) {
      std::string f =
          fmt::format("更新源 {} SHA256 校验失败，期望 {}，实际 {}", source.name, *expected_sha, digest);
      source_failed(f, f, expected_size.value_or(length));
      continue;
    }
    UpdateReport verified = per;
    verified.loaded = length;
    verified.total = expected_size.value_or(length);
    progress(AppUpdateStage::Sha256Verified, fmt::format("{} SHA256 校验通过", source.name), verified);
    if (shell)
      emit_update_stage(*shell, progress_id, AppUpdateStage::Installing, "更新包校验通过，正在安装", current,
                        verified);
    log_info("app-update", "installing update {} from {}", *remote, source.name);

    InstallReport report{progress_id, m.endpoint, m.status_code, current, source, expected_size};
    // An installation error leaves the command without trying another source;
    // install_update_package has by then sent the failure event and reset the active cache
    // entries.
    QY_CHECK(install_update_package(app, cache_ptr, reserved, *remote, package, report));
    return Json{{"available", true}, {"version", *remote}, {"installed", true}};
  }

  // 15: every source failed.
  if (cache) {
    // No source gave a package to install, so the reservation is dropped and the state saved
    // before the clean-up runs.
    cache->state.active_package.reset();
    if (auto st = save_update_cache_state(*cache); !st)
      log_info("update-cache", "clear abandoned active package failed: {}", st.error());
    (void)cleanup_update_cache(*cache);
  }
  // No further event is sent, because source_failed has already reported each entry of this list.
  return fail(fmt::format("所有更新源均下载失败，已取消安装。\n{}", failure_list(failures)));
}

}  // namespace

void register_updater_commands(CommandTable& table) {
  table.add("check_and_install_app_update_mirrors", CommandMode::Async, "{progressId: string, checkTimeoutMs?: integer, downloadTimeoutMs?: integer} -> {available: boolean, version: string | null, installed: boolean}",
            [](CommandCall& call) -> CommandReply {
              // An exception becomes a failed reply. By the time the handler runs, unwinding has
              // destroyed the RunGuard, so the next run can start.
              try {
                return run_update(call);
              } catch (const std::exception& e) {
                return fail(fmt::format("更新 manifest 检查任务异常：{}", e.what()));
              }
            });
}

}  // namespace quillory::updater
