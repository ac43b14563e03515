/*
 * Finds the manifest an update run works from. The configured endpoints are filtered to valid,
 * distinct addresses and asked in order; the first manifest newer than the running version is
 * returned at once, without asking the rest. Otherwise the highest version among the others is
 * returned, so that the caller can report "up to date". An endpoint that fails in any way adds a
 * line to a list, and the fetch as a whole fails only when no endpoint gave a usable manifest.
 */
#include <fmt/format.h>

#include "net/http_client.h"
#include "net/network_error.h"
#include "net/proxy_settings.h"
#include "shell/app_config.h"
#include "support/log.h"
#include "support/text.h"
#include "support/url.h"
#include "updater/progress.h"
#include "updater/update_flow.h"
#include "updater/version.h"

namespace quillory::updater {

namespace {

// Names the route in failure texts. The return after the switch covers a source value that none of
// the cases names.
std::string route_label(const std::optional<net::ChosenProxy>& proxy) {
  if (!proxy) return "直连";
  switch (proxy->source) {
    case net::ProxySource::Explicit:
      return "请求指定代理";
    case net::ProxySource::Stored:
      return "应用手动代理";
    case net::ProxySource::Environment:
      return "环境变量代理";
  }
  return "直连";
}

std::string joined_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += "- " + entries[i];
  }
  return out;
}

// The best manifest so far that is not newer than the running version, kept in case no endpoint
// offers a newer one.
struct Candidate {
  std::string endpoint;
  uint16_t status = 0;
  SortedJson manifest;
  std::string version;
};

}  // namespace

