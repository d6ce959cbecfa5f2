// A small program on the GTK backend for the end-to-end smoke test: one window
// with a custom User-Agent, a user script, the "ipc" and "folian" schemes and a
// menu. It prints what reaches its hooks as JSON lines on standard output; the
// test reads them beside the reports of the fixture page.
//
// gtk_smoke --url URL --origin ORIGIN --allow-host HOST --ua UA
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gtk/gtk_platform.h"

using namespace folian::platform;
using nlohmann::ordered_json;

namespace {

// Held while a line is written, so that lines printed from different threads cannot mix.
std::mutex out_mutex;
void print(const ordered_json& j) {
  std::lock_guard lock(out_mutex);
  // The replace handler writes U+FFFD for ill-formed UTF-8, where dump would otherwise throw.
  // std::endl flushes, so a reader on a pipe gets the line at once.
  std::cout << j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
}

std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // User info has to go before the port is cut, because it may hold a colon itself: "u:p@host" cut
  // at its first colon would leave "u".
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  url = url.substr(0, url.find(':'));
  std::string out(url);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* kind_name(WindowEventKind k) {
  switch (k) {
    case WindowEventKind::moved: return "moved";
    case WindowEventKind::resized: return "resized";
    case WindowEventKind::focused: return "focused";
    case WindowEventKind::unfocused: return "unfocused";
    case WindowEventKind::close_requested: return "close_requested";
    case WindowEventKind::destroyed: return "destroyed";
    case WindowEventKind::state_changed: return "state_changed";
  }
  // Reached by a value that no case names. With no default label, compilers can warn about an
  // enumerator missing above.
  return "?";
}

// Sets no kind, so the item keeps MenuItem's default. The menu hook in main compares ids as text,
// so an id changed here must change there too.
MenuItem item(std::string id, std::string label, std::string accel = {}) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accel);
  return m;
}
MenuItem standard(StandardItem s) {
  MenuItem m;
  m.kind = MenuItem::Kind::standard;
  m.standard = s;
  return m;
}
MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::separator;
  return m;
}
MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = MenuItem::Kind::submenu;
  m.label = std::move(label);
  m.items = std::move(items);
  return m;
}

