#pragma once
// The cloud's addresses, held by the cloud service; handlers read them with
// `call.app.config<cloud::CloudConfig>()`.
#include <string>

namespace quillory::cloud {

struct CloudConfig {
  std::string api_base_url = "https://api.quillory.app";  // the maker's cloud API, no trailing "/"
  std::string account_path = "/v1/account";               // the account of the signed-in token (GET)
  // The host (with ":port" when not 443) of the cloud's bucket of generated results.
  std::string result_bucket_host = "results.quillory.app";
};

// The built-in addresses, with QUILLORY_CLOUD_API_URL for the base address and
// QUILLORY_CLOUD_RESULT_BUCKET_HOST for the result bucket's host (each when set and not empty;
// tests point them at a loopback fake). Read by every way the application starts, so tools/invoke
// goes where the desktop goes.
CloudConfig cloud_config_from_environment();

}  // namespace quillory::cloud
