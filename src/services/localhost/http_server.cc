#include "services/localhost/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
#include <system_error>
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

// Threads carry names so that a look at the process shows whose they are.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Waits until fd has one of events or until the clock reaches `until`; the
// events seen, 0 on time-out, -1 on failure.
int wait_ready(platform::Clock& clock, int fd, short events, platform::Clock::time_point until) {
  pollfd p{fd, events, 0};
  const int rc = clock.poll_until(&p, 1, until);
  return rc > 0 ? p.revents : rc;
}

iovec view(const void* data, std::size_t size) { return {const_cast<void*>(data), size}; }

// The bytes of one reply and what its iovecs point into. The serving thread
// builds it and writes what the socket takes; whatever is left the connection
// thread writes, so it owns every byte the iovecs point at. One per
// connection, reused from one request to the next.
struct Reply {
  std::string head;
  assets::AssetBytes body;
  std::vector<char> chunk_lines;
  std::vector<iovec> iov;
  std::size_t first = 0;  // iov[first] is the first one not written whole

  bool finished() const { return first == iov.size(); }
  void reset() {
    iov.clear();
    first = 0;
  }
  // Gives back the body once it went out: an idle connection should not hold
  // a large asset for as long as it stays open.
  void release() { assets::AssetBytes().swap(body); }
};

enum class Sent { all, would_block, failed };

// Writes as much of the reply as the socket takes without waiting.
Sent send_some(int fd, Reply& reply, int& err) {
  auto& iov = reply.iov;
  while (reply.first < iov.size()) {
    if (iov[reply.first].iov_len == 0) {
      ++reply.first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + reply.first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - reply.first, 512);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::would_block;
      err = errno;
      return Sent::failed;
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && reply.first < iov.size()) {
      iovec& at = iov[reply.first];
      if (left >= at.iov_len) {
        left -= at.iov_len;
        ++reply.first;
      } else {
        at.iov_base = static_cast<char*>(at.iov_base) + left;
        at.iov_len -= left;
        left = 0;
      }
    }
  }
  return Sent::all;
}

// Writes the rest of the reply, waiting for the peer; false with err set when
// the socket fails, and with err 0 when the peer took nothing for `stall`.
bool send_rest(platform::Clock& clock, int fd, Reply& reply, std::chrono::milliseconds stall, int& err) {
  while (true) {
    switch (send_some(fd, reply, err)) {
      case Sent::all: return true;
      case Sent::failed: return false;
      case Sent::would_block: break;
    }
    // An error or a hang-up shows in the next send.
    if (wait_ready(clock, fd, POLLOUT, clock.now() + stall) <= 0) {
      err = 0;
      return false;
    }
  }
}

// One parsed request waiting for the serving thread, and its reply; the
// connection thread that queued it waits for the answer before it reads on.
// It lives on that thread's stack for as long as the connection.
struct Job {
  RequestHead head;
  int fd = -1;
  class Answer* answer = nullptr;
  Reply reply;
  Job* next = nullptr;  // the queue's link
};

// Where the serving thread tells a connection thread how its request went:
// one per connection thread, reused for each request it queues. It lives as
// long as the server, not the thread, because the serving thread may still be
// inside its notification when the connection thread has seen the answer and
// moved on; a late notification then only wakes a later waiter for nothing.
class Answer {
 public:
  // keep_open: the connection carries the next request; close: it ends after
  // the reply; drop: it ends now, the reply could not be written.
  enum Outcome : std::uint32_t { keep_open = 1, close = 2, drop = 3 };
  void give(Outcome outcome) {
    state_.store(outcome, std::memory_order_release);
    state_.notify_one();
  }
  Outcome take() {
    std::uint32_t got;
    while ((got = state_.load(std::memory_order_acquire)) == kWaiting) state_.wait(kWaiting, std::memory_order_acquire);
    state_.store(kWaiting, std::memory_order_relaxed);  // ordered before the next queueing by the queue's lock
    return static_cast<Outcome>(got);
  }

 private:
  static constexpr std::uint32_t kWaiting = 0;
  std::atomic<std::uint32_t> state_ = kWaiting;
};

