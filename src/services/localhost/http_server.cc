#include "services/localhost/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "services/localhost/http_reply.h"

namespace folian::localhost {
namespace {

constexpr std::size_t kChunkSize = 256 * 1024;
constexpr std::size_t kChunkLineSize = 24;  // hex size, CR LF and the snprintf's NUL
constexpr std::size_t kReadSize = 16 * 1024;

// How long the serving thread looks for the next request before it sleeps.
// A page load asks for its files in bursts, and waking a sleeping thread costs
// tens of microseconds on a loaded machine, more than the answer to a small
// file; a short look catches the next request of a burst without that cost.
constexpr auto kServingSpin = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool is_peer_gone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN; }

// Writes every byte of the iovecs, which it uses up; false with err set when
// the socket fails.
bool send_all(int fd, std::vector<iovec>& iov, int& err) {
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

// Where the serving thread tells a connection thread how its request went:
// one per connection thread, reused for each request it queues. It lives as
// long as the server, not the thread, because the serving thread may still be
// inside its notification when the connection thread has seen the answer and
// moved on; a late notification then only wakes a later waiter for nothing.
class Answer {
 public:
  void give(bool keep_open) {
    state_.store(keep_open ? kKeepOpen : kClose, std::memory_order_release);
    state_.notify_one();
  }
  bool take() {
    std::uint32_t got;
    while ((got = state_.load(std::memory_order_acquire)) == kWaiting) state_.wait(kWaiting, std::memory_order_acquire);
    state_.store(kWaiting, std::memory_order_relaxed);  // ordered before the next queueing by the queue's lock
    return got == kKeepOpen;
  }

 private:
  static constexpr std::uint32_t kWaiting = 0, kKeepOpen = 1, kClose = 2;
  std::atomic<std::uint32_t> state_ = kWaiting;
};

// One parsed request waiting for the serving thread; the connection thread
// that queued it waits for the answer before it reads on.
struct Job {
  RequestHead head;
  int fd = -1;
  Answer* answer = nullptr;
  Job* next = nullptr;  // the queue's link
};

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
  std::condition_variable pool_cv;
  enum class Phase { idle, starting, listening, failed } phase = Phase::idle;
  // Written under mu; read under mu or jobs_mu, or alone by a spinning thread.
  std::atomic<bool> stopping = false;
  std::uint16_t bound_port = 0;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread serving;
  std::thread accepting;

  // The request queue has a lock of its own, so that queueing a request never
  // waits on the pool's bookkeeping. Linked through the jobs, which live on
  // their connection threads' stacks: queueing allocates nothing.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  Job* jobs_head = nullptr;
  Job* jobs_tail = nullptr;
  std::atomic<std::size_t> jobs_queued = 0;  // read without the lock while spinning
  bool serving_asleep = false;               // under jobs_mu

  // Serving thread only: the reply head's Date, made once a second, and the
  // buffers of a reply, reused from one request to the next.
  std::time_t date_second = -1;
  std::string date_text;
  std::vector<iovec> iov;
  std::vector<char> chunk_lines;

  // Nodes are reused, never freed while the server runs (see Answer).
  struct Worker {
    std::thread thread;
    bool done = false;
    Answer answer;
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

    while (Job* job = take_job()) job->answer->give(answer(*job));
    std::lock_guard lock(jobs_mu);
    while (jobs_head != nullptr) {
      Job* job = jobs_head;
      jobs_head = job->next;
      job->answer->give(false);
    }
    jobs_tail = nullptr;
  }

  // The next queued request, or null once the server stops.
  Job* take_job() {
    const auto until = std::chrono::steady_clock::now() + kServingSpin;
    for (unsigned i = 1; jobs_queued.load(std::memory_order_acquire) == 0 && !stopping.load(); ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      cpu_relax();
    }
    std::unique_lock lock(jobs_mu);
    serving_asleep = true;
    jobs_cv.wait(lock, [&] { return stopping.load() || jobs_head != nullptr; });
    serving_asleep = false;
    if (stopping.load()) return nullptr;
    Job* job = jobs_head;
    jobs_head = job->next;
    if (jobs_head == nullptr) jobs_tail = nullptr;
    jobs_queued.fetch_sub(1, std::memory_order_relaxed);
    return job;
  }

  const std::string& reply_date() {
    const std::time_t now = std::time(nullptr);
    if (now != date_second) {
      date_second = now;
      date_text = http_date(now);
    }
    return date_text;
  }

  // Answers one request; true when the connection may carry the next one.
  bool answer(Job& job) {
    if (options.on_serve_begin) options.on_serve_begin(job.head.target);
    const std::string path = request_target_path(job.head.target);
    auto served = resolve_asset(*table, path, options.diagnostics);
    const bool head_only = job.head.method == "HEAD";
    const std::string& date = reply_date();
    int err = 0;
    bool written;
    if (!served) {
      // Only when even index.html is missing.
      const std::string head = reply_head(500, date, std::nullopt, Framing::length, 0);
      iov.assign({view(head.data(), head.size())});
      written = send_all(job.fd, iov, err);
    } else {
      const std::span<const std::uint8_t> body = served->body;
      const Framing framing = choose_framing(job.head, body.size());
      const std::string head = reply_head(200, date, served->content_type, framing, body.size());
      iov.assign({view(head.data(), head.size())});
      if (head_only) {
        // The head alone.
      } else if (framing == Framing::length) {
        iov.push_back(view(body.data(), body.size()));
      } else {
        // The whole reply goes out in one gathered write: head, then each
        // chunk's size line, its bytes straight from the decoded body, and its
        // CR LF, then the last chunk.
        const std::size_t chunks = (body.size() + kChunkSize - 1) / kChunkSize;
        chunk_lines.resize(chunks * kChunkLineSize);  // sized first: iov points into it
        for (std::size_t i = 0; i < chunks; ++i) {
          const std::size_t at = i * kChunkSize;
          add_chunk(iov, body.subspan(at, std::min(kChunkSize, body.size() - at)), i);
        }
        iov.push_back(view("0\r\n\r\n", 5));
      }
      written = send_all(job.fd, iov, err);
    }
    if (!written && !is_peer_gone(err))
      diagnose(DiagnosticLevel::error, std::string("unable to setup response: ") + std::strerror(err));
    if (options.on_serve_end) options.on_serve_end(job.head.target);
    return written && !connection_ends_after(job.head);
  }

  // Adds one chunk to `to`: its size line (kept in line slot `slot` of
  // chunk_lines, which holds it already), its bytes and its CR LF.
  void add_chunk(std::vector<iovec>& to, std::span<const std::uint8_t> data, std::size_t slot) {
    char* line = chunk_lines.data() + slot * kChunkLineSize;
    const int length = std::snprintf(line, kChunkLineSize, "%zx\r\n", data.size());
    to.push_back(view(line, static_cast<std::size_t>(length)));
    to.push_back(view(data.data(), data.size()));
    to.push_back(view("\r\n", 2));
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
    Worker* self = nullptr;
    for (auto& w : workers) {
      if (w.done) {
        w.thread.join();
        w.done = false;
        self = &w;
        break;
      }
    }
    if (self == nullptr) self = &workers.emplace_back();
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
      serve_connection(fd, self.answer);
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
    bool wake;
    {
      std::lock_guard lock(jobs_mu);
      if (stopping.load()) return false;
      job.next = nullptr;
      (jobs_tail ? jobs_tail->next : jobs_head) = &job;
      jobs_tail = &job;
      jobs_queued.fetch_add(1, std::memory_order_release);
      wake = serving_asleep;
    }
    // A serving thread that is still looking for work sees the count; only a
    // sleeping one needs the system call.
    if (wake) jobs_cv.notify_one();
    return true;
  }

  void refuse(int fd, int status) {
    const std::string_view text = status == 505 ? kUnsupportedVersionText : std::string_view();
    const std::string head = reply_head(status, http_date(std::time(nullptr)),
                                        text.empty() ? std::nullopt : std::optional<std::string_view>("text/plain"),
                                        Framing::length, text.size(), true);
    int err = 0;
    std::vector<iovec> iov = {view(head.data(), head.size()), view(text.data(), text.size())};
    send_all(fd, iov, err);
    lingering_close(fd);
  }

  // Reads requests off one connection and has each answered in turn.
  void serve_connection(int fd, Answer& answer) {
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
      job.answer = &answer;
      if (!enqueue(job)) return;
      if (!answer.take()) return lingering_close(fd);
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
    // Taking the queue's lock once orders the stop before any later look of
    // the serving thread at it, so the notification cannot fall between that
    // thread's look and its sleep.
    { std::lock_guard lock(jobs_mu); }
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
