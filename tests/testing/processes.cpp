#include "testing/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace quillory::testing {

std::optional<ProcessInfo> process_info(int pid) {
  // Plain reads: a process that ends while its stat file is read fails the read (ESRCH), which
  // the stream library would throw; here it only means the process is gone.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t paren = text.rfind(')');  // the command name may hold anything
  if (paren == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  std::istringstream rest(text.substr(paren + 1));
  if (!(rest >> info.state >> info.ppid >> info.pgrp >> info.session)) return std::nullopt;
  return info;
}

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (auto info = process_info(std::atoi(entry->d_name))) out.push_back(*info);
  }
  ::closedir(dir);
  return out;
}

std::vector<ProcessInfo> child_processes(int parent) {
  if (parent == 0) parent = ::getpid();
  std::vector<ProcessInfo> out;
  for (const auto& info : all_processes())
    if (info.ppid == parent) out.push_back(info);
  return out;
}

}  // namespace quillory::testing
