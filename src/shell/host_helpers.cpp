/*
 * Packs the refused feature's name and the platform into compact JSON, carried as the text of an
 * unsupported error.
 */
#include "shell/host_helpers.h"

#include "support/json.h"

namespace quillory {

Error unsupported_platform_error(std::string_view feature) {
  Json error = Json::object();
  error["code"] = "UNSUPPORTED_PLATFORM";
  error["feature"] = std::string(feature);
  error["platform"] = kPlatformName;
  return Error::unsupported(dump_json(error));
}

}  // namespace quillory
