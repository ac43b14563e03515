#pragma once
#include <span>

#include "shell/assets.h"

namespace quillory::shell {

// The web interface compiled into the executable (generated at build time from web/dist).
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace quillory::shell
