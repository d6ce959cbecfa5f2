// The asynchronous task runtime: a thread pool for tasks and a second pool for
// blocking work. A fatal stop inside a task ends only that task.
#pragma once

#include <functional>
#include <memory>

namespace folian {

class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned workers = 0, unsigned blocking = 8);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  // For work that waits on the disk, the network or a child.
  void spawn_blocking(std::function<void()> task);
  // Waits for every queued task to finish and stops the threads.
  void shutdown();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// Runs a task body with the task's fatal-stop boundary.
void run_task_guarded(const std::function<void()>& task);

}  // namespace folian
