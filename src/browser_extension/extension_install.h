#pragma once
// Guiding the manual installation of the packaged extension: a fresh copy of it under the data
// folder, the browser's extensions page, and the copy shown in the file manager. The extension
// itself is not part of this application; it is looked for among the resources.
#include <filesystem>
#include <optional>
#include <string>

#include "browser_extension/bridge_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::browser_extension {

inline constexpr const char* kNoPackagedExtension = "安装包中没有找到浏览器扩展资源，请先运行扩展构建";
inline constexpr const char* kInstallInstruction =
    "开发测试：开启开发者模式，点击“加载已解压的扩展”，选择已打开的文件夹本身（里面直接包含 "
    "manifest.json）。如果已经出现“无法加载扩展”，直接点击“重试”即可。";

// $QUILLORY_RESOURCE_DIR, else "resources" beside the running executable; none when neither is known.
std::optional<std::filesystem::path> resource_dir();

Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);
void strip_src_prefix(Json& value);

// Copies the first packaged extension found under `resources` into
// <data_dir>/browser-extension/development/src and remembers it as the prepared folder.
Result<std::filesystem::path> resolve_extension_resources(
    BrowserExtensionManagerState& state, const std::optional<std::filesystem::path>& resources,
    const std::filesystem::path& data_dir);

std::string extensions_page_url(BrowserKind browser);
// Starts the browser with the address as its only argument, without waiting.
Status open_url_in_browser(const std::string& executable, const std::string& url);
// Opens the prepared folder with the desktop's opener and waits for the opener to finish.
Status open_prepared_folder(const std::filesystem::path& folder);

}  // namespace quillory::browser_extension