Result<ManifestFetchResult> fetch_update_manifest(AppContext& app, std::string_view progress_id,
                                                  std::string_view current_version,
                                                  std::chrono::milliseconds check_timeout) {
  shell::Shell* shell = app.shell;
  auto stage_progress = [&](AppUpdateStage stage, std::string message, const UpdateReport& report) {
    if (shell) emit_update_progress(*shell, progress_id, stage, std::move(message), report);
  };

  // 1-2: the endpoint list of the platform configuration.
  auto doc = parse_sorted_json(platform_config_for(app));
  if (!doc)
    return fail(fmt::format("manifest 格式不符合预期：读取 {} 失败: {}", shell::kPlatformConfigFileName,
                            doc.error()));
  // Each level's presence and type are tested before the next lookup, so a document with, say, a
  // string under "plugins" ends in the "not configured" failure. The pointer leads into `doc`,
  // which must stay alive and unchanged while the list is read.
  const SortedJson* endpoints = nullptr;
  if (doc->is_object() && doc->contains("plugins") && (*doc)["plugins"].is_object() &&
      (*doc)["plugins"].contains("updater") && (*doc)["plugins"]["updater"].is_object() &&
      (*doc)["plugins"]["updater"].contains("endpoints") &&
      (*doc)["plugins"]["updater"]["endpoints"].is_array())
    endpoints = &(*doc)["plugins"]["updater"]["endpoints"];
  if (!endpoints) return fail("manifest 格式不符合预期：未配置 plugins.updater.endpoints");
  // Stays false when the settings cannot be read, which leaves the stricter transport rule in
  // force.
  bool allow_insecure = false;
  if (auto config = read_updater_config(platform_config_for(app)))
    allow_insecure = config->allow_insecure_transport;

  // 3-4: valid, distinct, and https unless the configuration allows plain HTTP.
  std::vector<std::string> valid;
  // Bad entries do not stop the check while a good one exists; they are quoted only when no valid
  // endpoint is left.
  std::vector<std::string> invalid;
  for (const auto& item : *endpoints) {
    if (!item.is_string()) {
      invalid.push_back(item.dump());
      continue;
    }
    std::string text = extract_markdown_link_url(item.get<std::string>());
    auto url = parse_url(text);
    if (!url) {
      invalid.push_back(fmt::format("{} ({})", text, url.error()));
      continue;
    }
    // The last argument is false, so plain HTTP to a loopback address gets no exception here,
    // unlike the local manifest.
    if (auto transport = check_update_transport(url->href(), allow_insecure, false); !transport) {
      invalid.push_back(fmt::format("{} ({})", text, transport.error()));
      continue;
    }
    std::string href = url->href();
    // Duplicates are compared in their parsed form, so two spellings with the same href are asked
    // once. The linear search keeps the configured order, which decides who is asked first.
    if (std::find(valid.begin(), valid.end(), href) == valid.end()) valid.push_back(href);
  }
  if (valid.empty()) {
    std::string tail;
    if (!invalid.empty()) {
      tail = "；非法项：";
      for (size_t i = 0; i < invalid.size(); ++i) tail += (i ? "；" : "") + invalid[i];
    }
    return fail(fmt::format("manifest 格式不符合预期：没有合法 manifest endpoint{}", tail));
  }

  // 5: the client with the application's proxy choice.
  auto proxy = net::resolve_network_proxy(app.data_dir, std::nullopt);
  // The client takes whole seconds, rounded down: 8000 ms gives 8 and 1500 ms gives 1. The lower
  // bound keeps a timeout under a second from becoming 0.
  const uint64_t seconds = std::max<uint64_t>(1, static_cast<uint64_t>(check_timeout.count()) / 1000);
  QY_TRY(client, net::build_blocking_client(app.data_dir, std::nullopt, seconds));
  const std::string label = route_label(proxy);

  std::vector<std::string> failures;
  std::optional<Candidate> candidate;
  for (const std::string& u : valid) {
    UpdateReport base;
    base.updater_kind = std::string(kUpdaterKind);
    base.manifest_endpoint = u;
    base.current_version = std::string(current_version);
    stage_progress(AppUpdateStage::ManifestRequest, fmt::format("请求 manifest: {}", u), base);
    log_info("app-update", "updater=自定义多源 updater manifest endpoint={}", u);

    auto request = net::HttpRequest::get(u);
    auto response = client.send(request);
    if (!response) {
      const net::NetworkError& x = response.error();
      std::string d = net::describe_network_error(x);
      std::string r;
      // Only a proxy taken from the environment is bypassed, and only when the connection itself
      // failed. A proxy the user or the request chose is kept, and its failure counts as the
      // endpoint's.
      if (proxy && proxy->source == net::ProxySource::Environment && x.connect) {
        log_info("app-update", "manifest connection failed via {}; retrying direct: {}", label, d);
        auto direct = net::build_direct_client(seconds);
        if (!direct) {
          r = fmt::format("线路={}；{}；直连客户端初始化失败：{}", label, d, direct.error());
        } else {
          // Overwrites `response`, which `x` refers into, so the first error was already copied to
          // `d` and `x` must not be read after this.
          response = direct->send(request);
          if (!response)
            r = fmt::format("线路={}；{}；直连重试失败：{}", label, d,
                            net::describe_network_error(response.error()));
        }
      } else {
        r = fmt::format("线路={}；{}", label, d);
      }
      // Tested again because the direct retry may have succeeded; in that case the response is
      // handled like any other.
      if (!response) {
        std::string entry = fmt::format("manifest 请求失败：{}；{}", u, r);
        log_info("app-update", "{}", entry);
        failures.push_back(std::move(entry));
        continue;
      }
    }
    // Clamped before narrowing, since a plain cast would wrap: 65736 would become 200 and pass as
    // success, but now becomes 65535 and is refused below.
    const uint16_t s = static_cast<uint16_t>(std::clamp<long>(response->status, 0, 65535));
    UpdateReport with_status = base;
    with_status.status_code = s;
    stage_progress(AppUpdateStage::ManifestResponse, fmt::format("manifest HTTP 状态码: {}", s), with_status);
    log_info("app-update", "manifest endpoint={} http_status={}", u, s);
    if (s < 200 || s > 299) {
      failures.push_back(fmt::format("manifest 请求失败：{}；HTTP 状态码: {}", u, s));
      continue;
    }
    std::string text = net::decode_body_text(response->body, response->header("Content-Type"));
    auto manifest = parse_sorted_json(text);
    if (!manifest) {
      failures.push_back(fmt::format("manifest 不是合法 JSON：{}；原始错误: {}；响应开头: {}", u,
                                     manifest.error(), utf8_prefix(text, 180)));
      continue;
    }
    auto v = read_manifest_version(*manifest);
    // Sent before the version is checked, so this event can go out with no version in it.
    if (shell) {
      UpdateReport extra;
      extra.manifest_endpoint = u;
      extra.status_code = s;
      extra.version = v;
      emit_update_stage(*shell, progress_id, AppUpdateStage::ManifestJsonOk, "manifest JSON 解析成功",
                        std::string(current_version), extra);
    }
    log_info("app-update", "manifest json parse ok endpoint={}", u);
    if (!v) {
      failures.push_back(fmt::format("manifest 格式不符合预期：缺少 version 字段 {}", u));
      continue;
    }
    auto order = compare_app_versions(*v, current_version);
    if (!order) {
      // One endpoint's unreadable version is that endpoint's failure; the others still count.
      std::string entry = fmt::format("manifest 版本无法比较：{}；{}", u, order.error());
      log_info("app-update", "{}", entry);
      failures.push_back(std::move(entry));
      continue;
    }
    if (*order == std::strong_ordering::greater) return ManifestFetchResult{u, s, std::move(*manifest), *v};
    // The first usable manifest becomes the candidate; a later one must be strictly greater, so a
    // tie keeps the earlier endpoint. With 1.2.0 running and answers 1.1.0, 1.2.0 and 1.3.0, the
    // candidate goes from 1.1.0 to 1.2.0, and 1.3.0 then returns above.
    bool better = !candidate;
    if (candidate) {
      auto against = compare_app_versions(*v, candidate->version);
      better = against && *against == std::strong_ordering::greater;
    }
    // The manifest is moved, but the version is copied because the log line below still reads it.
    if (better) candidate = Candidate{u, s, std::move(*manifest), *v};
    log_info("app-update", "manifest version {} from {} is not newer than current {}; trying next endpoint",
             *v, u, current_version);
  }
  // A manifest that is not newer still counts as success; run_update compares the versions again
  // and answers that no update is available.
  if (candidate)
    return ManifestFetchResult{candidate->endpoint, candidate->status, std::move(candidate->manifest),
                               candidate->version};
  return fail(fmt::format("manifest 请求失败：所有 endpoint 均不可用或不是合法 JSON。\n{}",
                          joined_entries(failures)));
}

}  // namespace quillory::updater
