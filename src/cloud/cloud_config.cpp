/*
 * Starts from the built-in addresses and lets two environment variables replace them, treating an
 * empty variable like an unset one.
 */
#include "cloud/cloud_config.h"

#include <cstdlib>

namespace quillory::cloud {

CloudConfig cloud_config_from_environment() {
  CloudConfig config;
  if (const char* url = std::getenv("QUILLORY_CLOUD_API_URL"); url && *url) config.api_base_url = url;
  if (const char* host = std::getenv("QUILLORY_CLOUD_RESULT_BUCKET_HOST"); host && *host)
    config.result_bucket_host = host;
  return config;
}

}  // namespace quillory::cloud
