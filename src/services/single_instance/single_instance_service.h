// The single-instance guard "single-instance": the first launch listens on a
// Unix-domain socket; a later launch hands its working directory and arguments
// to it and ends before any window opens.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/service.h"

namespace folian {

// "/tmp/" + the identifier with every "-" and "." replaced by "_" + "_si.sock".
std::string single_instance_socket_path(std::string_view identifier);

// What a second launch hands over: its working directory and its arguments,
// the program path first.
struct SecondLaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
};

// The bytes on the wire: cwd, two NUL bytes, the arguments joined by NUL.
std::string encode_second_launch_message(const SecondLaunchMessage& message);
// Splits at the first two NUL bytes (none: both parts empty), then the
// arguments at every NUL.
SecondLaunchMessage decode_second_launch_message(std::string_view text);


using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstanceService final : public PageService {
 public:
  // handed_over ends the process once a running instance has this launch
  // (by default at once with status 0); tests replace it.
  explicit SingleInstanceService(SecondInstanceCallback callback, std::function<void()> handed_over = {});
  ~SingleInstanceService() override;

  std::string_view name() const override { return "single-instance"; }
  // Reaching a running instance ends the process here with status 0.
  Result<void> setup(App& app, const Json& settings) override;
  void exit(App& app) override;

  bool listening() const { return listen_fd_ >= 0; }

 private:
  void listen_loop(App& app);
  void stop_listening();

  SecondInstanceCallback callback_;
  std::function<void()> handed_over_;
  int listen_fd_ = -1;
  std::optional<std::pair<dev_t, ino_t>> bound_file_;  // the socket file this instance made
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

// The guard as the host registers it, first of the page services.
std::unique_ptr<PageService> make_single_instance_service(SecondInstanceCallback callback);

// The host's second-launch callback: brings the window "main" to the front
// unless it is minimised or hidden. The handed-over working directory is not
// used; links of the application's scheme among the arguments (how this
// platform delivers deep links to a running instance) go to the deep-link
// receiver.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace folian
