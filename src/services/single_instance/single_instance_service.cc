#include "services/single_instance/single_instance_service.h"

#include "support/utf8.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/app.h"
#include "framework/fatal.h"
#include "platform/clock.h"
#include "services/deep_link/deep_link_service.h"

namespace folian {

namespace {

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

// What became of this launch: handed to a running instance, no instance
// listening (this one goes on as the first), or the hand-over failed.
enum class HandOver { handed_over, nobody, failed };

// Tries to hand this launch over to a running instance.
HandOver notify_running_instance(const std::string& path, const std::function<SecondLaunchMessage()>& launch_message) {
  auto addr = socket_address(path);
  if (!addr.ok()) return HandOver::failed;
  const std::string bytes = encode_second_launch_message(launch_message());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0) {
    int err = errno;
    ::close(fd);
    return (err == ENOENT || err == ECONNREFUSED) ? HandOver::nobody : HandOver::failed;
  }
  // A socket at a fixed path in /tmp can be put there by anyone: hand this
  // launch's arguments only to an instance of the same user.
  if (!peer_is_same_user(fd)) {
    ::close(fd);
    return HandOver::failed;
  }
  // Long arguments matter only to a hand-over: a first launch with them is
  // the running instance. Here one is reached that would drop them, so this
  // launch stops. It writes one byte that is never UTF-8 first, which the
  // instance drops unread: closing without a byte would be an empty message,
  // which brings its window to the front for a launch that failed.
  if (bytes.size() > kMaxSecondLaunchMessageBytes) {
    (void)write_all(fd, "\xFF");
    ::close(fd);
    fatal("the arguments of this launch take " + std::to_string(bytes.size()) +
          " bytes, more than the running instance takes (" + std::to_string(kMaxSecondLaunchMessageBytes) + ")");
  }
  bool written = write_all(fd, bytes);
  bool closed = ::close(fd) == 0;
  return written && closed ? HandOver::handed_over : HandOver::failed;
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

std::optional<SecondLaunchMessage> read_second_launch_message(std::string_view bytes) {
  if (bytes.size() > kMaxSecondLaunchMessageBytes || !is_well_formed_utf8(bytes)) return std::nullopt;
  return decode_second_launch_message(bytes);
}

SingleInstanceService::SingleInstanceService(SecondInstanceCallback callback, std::function<void()> handed_over,
                                             std::function<SecondLaunchMessage()> launch_message,
                                             std::chrono::milliseconds connection_limit)
    : callback_(std::move(callback)),
      handed_over_(std::move(handed_over)),
      launch_message_(std::move(launch_message)),
      connection_limit_(connection_limit) {
  if (!handed_over_) handed_over_ = [] { std::_Exit(0); };
  if (!launch_message_) launch_message_ = [] { return SecondLaunchMessage{own_working_directory(), own_arguments()}; };
}

SingleInstanceService::~SingleInstanceService() { stop_listening(); }

bool SingleInstanceService::check_at_start(const std::string& identifier) {
  if (checked_) return false;
  checked_ = true;
  const std::string path = single_instance_socket_path(identifier);
  switch (notify_running_instance(path, launch_message_)) {
    case HandOver::handed_over:
      // The running instance has this launch; no exit work of any service runs.
      callback_ = nullptr;
      handed_over_();
      return true;
    case HandOver::failed:
      // Runs as an independent instance that is not told of later launches.
      callback_ = nullptr;
      return false;
    case HandOver::nobody:
      break;
  }
  // Bound at once, right after finding nobody, so that a launch close behind
  // this one finds it; launches that come before the listener runs wait in the
  // listen queue.
  ::unlink(path.c_str());  // a file left by an instance that ended without its exit work
  auto addr = socket_address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!addr.ok() || fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) ::close(fd);
    callback_ = nullptr;
    return false;
  }
  ::chmod(path.c_str(), 0600);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) bound_file_ = {st.st_dev, st.st_ino};
  listen_fd_ = fd;
  return false;
}

Result<void> SingleInstanceService::setup(App& app, const Json& /*settings*/) {
  // The build goes no further once a running instance has this launch.
  if (check_at_start(app.config().identifier)) return error("handed over to the running instance");
  if (listen_fd_ < 0) return success();
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_listening();
    callback_ = nullptr;
    return success();
  }
  // A thread of its own rather than a runtime task: it blocks for the life of
  // the process, and the runtime's shutdown waits for its tasks.
  listener_ = std::thread([this, &app] { listen_loop(app); });
  return success();
}

