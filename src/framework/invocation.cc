#include "framework/invocation.h"

#include <atomic>
#include <mutex>
#include <strings.h>

#include "framework/fatal.h"

namespace folian {

namespace {
std::mutex hook_mutex;
std::function<void()> dropped_hook;
// Set while run_and_release lets go of work that an exception ended.
thread_local const std::string* failure_of_released_work = nullptr;
}  // namespace

void run_and_release(std::function<void()>& work) {
  std::string failure;
  try {
    work();
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown error";
  } catch (...) {
    failure = "unknown error";
  }
  if (failure.empty()) {
    work = nullptr;
    return;
  }
  write_stderr_line(failure);
  const std::string* outer = failure_of_released_work;
  failure_of_released_work = &failure;
  work = nullptr;
  failure_of_released_work = outer;
}

void Responder::set_dropped_reply_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  dropped_hook = std::move(hook);
}

void Responder::drop() {
  if (!sink_) return;
  auto sink = std::move(sink_);
  const std::string* failure = failure_of_released_work;
  if (!failure) {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = dropped_hook;
    }
    if (hook) hook();
  }
  // Called from destructors: a sink that throws must not end the process.
  try {
    (*sink)(CommandReply::failure(failure ? std::string_view(*failure) : kUnansweredCallMessage));
  } catch (const std::exception& e) {
    write_stderr_line(e.what());
  }
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace folian
