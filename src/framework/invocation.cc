/*
 * Reports replies dropped unanswered to a process-wide hook, and looks up request headers.
 */
#include "framework/invocation.h"

#include <atomic>
#include <mutex>
#include <strings.h>

namespace folian {

namespace {
std::mutex hook_mutex;
std::function<void()> dropped_hook;
}  // namespace

void Responder::set_dropped_reply_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  dropped_hook = std::move(hook);
}

void Responder::drop() {
  // A responder that has answered or been moved from holds no sink and reports nothing.
  if (!sink_) return;
  sink_.reset();
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    // Copied so that the hook runs unlocked and may replace itself.
    hook = dropped_hook;
  }
  if (hook) hook();
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace folian
