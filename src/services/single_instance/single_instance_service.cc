#include "services/single_instance/single_instance_service.h"

#include "support/utf8.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/app.h"
#include "framework/fatal.h"
#include "services/deep_link/deep_link_service.h"

namespace folian {

namespace {

// A peer that keeps its connection open must not hold up later launches for
// ever: connections are handled one at a time.
constexpr int kReadTimeoutSeconds = 5;

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The uid of the process at the other end of a connected Unix socket.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// This launch's arguments exactly as given, the program path first.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(to_well_formed_utf8(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

std::string own_working_directory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  std::string cwd(buf);
  return is_well_formed_utf8(cwd) ? cwd : std::string();
}

enum class Reach { handed_over, nobody, failed };

// Tries to hand this launch over to a running instance.
Reach notify_running_instance(const std::string& path) {
  auto addr = socket_address(path);
  if (!addr.ok()) return Reach::failed;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reach::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0) {
    int err = errno;
    ::close(fd);
    return (err == ENOENT || err == ECONNREFUSED) ? Reach::nobody : Reach::failed;
  }
  // A socket at a fixed path in /tmp can be put there by anyone: hand this
  // launch's arguments only to an instance of the same user.
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return Reach::failed;
  }
  SecondLaunchMessage message{own_working_directory(), own_arguments()};
  bool written = write_all(fd, encode_second_launch_message(message));
  bool closed = ::close(fd) == 0;
  return written && closed ? Reach::handed_over : Reach::failed;
}

}  // namespace

std::string single_instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '-' || c == '.') c = '_';
  return "/tmp/" + name + "_si.sock";
}

std::string encode_second_launch_message(const SecondLaunchMessage& message) {
  std::string out = message.cwd;
  out.append(2, '\0');
  for (std::size_t i = 0; i < message.args.size(); ++i) {
    if (i) out.push_back('\0');
    out += message.args[i];
  }
  return out;
}

SecondLaunchMessage decode_second_launch_message(std::string_view text) {
  SecondLaunchMessage out;
  std::string_view arg_text;
  auto split = text.find(std::string_view("\0\0", 2));
  if (split != std::string_view::npos) {
    out.cwd = std::string(text.substr(0, split));
    arg_text = text.substr(split + 2);
  }
  std::size_t start = 0;
  while (true) {
    auto end = arg_text.find('\0', start);
    out.args.emplace_back(arg_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

SingleInstanceService::SingleInstanceService(SecondInstanceCallback callback, std::function<void()> handed_over)
    : callback_(std::move(callback)), handed_over_(std::move(handed_over)) {
  if (!handed_over_) handed_over_ = [] { std::_Exit(0); };
}

SingleInstanceService::~SingleInstanceService() { stop_listening(); }

Result<void> SingleInstanceService::setup(App& app, const Json& /*settings*/) {
  const std::string path = single_instance_socket_path(app.config().identifier);
  switch (notify_running_instance(path)) {
    case Reach::handed_over:
      // The running instance has this launch; no exit work of any service runs.
      handed_over_();
      callback_ = nullptr;
      return error("handed over to the running instance");
    case Reach::failed:
      // Runs as an independent instance that is not told of later launches.
      callback_ = nullptr;
      return success();
    case Reach::nobody:
      break;
  }
  ::unlink(path.c_str());  // a file left by an instance that ended without its exit work

  auto addr = socket_address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!addr.ok() || fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) ::close(fd);
    callback_ = nullptr;
    return success();
  }
  ::chmod(path.c_str(), 0600);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) bound_file_ = {st.st_dev, st.st_ino};
  listen_fd_ = fd;
  // A thread of its own rather than a runtime task: it blocks for the life of
  // the process, and the runtime's shutdown waits for its tasks.
  listener_ = std::thread([this, &app] { listen_loop(app); });
  return success();
}

void SingleInstanceService::listen_loop(App& app) {
  while (!stopping_) {
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (stopping_ || errno == EINVAL || errno == EBADF) return;
      if (errno != EINTR) ::usleep(10000);  // e.g. out of descriptors: try again shortly
      continue;
    }
    // Only launches of the same user may reach this instance.
    if (!peer_is_same_user(conn)) {
      ::close(conn);
      continue;
    }
    timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    bool failed = false;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (!failed && is_well_formed_utf8(text) && callback_) {
      SecondLaunchMessage message = decode_second_launch_message(text);
      run_task_guarded([&] { callback_(app, message.args, message.cwd); });
    }
    ::close(conn);
  }
}

void SingleInstanceService::stop_listening() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  if (listener_.joinable()) listener_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void SingleInstanceService::exit(App& app) {
  stop_listening();
  // Only the socket this instance bound is removed: an instance that runs
  // without listening must not take the running instance's socket away, or the
  // next launch would start a second instance.
  const std::string path = single_instance_socket_path(app.config().identifier);
  struct stat st;
  if (bound_file_ && ::lstat(path.c_str(), &st) == 0 && st.st_dev == bound_file_->first &&
      st.st_ino == bound_file_->second)
    ::unlink(path.c_str());
  bound_file_.reset();
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  app.run_on_main([&app, args] {
    platform::Window* main = app.window("main");
    if (main == nullptr) {
      write_stderr_line("no main window");
    } else if (!main->is_minimized() && main->is_visible()) {
      main->focus();
    }
    // This platform hands links to a program as arguments: a second launch by
    // a link is how a running instance receives it.
    if (auto* deep_link = dynamic_cast<DeepLinkService*>(app.service("deep-link")))
      deep_link->deliver_from_arguments(app, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  });
}

std::unique_ptr<PageService> make_single_instance_service(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstanceService>(std::move(callback));
}

}  // namespace folian
