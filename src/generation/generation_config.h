#pragma once
// Generation's addresses (the temporary public image hosts), held by its service; handlers read
// them with `call.app.config<generation::GenerationConfig>()`.
#include <string>

namespace quillory::generation {

struct GenerationConfig {
  std::string tmpfiles_host = "tmpfiles.org";  // host and port; uploads over https
  std::string litterbox_upload_url = "https://litterbox.catbox.moe/resources/internals/api.php";
};

// The built-in hosts, with QUILLORY_TMPFILES_HOST (host and port) and
// QUILLORY_LITTERBOX_UPLOAD_URL (the whole upload address), each when set and not empty (tests
// point them at loopback fakes). Read by every way the application starts, so tools/invoke goes
// where the desktop goes.
GenerationConfig generation_config_from_environment();

}  // namespace quillory::generation
