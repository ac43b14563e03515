/*
 * Decides over a Unix socket whether this process is the first instance. claim() first connects as
 * a client: if that works, the process is Secondary and has passed on its request; if nobody
 * listens, it binds the path itself and becomes Primary. The Primary's owner watches fd() and
 * calls accept_activation(), which reads the request and answers it. release(), also run by the
 * destructor, ends the listening and removes the path.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "support/files.h"
#include "support/paths.h"

namespace quillory::shell {

namespace {

constexpr int kWaitMs = 2000;
constexpr char kActivate[] = "activate\n";

// False when the path and its terminating NUL do not fit into sun_path.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, kWaitMs);
  } while (rc < 0 && errno == EINTR);
  // A hang-up or socket error also counts as ready, since poll() reports those unasked; the recv()
  // that follows then tells. Only a timeout or a failed poll() gives false.
  return rc > 0;
}

// 0: told the running instance; otherwise the connect error.
int try_activate(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  ssize_t n = ::send(fd, kActivate, sizeof kActivate - 1, MSG_NOSIGNAL);
  char reply[8];
  // The reply's content does not matter, nor whether it comes: a successful connect already proves
  // a listener, so the result is 0 either way.
  if (n > 0 && wait_fd(fd, POLLIN)) (void)::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  return 0;
}

}  // namespace

std::filesystem::path single_instance_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string name = std::string(kAppIdentifier) + ".sock";
  // An unset, empty or relative value falls through to the temporary folder, where the user id in
  // the name keeps users apart.
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / name;
  return temp_dir() / fmt::format("{}-{}.sock", kAppIdentifier, ::getuid());
}

SingleInstance::SingleInstance(Role role, int fd, std::filesystem::path path)
    : role_(role), fd_(fd), path_(std::move(path)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  // A Secondary holds -1, so it never removes the running instance's socket; a second call does
  // nothing either.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return fail(fmt::format("socket path too long: {}", path.string()));
  // The second round is for a bind() that found the path taken; losing twice ends in the error
  // below the loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int err = try_activate(addr);
    if (err == 0)
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Secondary, -1, path));
    // ENOENT means no socket file, ECONNREFUSED a file without a listener. Other errors do not
    // show that the place is free.
    if (err != ENOENT && err != ECONNREFUSED) return fail(Error::io(err));
    // Nobody listens: a stale socket from a crashed run is replaced.
    if (err == ECONNREFUSED) ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::io(errno));
    // bind() creates the socket file under the umask, so only this user can connect. The mask
    // belongs to the whole process and is put back at once.
    mode_t old_mask = ::umask(077);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int bind_err = errno;
    ::umask(old_mask);
    if (rc == 0 && ::listen(fd, 8) == 0)
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Primary, fd, path));
    if (rc == 0) bind_err = errno;
    ::close(fd);
    // Another launch won the race to bind: ask it instead.
    if (bind_err != EADDRINUSE) return fail(Error::io(bind_err));
  }
  return fail("could not claim the single-instance socket");
}

bool SingleInstance::accept_activation() {
  if (fd_ < 0) return false;
  int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  char buf[32];
  size_t got = 0;
  // A stream may deliver the request in pieces: reading goes on until a newline, a full buffer, a
  // timeout or the peer's close.
  while (got < sizeof buf && wait_fd(conn, POLLIN)) {
    ssize_t n = ::recv(conn, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (std::memchr(buf, '\n', got)) break;
  }
  bool activate = std::string_view(buf, got) == std::string_view(kActivate, sizeof kActivate - 1);
  if (activate) (void)::send(conn, "ok\n", 3, MSG_NOSIGNAL);
  ::close(conn);
  return activate;
}

}  // namespace quillory::shell
