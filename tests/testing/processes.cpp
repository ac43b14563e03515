#include "testing/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quillory::testing {

std::optional<ProcessInfo> process_info(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