// Ends a connection without losing the last reply: a close with unread input
// would reset the connection and could discard the reply before the peer reads
// it, so the write side is shut first and a bounded amount of input drained,
// for a bounded time.
void lingering_close(platform::Clock& clock, int fd, std::chrono::milliseconds at_most) {
  ::shutdown(fd, SHUT_WR);
  const auto until = clock.now() + at_most;
  char sink[4096];
  std::size_t drained = 0;
  while (drained < 256 * 1024) {
    if (wait_ready(clock, fd, POLLIN, std::min(until, clock.now() + kDrainQuietTime)) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct AssetServer::Impl {
  std::shared_ptr<const assets::AssetTable> table;
  std::uint16_t port;
  ServerOptions options;
  platform::Clock& clock;

  mutable std::mutex mu;
  std::condition_variable state_cv;  // phase changes
  std::condition_variable pool_cv;
  enum class Phase { idle, starting, listening, failed } phase = Phase::idle;
  // Written under mu; read under mu or jobs_mu, or alone by a spinning thread.
  std::atomic<bool> stopping = false;
  std::uint16_t bound_port = 0;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  // Tells the accepting thread that a connection thread ended (to be joined)
  // or went idle while it waited for room in the pool.
  int room_fd = -1;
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

  // Serving thread only: the reply head's Date, made once a second.
  std::time_t date_second = -1;
  std::string date_text;

  // Nodes are reused, never freed while the server runs (see Answer).
  struct Worker {
    std::thread thread;
    enum class State { running, ended, joined } state = State::running;
    Answer answer;
  };
  std::list<Worker> workers;
  std::vector<Worker*> ended;  // threads that returned, for the accepting thread to join
  std::deque<int> pending;     // accepted connections not yet taken by a worker
  std::size_t idle = 0;
  std::size_t alive = 0;
  bool waiting_for_room = false;  // the accepting thread does not accept until told
  std::set<int> open_fds;

  mutable std::mutex diagnostics_mu;  // the callback is called by one thread at a time
  Diagnostics lookup_diagnostics;     // the lookup's way to diagnose(), empty without a callback

  Impl(std::shared_ptr<const assets::AssetTable> t, std::uint16_t p, ServerOptions o)
      : table(t ? std::move(t) : std::make_shared<const assets::AssetTable>()),
        port(p),
        options(std::move(o)),
        clock(*options.clock) {
    options.max_connection_threads = std::max<std::size_t>(options.max_connection_threads, 1);
    options.initial_connection_threads = std::min(options.initial_connection_threads, options.max_connection_threads);
    if (options.diagnostics)
      lookup_diagnostics = [this](DiagnosticLevel level, std::string_view text) { diagnose(level, text); };
  }

  void diagnose(DiagnosticLevel level, std::string_view text) const {
    if (!options.diagnostics) return;
    std::lock_guard lock(diagnostics_mu);
    options.diagnostics(level, text);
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
      // A long queue: connections beyond the pool's bound wait in it, and a
      // full queue would make their peers retry only after a second or more.
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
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
    name_thread("asset-serving");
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
      job->answer->give(Answer::drop);
    }
    jobs_tail = nullptr;
  }

  // The next queued request, or null once the server stops.
  Job* take_job() {
    // The spin is a measure of speed, not a deadline: it runs on the
    // machine's time whatever clock the connections' deadlines use.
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

  // Answers one request: builds its reply into the job and writes what the
  // socket takes at once. Whatever does not fit is left in the job for the
  // connection thread, so that a peer that reads slowly or not at all holds up
  // its own connection only.
  Answer::Outcome answer(Job& job) {
    if (options.on_serve_begin) options.on_serve_begin(job.head.target);
    Reply& reply = job.reply;
    reply.reset();
    const std::string path = request_target_path(job.head.target);
    auto served = resolve_asset(*table, path, lookup_diagnostics);
    const bool head_only = job.head.method == "HEAD";
    const std::string& date = reply_date();
    if (!served) {
      // Only when even index.html is missing.
      reply.head = reply_head(500, date, std::nullopt, Framing::length, 0);
      reply.iov.push_back(view(reply.head.data(), reply.head.size()));
    } else {
      reply.body = std::move(served->body);
      const std::span<const std::uint8_t> body(reply.body);
      const Framing framing = choose_framing(job.head, body.size());
      reply.head = reply_head(200, date, served->content_type, framing, body.size());
      reply.iov.push_back(view(reply.head.data(), reply.head.size()));
      if (head_only) {
        // The head alone.
      } else if (framing == Framing::length) {
        reply.iov.push_back(view(body.data(), body.size()));
      } else {
        // The whole reply goes out in gathered writes: head, then each
        // chunk's size line, its bytes straight from the decoded body, and its
        // CR LF, then the last chunk.
        const std::size_t chunks = (body.size() + kChunkSize - 1) / kChunkSize;
        reply.chunk_lines.resize(chunks * kChunkLineSize);  // sized first: iov points into it
        for (std::size_t i = 0; i < chunks; ++i) {
          const std::size_t at = i * kChunkSize;
          add_chunk(reply, body.subspan(at, std::min(kChunkSize, body.size() - at)), i);
        }
        reply.iov.push_back(view("0\r\n\r\n", 5));
      }
    }
    int err = 0;
    const Sent sent = send_some(job.fd, reply, err);
    if (sent == Sent::failed && !is_peer_gone(err))
      diagnose(DiagnosticLevel::error, std::string("unable to setup response: ") + std::strerror(err));
    if (sent == Sent::would_block && options.on_rest_handed_over) options.on_rest_handed_over(job.head.target);
    if (sent != Sent::would_block) reply.release();  // here, where it was allocated
    if (options.on_serve_end) options.on_serve_end(job.head.target);
    if (sent == Sent::failed) return Answer::drop;
    return connection_ends_after(job.head) ? Answer::close : Answer::keep_open;
  }

  // Adds one chunk to the reply: its size line (kept in line slot `slot` of
  // chunk_lines, which holds it already), its bytes and its CR LF.
  static void add_chunk(Reply& reply, std::span<const std::uint8_t> data, std::size_t slot) {
    char* line = reply.chunk_lines.data() + slot * kChunkLineSize;
    const int length = std::snprintf(line, kChunkLineSize, "%zx\r\n", data.size());
    reply.iov.push_back(view(line, static_cast<std::size_t>(length)));
    reply.iov.push_back(view(data.data(), data.size()));
    reply.iov.push_back(view("\r\n", 2));
  }

  // --- accepting thread -------------------------------------------------------

  // A connection accepted now finds a thread: an idle one, or a new one.
  bool has_room_locked() const { return idle > pending.size() || alive < options.max_connection_threads; }

  void run_accepting() {
    name_thread("asset-accept");
    while (true) {
      join_ended();
      bool room;
      {
        std::lock_guard lock(mu);
        room = has_room_locked();
        waiting_for_room = !room;
      }
      // Without room the listening socket is left alone, so that further
      // connections wait in its queue rather than in the server.
      pollfd fds[3] = {{wake[0], POLLIN, 0}, {room_fd, POLLIN, 0}, {room ? listen_fd : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(room_fd, &count, sizeof count);
        continue;
      }
      if ((fds[2].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
      // The room seen above only grows meanwhile: a thread that takes a
      // connection takes it off the list, and only this thread starts threads.
      pending.push_back(fd);
      if (idle < pending.size()) spawn_worker_locked();
      pool_cv.notify_one();
    }
  }

  // Joins the connection threads that have returned, so that their stacks go
  // back to the system now rather than when the node is reused.
  void join_ended() {
    std::vector<Worker*> done;
    {
      std::lock_guard lock(mu);
      done.swap(ended);
    }
    if (done.empty()) return;
    for (Worker* w : done) w->thread.join();
    std::lock_guard lock(mu);
    for (Worker* w : done) w->state = Worker::State::joined;
  }

  void tell_accepting() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(room_fd, &one, sizeof one);
  }

  // --- connection threads -----------------------------------------------------

  void spawn_worker_locked() {
    Worker* self = nullptr;
    for (auto& w : workers) {
      if (w.state == Worker::State::joined) {
        self = &w;
        break;
      }
    }
    if (self == nullptr) self = &workers.emplace_back();
    self->state = Worker::State::running;
    ++alive;
    try {
      self->thread = std::thread([this, self] { run_worker(*self); });
    } catch (const std::system_error&) {
      // No thread now: the connection waits for one that frees up.
      --alive;
      self->state = Worker::State::joined;
    }
  }

  void run_worker(Worker& self) {
    name_thread("asset-conn");
    std::unique_lock lock(mu);
    while (true) {
      // Threads beyond the first ones end once there is no connection waiting;
      // deciding and counting under one lock keeps the first ones alive. It is
      // decided each time before a thread would wait, since the connection a
      // thread woke for, or was started for, may have gone to another one.
      if (alive > options.initial_connection_threads && pending.empty()) break;
      ++idle;
      if (waiting_for_room) tell_accepting();
      pool_cv.wait(lock, [&] { return stopping || !pending.empty(); });
      --idle;
      if (stopping) break;
      const int fd = pending.front();
      pending.pop_front();
      open_fds.insert(fd);
      lock.unlock();
      serve_connection(fd, self.answer);
      lock.lock();
      open_fds.erase(fd);
      ::close(fd);
    }
    --alive;
    self.state = Worker::State::ended;
    ended.push_back(&self);
    tell_accepting();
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

  // Writes the rest of a reply on its connection's thread; false when the
  // connection is to be dropped.
  bool finish_reply(int fd, Reply& reply) {
    int err = 0;
    const bool sent = reply.finished() || send_rest(clock, fd, reply, options.stall_timeout, err);
    if (!sent && err == 0) {
      // A stalled peer: a plain close would leave the unsent bytes queued in
      // the system, and the connection open, for as long as the peer keeps
      // its window shut. A reset drops them.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (!sent && !is_peer_gone(err)) {
      diagnose(DiagnosticLevel::error, std::string("unable to setup response: ") + std::strerror(err));
    }
    reply.release();
    return sent;
  }

  void refuse(int fd, int status) {
    const std::string_view text = status == 505 ? kUnsupportedVersionText : std::string_view();
    Reply reply;
    reply.head = reply_head(status, http_date(std::time(nullptr)),
                            text.empty() ? std::nullopt : std::optional<std::string_view>("text/plain"),
                            Framing::length, text.size(), true);
    reply.iov = {view(reply.head.data(), reply.head.size()), view(text.data(), text.size())};
    if (finish_reply(fd, reply)) lingering_close(clock, fd, options.stall_timeout);
  }

  // Reads requests off one connection and has each answered in turn. A
  // connection waits for its next request for the idle time at most, and each
  // request must be complete within the request time of its first byte.
  void serve_connection(int fd, Answer& answer) {
    Job job;
    job.fd = fd;
    job.answer = &answer;
    std::string buffer;
    char chunk[kReadSize];
    auto idle_until = clock.now() + options.idle_timeout;
    std::optional<platform::Clock::time_point> request_until;
    auto read_more = [&]() -> bool {
      while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          if (!request_until) request_until = clock.now() + options.request_timeout;
          buffer.append(chunk, static_cast<std::size_t>(n));
          return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait_ready(clock, fd, POLLIN, request_until ? *request_until : idle_until) <= 0) return false;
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

      job.head = std::move(parsed.head);
      if (!enqueue(job)) return;
      const Answer::Outcome outcome = answer.take();
      if (outcome == Answer::drop || !finish_reply(fd, job.reply)) return;
      if (outcome == Answer::close) return lingering_close(clock, fd, options.stall_timeout);
      // The next request's time runs from now: bytes of it that came while
      // this one was answered waited for the server, not the other way round.
      const auto now = clock.now();
      idle_until = now + options.idle_timeout;
      request_until.reset();
      if (!buffer.empty()) request_until = now + options.request_timeout;
    }
  }

  // --- lifecycle --------------------------------------------------------------

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Wakes connection threads waiting to read or to write.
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
      ended.clear();
    }
    // Workers that ran a connection when the stop came may still be between
    // their connection's end and their exit: wake them once more.
    pool_cv.notify_all();
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : {wake[0], wake[1], room_fd})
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
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0 || (impl_->room_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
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