// One thread reads every connection at once, each with its own deadline, and
// acts on the messages in the order the connections were accepted: two links
// opened together reach the page in the order they were opened. A complete
// message waits only for the connections accepted before it, each of which
// ends by its deadline at the latest, so a peer that connects and dribbles or
// stalls holds a real launch behind it up for no longer than its own time.
void SingleInstanceService::listen_loop(App& app) {
  platform::Clock& clock = app.platform().clock();
  using time_point = platform::Clock::time_point;
  // In acceptance order. A connection is read until its sender closes it;
  // then its descriptor is closed and the decoded message waits for its turn.
  // A waiting message still counts against kMaxSecondLaunchConnections, which keeps
  // what the listener holds to that many bounded messages.
  struct Open {
    int fd;
    time_point deadline;
    std::string bytes;
    std::optional<SecondLaunchMessage> message;
  };
  std::vector<Open> open;
  std::vector<pollfd> fds;
  std::optional<time_point> accept_again;  // after a failed accept (e.g. out of descriptors)
  auto close_fd = [](Open& c) {
    ::close(c.fd);
    c.fd = -1;
  };
  while (!stopping_) {
    auto now = clock.now();
    bool accepting = open.size() < kMaxSecondLaunchConnections && (!accept_again || now >= *accept_again);
    if (accepting) accept_again.reset();
    fds.assign({pollfd{wake_fds_[0], POLLIN, 0}, pollfd{accepting ? listen_fd_ : -1, POLLIN, 0}});
    time_point next = accept_again.value_or(time_point::max());
    for (const auto& c : open) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});  // a waiting message's -1 is not polled
      if (c.fd >= 0) next = std::min(next, c.deadline);
    }
    if (clock.poll_until(fds.data(), fds.size(), next) < 0) return;
    if (fds[0].revents != 0 || stopping_) break;

    now = clock.now();
    for (std::size_t i = 0; i < open.size(); ++i) {
      Open& c = open[i];
      if (c.fd < 0) continue;
      if (fds[i + 2].revents != 0) {
        char buf[65536];
        while (true) {
          ssize_t n = ::read(c.fd, buf, sizeof buf);
          if (n > 0) {
            if (c.bytes.size() + static_cast<std::size_t>(n) > kMaxSecondLaunchMessageBytes) {
              close_fd(c);  // longer than any launch hands over
              break;
            }
            c.bytes.append(buf, static_cast<std::size_t>(n));
            continue;
          }
          if (n == 0) {
            c.message = read_second_launch_message(c.bytes);  // nothing when not UTF-8
            c.bytes = std::string();
            close_fd(c);
          } else if (errno == EINTR) {
            continue;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            close_fd(c);
          }
          break;
        }
      }
      if (c.fd >= 0 && now >= c.deadline) close_fd(c);  // too slow: its time is over, unread
    }
    // Dropped connections leave the line; the messages at its head go out.
    std::erase_if(open, [](const Open& c) { return c.fd < 0 && !c.message; });
    std::size_t handed = 0;
    for (; handed < open.size() && open[handed].message; ++handed) {
      const SecondLaunchMessage& message = *open[handed].message;
      if (callback_) run_task_guarded([&] { callback_(app, message.args, message.cwd); });
    }
    open.erase(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(handed));

    if (fds[1].revents != 0) {
      while (open.size() < kMaxSecondLaunchConnections) {
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) accept_again = clock.now() + std::chrono::milliseconds(10);
          break;
        }
        // Only launches of the same user may reach this instance.
        if (!peer_is_same_user(conn)) {
          ::close(conn);
          continue;
        }
        open.push_back(Open{conn, clock.now() + connection_limit_, {}, std::nullopt});
      }
    }
  }
  for (auto& c : open)
    if (c.fd >= 0) close_fd(c);
}

void SingleInstanceService::stop_listening() {
  if (listen_fd_ >= 0) {
    stopping_ = true;
    char byte = 1;
    while (::write(wake_fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (listener_.joinable()) listener_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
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
    if (auto* deep_link = app.states().try_get<DeepLinkService>())
      deep_link->deliver_from_arguments(app, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  });
}

std::unique_ptr<SingleInstanceService> make_single_instance_service(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstanceService>(std::move(callback));
}

}  // namespace folian
