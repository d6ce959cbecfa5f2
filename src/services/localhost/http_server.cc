#include "services/localhost/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/localhost/http_reply.h"

namespace folian::localhost {
namespace {

constexpr std::size_t kChunkSize = 256 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

// One parsed request waiting for the serving thread; the connection thread
// that queued it waits for the answer before it reads on.
struct Job {
  RequestHead head;
  int fd = -1;
  std::promise<bool> keep_open;
};

bool is_peer_gone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN; }

// Writes every byte of the iovecs; false with err set when the socket fails.
bool send_all(int fd, std::vector<iovec> iov, int& err) {
  std::size_t first = 0;
  while (first < iov.size()) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, 512);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && first < iov.size()) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

iovec view(const void* data, std::size_t size) { return {const_cast<void*>(data), size}; }

// Ends a connection without losing the last reply: a close with unread input
// would reset the connection and could discard the reply before the peer reads
// it, so the write side is shut first and a bounded amount of input drained.
void lingering_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  std::size_t drained = 0;
  while (drained < 256 * 1024) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct AssetServer::Impl {
  std::shared_ptr<const assets::AssetTable> table;
  std::uint16_t port;
  ServerOptions options;

  mutable std::mutex mu;
  std::condition_variable state_cv;  // phase changes
  std::condition_variable jobs_cv;
  std::condition_variable pool_cv;
  enum class Phase { idle, starting, listening, failed } phase = Phase::idle;
  bool stopping = false;
  std::uint16_t bound_port = 0;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread serving;
  std::thread accepting;
  std::deque<Job*> jobs;

  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;
  std::deque<int> pending;  // accepted connections not yet taken by a worker
  std::size_t idle = 0;
  std::size_t alive = 0;
  std::set<int> open_fds;

  Impl(std::shared_ptr<const assets::AssetTable> t, std::uint16_t p, ServerOptions o)
      : table(t ? std::move(t) : std::make_shared<const assets::AssetTable>()), port(p), options(std::move(o)) {}

  void diagnose(DiagnosticLevel level, const std::string& text) const {
    if (options.diagnostics) options.diagnostics(level, text);
  }

  // --- serving thread ---------------------------------------------------------

  bool open_listener(std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo("localhost", service.c_str(), &hints, &list); rc != 0) {
      failure = ::gai_strerror(rc);
      return false;
    }
    int last_error = EADDRNOTAVAIL;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        bound_port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        listen_fd = fd;
        ::freeaddrinfo(list);
        return true;
      }
      last_error = errno;
      ::close(fd);
    }
    ::freeaddrinfo(list);
    failure = std::strerror(last_error) + std::string(" (os error ") + std::to_string(last_error) + ")";
    return false;
  }

  void run_serving() {
    std::string failure;
    bool listening = open_listener(failure);
    {
      std::lock_guard lock(mu);
      if (!listening) {
        std::fprintf(stderr, "Unable to spawn server: %s\n", failure.c_str());
        phase = Phase::failed;
      } else if (stopping) {
        phase = Phase::failed;
        listening = false;
      } else {
        phase = Phase::listening;
        accepting = std::thread([this] { run_accepting(); });
        for (std::size_t i = 0; i < options.initial_connection_threads; ++i) spawn_worker_locked();
      }
    }
    state_cv.notify_all();
    if (!listening) return;

    while (true) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu);
        jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) break;
        job = jobs.front();
        jobs.pop_front();
      }
      job->keep_open.set_value(answer(*job));
    }
    std::lock_guard lock(mu);
    for (Job* job : jobs) job->keep_open.set_value(false);
    jobs.clear();
  }

  // Answers one request; true when the connection may carry the next one.
  bool answer(Job& job) {
    if (options.on_serve_begin) options.on_serve_begin(job.head.target);
    const std::string path = request_target_path(job.head.target);
    auto served = resolve_asset(*table, path, options.diagnostics);
    const bool head_only = job.head.method == "HEAD";
    const std::string date = http_date(std::time(nullptr));
    int err = 0;
    bool written;
    if (!served) {
      // Only when even index.html is missing.
      const std::string head = reply_head(500, date, std::nullopt, Framing::length, 0);
      written = send_all(job.fd, {view(head.data(), head.size())}, err);
    } else {
      const auto& body = served->body;
      const Framing framing = choose_framing(job.head, body.size());
      const std::string head = reply_head(200, date, served->content_type, framing, body.size());
      if (head_only) {
        written = send_all(job.fd, {view(head.data(), head.size())}, err);
      } else if (framing == Framing::length) {
        written = send_all(job.fd, {view(head.data(), head.size()), view(body.data(), body.size())}, err);
      } else {
        std::vector<std::string> sizes;
        sizes.reserve(body.size() / kChunkSize + 1);
        for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
          char line[32];
          std::snprintf(line, sizeof line, "%zx\r\n", std::min(kChunkSize, body.size() - at));
          sizes.emplace_back(line);
        }
        std::vector<iovec> iov;
        iov.reserve(sizes.size() * 3 + 2);
        iov.push_back(view(head.data(), head.size()));
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          const std::size_t at = i * kChunkSize;
          iov.push_back(view(sizes[i].data(), sizes[i].size()));
          iov.push_back(view(body.data() + at, std::min(kChunkSize, body.size() - at)));
          iov.push_back(view("\r\n", 2));
        }
        iov.push_back(view("0\r\n\r\n", 5));
        written = send_all(job.fd, std::move(iov), err);
      }
    }
    if (!written && !is_peer_gone(err))
      diagnose(DiagnosticLevel::error, std::string("unable to setup response: ") + std::strerror(err));
    if (options.on_serve_end) options.on_serve_end(job.head.target);
    return written && !connection_ends_after(job.head);
  }

  // --- accepting thread -------------------------------------------------------

  void run_accepting() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors and the like: let the peer wait a little rather
        // than spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        break;
      }
      pending.push_back(fd);
      if (idle < pending.size()) spawn_worker_locked();
      pool_cv.notify_one();
    }
  }

  // --- connection threads -----------------------------------------------------

  void spawn_worker_locked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    workers.emplace_back();
    Worker* self = &workers.back();
    ++alive;
    self->thread = std::thread([this, self] { run_worker(*self); });
  }

  void run_worker(Worker& self) {
    while (true) {
      int fd = -1;
      {
        std::unique_lock lock(mu);
        ++idle;
        pool_cv.wait(lock, [&] { return stopping || !pending.empty(); });
        --idle;
        if (stopping) break;
        fd = pending.front();
        pending.pop_front();
        open_fds.insert(fd);
      }
      serve_connection(fd);
      std::lock_guard lock(mu);
      open_fds.erase(fd);
      ::close(fd);
      // Threads beyond the first ones end once there is no connection waiting;
      // deciding and counting under one lock keeps the first ones alive.
      if (alive > options.initial_connection_threads && pending.empty()) {
        --alive;
        self.done = true;
        return;
      }
    }
    std::lock_guard lock(mu);
    --alive;
    self.done = true;
  }

  // false when the server is stopping and no longer takes requests.
  bool enqueue(Job& job) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      jobs.push_back(&job);
    }
    jobs_cv.notify_one();
    return true;
  }

  void refuse(int fd, int status) {
    const std::string_view text = status == 505 ? kUnsupportedVersionText : std::string_view();
    const std::string head = reply_head(status, http_date(std::time(nullptr)),
                                        text.empty() ? std::nullopt : std::optional<std::string_view>("text/plain"),
                                        Framing::length, text.size(), true);
    int err = 0;
    send_all(fd, {view(head.data(), head.size()), view(text.data(), text.size())}, err);
    lingering_close(fd);
  }

  // Reads requests off one connection and has each answered in turn.
  void serve_connection(int fd) {
    std::string buffer;
    char chunk[kReadSize];
    auto read_more = [&]() -> bool {
      while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          buffer.append(chunk, static_cast<std::size_t>(n));
          return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
    };
    while (true) {
      ParsedHead parsed = parse_request_head(buffer, options.limits);
      switch (parsed.status) {
        case ParseStatus::incomplete:
          if (!read_more()) return;
          continue;
        case ParseStatus::bad_request: return refuse(fd, 400);
        case ParseStatus::unsupported_version: return refuse(fd, 505);
        case ParseStatus::uri_too_long: return refuse(fd, 414);
        case ParseStatus::head_too_large: return refuse(fd, 431);
        case ParseStatus::complete: break;
      }
      buffer.erase(0, parsed.consumed);

      // The body is never looked at: read past it without keeping it.
      if (parsed.body == BodyFraming::length) {
        std::uint64_t left = parsed.content_length;
        while (true) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
          buffer.erase(0, n);
          left -= n;
          if (left == 0) break;
          if (!read_more()) return;
        }
      } else if (parsed.body == BodyFraming::chunked) {
        ChunkedBodySkipper skipper;
        while (true) {
          auto [status, used] = skipper.feed(buffer);
          buffer.erase(0, used);
          if (status == ChunkedBodySkipper::Status::done) break;
          if (status == ChunkedBodySkipper::Status::bad) return refuse(fd, 400);
          if (!read_more()) return;
        }
      }

      Job job;
      job.head = std::move(parsed.head);
      job.fd = fd;
      auto keep_open = job.keep_open.get_future();
      if (!enqueue(job)) return;
      if (!keep_open.get()) return lingering_close(fd);
    }
  }

  // --- lifecycle --------------------------------------------------------------

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Wakes connection threads blocked in recv and a serving thread blocked
      // in send.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      for (int fd : pending) ::close(fd);
      pending.clear();
    }
    if (wake[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake[1], &byte, 1);
    }
    jobs_cv.notify_all();
    pool_cv.notify_all();
    state_cv.notify_all();
    if (serving.joinable()) serving.join();
    if (accepting.joinable()) accepting.join();
    std::list<Worker> all;
    {
      std::lock_guard lock(mu);
      all.swap(workers);
    }
    // Workers that ran a connection when the stop came may still be between
    // their connection's end and their exit: wake them once more.
    pool_cv.notify_all();
    for (auto& w : all) w.thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

AssetServer::AssetServer(std::shared_ptr<const assets::AssetTable> table, std::uint16_t port,
                         ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(table), port, std::move(options))) {}

AssetServer::~AssetServer() { impl_->stop(); }

void AssetServer::start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->phase != Impl::Phase::idle || impl_->stopping) return;
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Unable to spawn server: %s\n", std::strerror(errno));
    impl_->phase = Impl::Phase::failed;
    return;
  }
  impl_->phase = Impl::Phase::starting;
  impl_->serving = std::thread([impl = impl_.get()] { impl->run_serving(); });
}

std::optional<std::uint16_t> AssetServer::wait_until_listening() {
  std::unique_lock lock(impl_->mu);
  impl_->state_cv.wait(lock, [&] { return impl_->phase != Impl::Phase::starting; });
  if (impl_->phase != Impl::Phase::listening) return std::nullopt;
  return impl_->bound_port;
}

std::size_t AssetServer::connection_threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->alive;
}

}  // namespace folian::localhost
