// The single-instance guard "single-instance": the first launch listens on a
// Unix-domain socket; a later launch hands its working directory and arguments
// to it and ends before any window opens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

// The most bytes a second launch may hand over. The running instance holds a
// message whole before it acts on it, so an unbounded one would let any local
// process of the user grow it without limit.
inline constexpr std::size_t kMaxSecondLaunchMessageBytes = 1024 * 1024;

// How long the running instance gives one connection, from its acceptance to
// its end, before it drops it unread.
inline constexpr int kSecondLaunchConnectionSeconds = 5;

// Connections the running instance holds at the same time, being read or read
// and waiting for their turn; more wait in the listen queue until one is
// handed over or dropped, which is at most the connection time later.
inline constexpr std::size_t kMaxSecondLaunchConnections = 32;

// The bytes of one connection as the running instance judges them: nothing
// when they are longer than the bound or not UTF-8, else the decoded message.
std::optional<SecondLaunchMessage> read_second_launch_message(std::string_view bytes);


using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstanceService final : public PageService {
 public:
  // handed_over ends the process once a running instance has this launch
  // (by default at once with status 0); launch_message is what this launch
  // hands over (by default its working directory and arguments);
  // connection_limit is the time one connection gets in all. Tests replace
  // them.
  explicit SingleInstanceService(SecondInstanceCallback callback, std::function<void()> handed_over = {},
                                 std::function<SecondLaunchMessage()> launch_message = {},
                                 std::chrono::milliseconds connection_limit = std::chrono::seconds(
                                     kSecondLaunchConnectionSeconds));
  ~SingleInstanceService() override;

  std::string_view name() const override { return "single-instance"; }

  // The check at start: reaching a running instance hands this launch over and
  // ends the process (status 0); finding nobody binds the socket, which set-up
  // then serves. Start-up runs it before the display is opened, so that a
  // launch without a display still hands its link over; set-up runs it when
  // start-up did not. A launch whose message exceeds the bound and that
  // reaches a running instance is a fatal stop (nothing is handed over); with
  // nobody running it is the running instance like any other. True when the
  // launch was handed over and handed_over returned (tests only).
  bool check_at_start(const std::string& identifier);

  Result<void> setup(App& app, const Json& settings) override;
  void exit(App& app) override;

  bool listening() const { return listen_fd_ >= 0; }

 private:
  void listen_loop(App& app);
  void stop_listening();

  SecondInstanceCallback callback_;
  std::function<void()> handed_over_;
  std::function<SecondLaunchMessage()> launch_message_;
  std::chrono::milliseconds connection_limit_;
  bool checked_ = false;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // written to stop the listener
  std::optional<std::pair<dev_t, ino_t>> bound_file_;  // the socket file this instance made
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

// The guard as the host registers it, first of the page services.
std::unique_ptr<SingleInstanceService> make_single_instance_service(SecondInstanceCallback callback);

// The host's second-launch callback: brings the window "main" to the front
// unless it is minimised or hidden. The handed-over working directory is not
// used; links of the application's scheme among the arguments (how this
// platform delivers deep links to a running instance) go to the deep-link
// receiver.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace folian
