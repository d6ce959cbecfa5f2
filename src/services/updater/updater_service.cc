#include "services/updater/updater_service.h"

#include <future>

#include "framework/app.h"
#include "framework/args.h"
#include "platform/system.h"

namespace folian::updater {
namespace {

// The check command's "headers": an object of header names to values.
Result<std::vector<Header>> read_headers(const Invocation& call) {
  FOLIAN_TRY(std::optional<Json> value, args::optional<Json>(call, "headers"));
  std::vector<Header> out;
  if (!value) return out;
  if (!value->is_object()) {
    return error(args::invalid_args("headers", call.command,
                                    "invalid type: " + args::describe(*value) + ", expected a map"));
  }
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) {
      return error(args::invalid_args("headers", call.command,
                                      "invalid type: " + args::describe(it.value()) + ", expected a string"));
    }
    const std::string& name = it.key();
    const std::string& text = it.value().get_ref<const std::string&>();
    // A line break would start a header of the caller's own making.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        text.find_first_of("\r\n") != std::string::npos) {
      return error(args::invalid_args("headers", call.command, "invalid HTTP header `" + name + "`"));
    }
    out.push_back({name, text});
  }
  return out;
}

Result<CheckOptions> read_check_options(const Invocation& call) {
  CheckOptions o;
  FOLIAN_TRY(o.headers, read_headers(call));
  FOLIAN_TRY(std::optional<std::uint64_t> timeout, args::optional<std::uint64_t>(call, "timeout"));
  if (timeout) o.timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*timeout));
  FOLIAN_TRY(o.proxy, args::optional<std::string>(call, "proxy"));
  FOLIAN_TRY(o.target, args::optional<std::string>(call, "target"));
  FOLIAN_TRY(std::optional<bool> downgrades, args::optional<bool>(call, "allowDowngrades"));
  o.allow_downgrades = downgrades.value_or(false);
  return o;
}

std::string application_version(const App& app) {
  const std::string& text = app.context().package.version_text;
  if (!text.empty()) return text;
  return app.config().version.value_or("");
}

// The answer of the check command for a found update, leaving the record in the
// calling web view's resource table. The date is written before the record is
// added, so that a failed check leaves nothing behind.
Result<Json> keep_for_page(App& app, const std::string& webview_label, AvailableUpdate update) {
  FOLIAN_TRY(Json metadata, update_metadata(update, 0));
  ResourceId rid = app.webview_resources(webview_label).add(std::make_shared<AvailableUpdate>(std::move(update)));
  metadata["rid"] = rid;
  return metadata;
}

}  // namespace

UpdaterService::UpdaterService(UpdaterServiceOptions options) : options_(std::move(options)) {}

Result<void> UpdaterService::setup(App& app, const Json& settings) {
  // The host's own update commands build their updater from it, by type.
  app.states().publish(*this);
  FOLIAN_TRY(settings_, parse_updater_settings(settings));
  return success();
}

Result<Updater> UpdaterService::build(App& app, const CheckOptions& options) const {
  UpdaterEnvironment env = options_.environment;
  env.current_version = application_version(app);
  if (env.executable.empty()) env.executable = platform::executable_path();
  if (env.http.ca_file.empty()) env.http.ca_file = app.config().update_authority;
  if (app.config().update_connect_timeout) env.http.connect_timeout = app.config().update_connect_timeout;
  if (app.config().update_stall_window && env.http.stall) env.http.stall->window = *app.config().update_stall_window;
  env.headers.insert(env.headers.end(), options.headers.begin(), options.headers.end());
  if (options.timeout) env.http.timeout = options.timeout;
  if (options.proxy) env.http.proxy = options.proxy;
  if (options.target) {
    env.target = *options.target;
    env.platform_key = *options.target;
  }
  env.allow_downgrades = options.allow_downgrades;
  return Updater::build(settings_, env);
}

void UpdaterService::check(App& app, Invocation& call, CheckOptions options) const {
  auto shared = std::make_shared<Invocation>(std::move(call));
  app.runtime().spawn_blocking([this, &app, shared, options = std::move(options)] {
    Invocation& c = *shared;
    auto updater = build(app, options);
    if (!updater.ok()) return c.reply.fail(updater.error());
    auto found = updater->check();
    if (!found.ok()) return c.reply.fail(found.error());
    if (!found->has_value()) return c.reply.ok(nullptr);
    auto metadata = keep_for_page(app, c.webview_label, std::move(**found));
    if (!metadata.ok()) return c.reply.fail(metadata.error());
    c.reply.ok(*metadata);
  });
}

namespace {

// The page stages and installs through the host's own update commands, which
// keep the one staged archive and its state; these would bypass them.
void not_available(App&, Invocation& call) {
  call.reply.fail("the updater command `" + call.command +
                  "` is not available: use download_desktop_update and install_desktop_update_and_relaunch");
}

}  // namespace

CommandTable UpdaterService::make_commands() {
  return CommandTable{
      // The options are decoded at once; the check itself runs on the blocking pool.
      decoded_command("check", CommandThread::own, read_check_options,
                      [this](App& app, Invocation& call, CheckOptions options) { check(app, call, std::move(options)); }),
      {"download", CommandThread::main, not_available},
      {"download_and_install", CommandThread::main, not_available},
      {"install", CommandThread::main, not_available},
  };
}

std::unique_ptr<PageService> make_updater_service(UpdaterServiceOptions options) {
  return std::make_unique<UpdaterService>(std::move(options));
}

UpdaterService* find_updater_service(App& app) { return app.states().try_get<UpdaterService>(); }

Result<Updater> build_updater(App& app) {
  UpdaterService* service = find_updater_service(app);
  if (!service) return error("the updater service is not registered");
  return service->build(app);
}

Result<void> install_update(App& app, const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                            MainThreadHandoff handoff) {
  InstallEnvironment env;
  if (UpdaterService* service = find_updater_service(app)) env = service->options().install;
  if (handoff)
    env.run_on_main_thread = std::move(handoff);
  else
    env.run_on_main_thread = [&app](const std::function<Result<void>()>& step) { return run_step_on_main(app, step); };
  return install_update(update, bytes, env);
}

Result<void> run_step_on_main(App& app, const std::function<Result<void>()>& step,
                              const std::function<void(std::function<void()>)>& hand_over) {
  // At exit the installation already runs on the main thread: waiting for it
  // from there would never end.
  if (app.platform().on_main_thread()) return step();
  // Only the handed-over work holds the promise: if it is dropped unrun, the
  // wait ends with a broken promise rather than never.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto outcome = done->get_future();
  std::function<void()> work = [done = std::move(done), step] { done->set_value(step()); };
  if (hand_over)
    hand_over(std::move(work));
  else
    app.run_on_main(std::move(work));
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return error("the main thread did not run the step");
  }
}

}  // namespace folian::updater
