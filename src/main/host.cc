#include "main/host.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "framework/builder.h"
#include "framework/fatal.h"
#include "main/port.h"
#include "main/services.h"
#include "main/setup.h"
#include "services/single_instance/single_instance_service.h"
#include "platform/system.h"

namespace folian {

namespace {

// The asset server and the shell service write to peers that may leave; a
// closed peer must be an error return, not a signal. And a host started with a
// closed standard stream must not hand that descriptor number to a socket.
void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
  }
}

[[noreturn]] void exit_fatal(const std::string& message) {
  write_stderr_line(message);
  std::_Exit(kFatalExitStatus);
}

}  // namespace

void run_on_context_thread(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  struct Payload {
    const std::function<void()>* fn;
  } payload{&fn};
  pthread_t thread;
  rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        (*static_cast<Payload*>(p)->fn)();
        return nullptr;
      },
      &payload);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
}

int host_main(int argc, char** argv, const EmbeddedInputs& inputs, const PlatformFactory& make_platform) {
  prepare_process();
  platform::record_launch(argc, argv);
  try {
    // The port comes first: the set-up hook builds the window's address from it
    // and the localhost service serves on it.
    SocketPortProber prober;
    auto port = find_free_port(prober, system_uniform());
    if (!port) fatal("Failed to find an available port");
    LOCALHOST_PORT.set(*port);

    // The page services are registered in the order their set-up and exit work
    // run; the set-up hook, the host's own state and its command dispatcher
    // join them before anything is built.
    Builder builder;
    auto guard = make_single_instance_service(on_second_instance);
    SingleInstanceService& single_instance = *guard;
    register_page_services(builder, *port, std::move(guard));
    builder.setup(setup_app);
    register_host_state(builder);
    builder.dispatcher(dispatch_command);

    // The context is built on a thread with an 8 MiB stack of its own, so that
    // its size does not depend on the main thread's; a failure there ends the
    // process.
    std::optional<ApplicationContext> context;
    run_on_context_thread([&] {
      try {
        auto built = build_application_context(inputs);
        if (!built.ok()) fatal("called `Result::unwrap()` on an `Err` value: " + built.error());
        context.emplace(std::move(built).value());
      } catch (const FatalStop& stop) {
        write_stderr_line(stop.what());
        exit_fatal("the generated application context failed during its creation");
      }
    });

    // A second launch hands over before the display is opened, so that a launch
    // without one (a terminal without DISPLAY) still reaches the running
    // instance; a handed-over launch ends here with status 0.
    single_instance.check_at_start(context->config.identifier);

    // Only now the display is opened and the application built, since a
    // handed-over launch above needs neither.
    auto platform = make_platform();
    if (!platform) fatal("failed to initialize GTK: no display to open the window on");
    auto app = builder.build(std::move(*context), *platform);
    if (!app.ok()) fatal("error while building the application: " + app.error());

    // The loop runs until an exit is asked for; the exit sequence follows it
    // inside run(). The process ends here: what is left on other threads (a stuck download, a
    // child's pipe) must not hold the exit up.
    int status = app.value()->run(handle_run_event);
    std::fflush(nullptr);
    std::_Exit(status);
  } catch (const FatalStop& stop) {
    exit_fatal(stop.what());
  }
}

}  // namespace folian
