#include "framework/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "framework/fatal.h"
#include "framework/invocation.h"

namespace folian {

struct TaskRuntime::Pools {
  Pools(unsigned w, unsigned b) : workers(w), blocking(b) {}
  asio::thread_pool workers;
  asio::thread_pool blocking;
};

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  pools_ = std::make_unique<Pools>(workers, blocking);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void run_task_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const FatalStop& stop) {
    write_stderr_line(stop.what());
  } catch (const std::exception& e) {
    write_stderr_line(e.what());
  }
}

// The task is let go of here, not when the pool destroys its handler, so the
// calls it held answer with what ended it.
void TaskRuntime::spawn(std::function<void()> task) {
  asio::post(pools_->workers, [t = std::move(task)]() mutable { run_and_release(t); });
}

void TaskRuntime::spawn_blocking(std::function<void()> task) {
  asio::post(pools_->blocking, [t = std::move(task)]() mutable { run_and_release(t); });
}

void TaskRuntime::shutdown() {
  if (!pools_) return;
  pools_->workers.join();
  pools_->blocking.join();
}

}  // namespace folian
