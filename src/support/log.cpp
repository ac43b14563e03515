#include "support/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quillory {

void log_line(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line.append("[").append(tag).append("] ").append(message);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';  // one record, one line
  line.push_back('\n');
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillory
