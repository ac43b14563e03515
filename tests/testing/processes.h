#pragma once
// Processes as /proc shows them: for tests that check that every child was reaped.
#include <optional>
#include <vector>

namespace quillory::testing {

struct ProcessInfo {
  int pid = 0;
  char state = 0;  // 'Z': a zombie
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
};

std::optional<ProcessInfo> process_info(int pid);
// Every process /proc lists.
std::vector<ProcessInfo> all_processes();
// Those whose parent is `parent` (this process by default), zombies included.
std::vector<ProcessInfo> child_processes(int parent = 0);

}  // namespace quillory::testing
