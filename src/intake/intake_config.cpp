/*
 * Copies the default addresses and replaces the image search host when its environment variable is
 * non-empty.
 */
#include "intake/intake_config.h"

#include <cstdlib>

namespace quillory::intake {

IntakeConfig intake_config_from_environment() {
  IntakeConfig config;
  if (const char* url = std::getenv("QUILLORY_IMAGE_SEARCH_URL"); url && *url)
    config.image_search_base_url = url;
  return config;
}

}  // namespace quillory::intake