// Of the ids given here, main acts on "smoke_dialogs" and "open_web_inspector"; the others are
// just printed when their item is chosen.
Menu smoke_menu() {
  using S = StandardItem;
  Menu menu;
  menu.items = {
      submenu("Folian Smoke", {standard(S::about), item("check_for_updates", "Check for Updates"), separator(),
                               standard(S::services), separator(), standard(S::hide), standard(S::hide_others),
                               separator(), standard(S::quit)}),
      submenu("File", {standard(S::close_window)}),
      submenu("Edit", {standard(S::undo), standard(S::redo), separator(), standard(S::cut), standard(S::copy),
                       standard(S::paste), standard(S::select_all)}),
      submenu("View", {item("reload", "Reload", "CmdOrControl+R"), standard(S::fullscreen)}),
      submenu("Window", {standard(S::minimize), standard(S::maximize), separator(), standard(S::close_window)}),
      submenu("Help", {}),
      submenu("Navigation", {item("go_back", "Back", "CmdOrControl+["), item("go_forward", "Forward", "CmdOrControl+]")}),
      submenu("Developer", {item("open_web_inspector", "Open Web Inspector", "F12"),
                            item("smoke_dialogs", "Dialogs", "CmdOrControl+Shift+D")}),
  };
  return menu;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, origin, allow_host, ua;
  // Reads name and value pairs. An unknown name is skipped together with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--url") url = argv[i + 1];
    else if (key == "--origin") origin = argv[i + 1];
    else if (key == "--allow-host") allow_host = argv[i + 1];
    else if (key == "--ua") ua = argv[i + 1];
  }
  auto platform = make_gtk_platform();
  if (!platform) {
    std::fprintf(stderr, "gtk_smoke: cannot open the display\n");
    return 2;
  }
  // The callbacks below capture this plain pointer; the owner above stays in scope until main
  // returns, after the loop has ended.
  Platform* p = platform.get();

  PlatformHooks hooks;
  hooks.on_message = [p](ScriptMessage m) {
    print({{"event", "message"}, {"text", m.text}, {"page_url", m.page_url}, {"webview", m.webview_label}});
    if (m.text == "ready") {
      Window* w = p->window("main");
      // Three numbered pushes and then the report let the page show whether the scripts ran in the
      // order in which they were handed over.
      for (int i = 1; i <= 3; ++i) (void)w->webview().evaluate("window.__evals.push(" + std::to_string(i) + ")");
      (void)w->webview().evaluate("window.__reportEvals()");
    }
  };
  hooks.on_menu_item = [p](const std::string& id) {
    print({{"event", "menu"}, {"id", id}});
    if (id == "smoke_dialogs") {  // a message dialog, then a file dialog
      MessageDialog d{"Smoke Question", "Go on?", MessageLevel::warning, MessageButtons::ok_cancel, {}, {}};
      // The file dialog opens from this callback, so it follows the answer to the first dialog,
      // whether that was confirmed or not.
      p->show_message_dialog(d, [p](bool confirmed) {
        print({{"event", "message_dialog"}, {"confirmed", confirmed}});
        FileDialog f;
        f.title = "Smoke Open";
        f.filters = {{"Documents", {"pdf", "epub"}}};
        p->show_file_dialog(f, [](std::optional<std::vector<std::string>> paths) {
          // Keeps the absence of a result apart from an empty list: the first prints null, the
          // second [].
          print({{"event", "file_dialog"}, {"paths", paths ? ordered_json(*paths) : ordered_json(nullptr)}});
        });
      });
    }
    if (id == "open_web_inspector") {  // toggles, as the host's F12 does
      WebView& view = p->window("main")->webview();
      // A failed query counts as closed, so the toggle then tries to open. The state is asked for
      // again afterwards, so that the line prints what the view reports and not what was
      // requested.
      auto open = view.inspector_open();
      if (open.ok() && *open)
        view.close_inspector();
      else
        view.open_inspector();
      auto now = view.inspector_open();
      print({{"event", "inspector"}, {"was_open", open.ok() && *open}, {"open", now.ok() && *now}});
    }
  };
  hooks.on_window_event = [](const WindowEvent& e) {
    print({{"event", "window"}, {"kind", kind_name(e.kind)}, {"label", e.label}});
  };
  // Prints before quitting, so that this line comes ahead of "loop_ended".
  hooks.on_exit_requested = [p] {
    print({{"event", "exit_requested"}});
    p->quit();
  };
  // The hooks are moved away here, so each must be assigned above. Setting them before
  // create_window lets events raised during creation reach them.
  p->set_hooks(std::move(hooks));

  p->register_scheme("ipc", [](SchemeRequest req, SchemeResponder respond) {
    ordered_json headers = ordered_json::object();
    // Names become object keys, so a repeated header keeps its last value.
    for (auto& [k, v] : req.headers) headers[k] = v;
    print({{"event", "ipc"}, {"method", req.method}, {"url", req.url}, {"headers", headers}, {"body", req.body},
           {"webview", req.webview_label}});
    // A cross-origin page script can read x-reply only because it is exposed here.
    HeaderList common = {{"access-control-allow-origin", "*"}, {"access-control-expose-headers", "x-reply"}};
    // A CORS preflight must be answered with the allowed headers before the browser sends the real
    // request, so it gets no "pong" body.
    if (req.method == "OPTIONS") {
      common.emplace_back("access-control-allow-headers", "*");
      respond(SchemeResponse{200, common, {}});
      return;
    }
    // Answer from another thread, as command tasks do.
    std::thread([req = std::move(req), common, respond = std::move(respond)]() mutable {
      // The thread owns the request, the responder and a copy of the common headers, so it can run
      // on after the handler returns. A body of 5 bytes is answered with "pong:5".
      std::string text = "pong:" + std::to_string(req.body.size());
      common.emplace_back("content-type", "text/plain");
      common.emplace_back("x-reply", "yes");
      respond(SchemeResponse{200, common, Bytes(text.begin(), text.end())});
    }).detach();
  });
  p->register_scheme("folian", [](SchemeRequest req, SchemeResponder respond) {
    HeaderList headers = {{"access-control-allow-origin", "*"}};
    // The whole URL is compared, so an added query ends in the 404. The page waits two animation
    // frames, which gives the red box time to be painted, then posts "folian-page:" with the
    // contents of window.__order, or "none" if the user script did not run.
    if (req.url == "folian://localhost/check.html") {
      // A page of the built-in scheme: an injection origin too.
      std::string body =
          "<!doctype html><title>Folian Check</title><body style='margin:0'>"
          "<div style='width:600px;height:400px;background:#ff0000'></div><script>"
          "requestAnimationFrame(() => requestAnimationFrame(() => window.ipc.postMessage('folian-page:' + "
          "(window.__order ? window.__order.join(',') : 'none'))))</script>";
      headers.emplace_back("content-type", "text/html");
      respond(SchemeResponse{200, headers, Bytes(body.begin(), body.end())});
    } else if (req.url == "folian://localhost/data.json") {
      std::string body = R"({"served":"folian"})";
      headers.emplace_back("content-type", "application/json");
      respond(SchemeResponse{200, headers, Bytes(body.begin(), body.end())});
    } else {
      respond(SchemeResponse{404, headers, {}});
    }
  });
  p->add_user_script({"window.__order = ['user-script'];"});
  p->set_injection_origins({origin, "folian://localhost"});
  p->set_about("Folian Smoke", "1.2.3");
  p->set_menu(smoke_menu());

  WindowSettings s;
  // The hooks and the menu bar query look the window up by this label, so they must change with
  // it.
  s.label = "main";
  s.url = url;
  s.title = "Folian Smoke";
  s.inner_size = {1024, 700};
  s.user_agent = ua;
  s.drag_drop = false;
  // The host is compared in lower case, so --allow-host must be given that way. Without the test
  // for an empty value, a missing option would allow targets such as "about:blank", for which
  // host_of also gives an empty string.
  s.new_window_policy = [allow_host](std::string_view target) {
    bool allow = !allow_host.empty() && host_of(target) == allow_host;
    print({{"event", "new_window"}, {"url", std::string(target)}, {"allowed", allow}});
    return allow ? NewWindowDecision::allow : NewWindowDecision::deny;
  };
  auto created = p->create_window(s);
  if (!created) {
    std::fprintf(stderr, "gtk_smoke: %s\n", created.error().c_str());
    return 1;
  }
  // Asked for after create_window, because the entries are those of the window "main".
  ordered_json entries = ordered_json::array();
  for (auto& e : gtk_menu_bar_entries(*p, "main")) entries.push_back({{"label", e.label}, {"items", e.items}});
  print({{"event", "menubar"}, {"entries", entries}});
  ordered_json monitors = ordered_json::array();
  for (auto& m : p->monitors())
    monitors.push_back({{"name", m.name}, {"x", m.position.x}, {"y", m.position.y}, {"width", m.size.width},
                        {"height", m.size.height}, {"scale", m.scale}});
  print({{"event", "monitors"}, {"monitors", monitors}});

  // Blocks while the hooks do their work; the line printed after it shows that the loop ended in
  // order and the process was not killed.
  p->run();
  print({{"event", "loop_ended"}});
  return 0;
}
