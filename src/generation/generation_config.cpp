/*
 * Starts from the struct's built-in addresses and overrides them one at a time; the null test has
 * to precede reading the first character.
 */
#include "generation/generation_config.h"

#include <cstdlib>

namespace quillory::generation {

GenerationConfig generation_config_from_environment() {
  GenerationConfig config;
  if (const char* host = std::getenv("QUILLORY_TMPFILES_HOST"); host && *host) config.tmpfiles_host = host;
  if (const char* url = std::getenv("QUILLORY_LITTERBOX_UPLOAD_URL"); url && *url)
    config.litterbox_upload_url = url;
  return config;
}

}  // namespace quillory::generation
