#pragma once
// One running instance per user: the first launch listens on a socket in $XDG_RUNTIME_DIR; a
// later launch hands itself over through that socket and ends.
#include <filesystem>
#include <memory>

#include "support/result.h"

namespace quillory::shell {

// "$XDG_RUNTIME_DIR/<identifier>.sock", else a per-user name in the temporary folder.
std::filesystem::path single_instance_socket_path();

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Primary: this process listens. Secondary: a running instance was told to come forward.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& socket_path);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // The listening socket (Primary), to watch for readability; -1 otherwise.
  int fd() const { return fd_; }
  // Takes one pending connection; true when it asked this instance to come forward.
  bool accept_activation();
  // Stops listening and removes the socket (before a restart hands over to a new process).
  void release();

 private:
  SingleInstance(Role role, int fd, std::filesystem::path path);
  Role role_;
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace quillory::shell
