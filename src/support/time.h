#pragma once
#include <cstdint>

namespace quillory {

// Unix time in milliseconds.
int64_t now_ms();

}  // namespace quillory
