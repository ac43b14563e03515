#pragma once
// Small numeric helpers.
#include <algorithm>

namespace quillory {

// `v` raised to `lo`, then lowered to `hi`: unlike std::clamp, a range with lo > hi is no error
// and gives `hi` (a work area smaller than a window's least size).
inline double clamp_between(double v, double lo, double hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace quillory
