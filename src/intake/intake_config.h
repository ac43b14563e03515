#pragma once
// Intake's addresses, held by its service; handlers read them with
// `call.app.config<intake::IntakeConfig>()`.
#include <string>

namespace quillory::intake {

struct IntakeConfig {
  std::string image_search_base_url = "https://duckduckgo.com";  // the web image collection's search host
};

// The built-in addresses, with QUILLORY_IMAGE_SEARCH_URL (when set and not empty) for the search
// host. Read by every way the application starts, so tools/invoke goes where the desktop goes.
IntakeConfig intake_config_from_environment();

}  // namespace quillory::intake
