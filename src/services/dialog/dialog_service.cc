/*
 * Turns page calls into native message and file dialogs and sends the user's answer back. A
 * handler decodes the arguments first and fails at once on bad ones; otherwise it moves the reply
 * into a task for the main thread, and the dialog's callback answers later. Paths picked in a file
 * dialog are also opened to the file service before the page learns of them. The script made here
 * routes the page's alert and confirm into the same commands.
 */
#include "services/dialog/dialog_service.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/names.h"
#include "services/fs/fs_service.h"

namespace folian {

namespace {

using platform::MessageButtons;
using platform::MessageDialog;
using platform::MessageLevel;

// An optional argument of the call: absent or null gives none.
Result<std::optional<std::string>> text_arg(const Invocation& call, std::string_view key) {
  return args::optional<std::string>(call, key);
}

// Letter case is ignored, and an absent or unknown kind counts as info instead of failing the
// call. The cast to unsigned char is needed because tolower is undefined for negative values.
MessageLevel level_of(const std::optional<std::string>& kind) {
  if (!kind) return MessageLevel::info;
  std::string lower = *kind;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return MessageLevel::error;
  if (lower == "warning") return MessageLevel::warning;
  return MessageLevel::info;
}

using args::option;

// Absent or null filters give an empty list, while one malformed entry rejects the call. The
// errors name "options" as the argument, since the filters are nested inside it.
Result<std::vector<platform::FileFilter>> filters_of(const Invocation& call, const Json& options) {
  std::vector<platform::FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  auto fail = [&](const std::string& detail) { return error(args::invalid_args("options", call.command, detail)); };
  if (!it->is_array()) return fail("invalid type: " + args::describe(*it) + ", expected a sequence");
  for (const Json& item : *it) {
    if (!item.is_object()) return fail("invalid type: " + args::describe(item) + ", expected a map");
    auto name = item.find("name");
    if (name == item.end()) return fail("missing field `name`");
    auto extensions = item.find("extensions");
    if (extensions == item.end()) return fail("missing field `extensions`");
    auto n = args::Decode<std::string>::from(*name);
    if (!n.ok()) return fail(n.error());
    auto e = args::Decode<std::vector<std::string>>::from(*extensions);
    if (!e.ok()) return fail(e.error());
    out.push_back(platform::FileFilter{std::move(n).value(), std::move(e).value()});
  }
  return out;
}

// The form the file service judges a path by; empty when it cannot be told.
std::string canonical(const std::string& path) { return fs_judged_path(path).value_or(std::string()); }

// Makes the chosen paths readable and writable by the file service for the
// rest of the run. The file service judges a path by its canonical form, so
// that form is allowed beside the path as chosen.
void allow_chosen(App& app, const std::vector<std::string>& paths, bool recursive_folders) {
  // Without a published FsPickedPaths there is nothing to record in, and the chosen paths are
  // still returned to the page.
  auto* picked = app.states().try_get<FsPickedPaths>();
  if (picked == nullptr) return;
  for (const auto& path : paths) {
    std::string real = canonical(path);
    bool folder = false;
    if (!real.empty()) {
      struct stat st {};
      folder = ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Only an existing folder can be allowed recursively. A file, or a path whose canonical form
    // cannot be told, is allowed by itself even when the page asked for recursion.
    bool recursive = folder && recursive_folders;
    picked->allow(path, recursive);
    // For a link /home/u/docs that leads to /srv/docs both paths are allowed; when the two forms
    // are equal the second entry is skipped.
    if (!real.empty() && real != path) picked->allow(real, recursive);
  }
}

}  // namespace

// Serves three commands: "message" has one button, "ask" and whatever else arrives here have two.
// Only the message text is required. A title given as an empty string is kept, because the product
// name replaces an absent title only.
Result<MessageDialog> alert_for_call(const Invocation& call, const std::string& product_name) {
  MessageDialog dialog;
  FOLIAN_TRY(dialog.message, args::get<std::string>(call, "message"));
  FOLIAN_TRY(auto title, text_arg(call, "title"));
  FOLIAN_TRY(auto kind, text_arg(call, "kind"));
  dialog.title = title ? *title : product_name;
  dialog.level = level_of(kind);

  // The first label given names the first button; a missing partner falls back
  // to its usual word.
  auto pair = [&](const char* first_key, const char* second_key, const char* first_word, const char* second_word,
                  MessageButtons plain) -> Result<void> {
    FOLIAN_TRY(auto first, text_arg(call, first_key));
    FOLIAN_TRY(auto second, text_arg(call, second_key));
    // With neither label given the plain button set is used and the label fields stay untouched.
    // One label is enough to switch to custom buttons: "ask" with only noButtonLabel "Later" shows
    // "Yes" and "Later".
    if (!first && !second) {
      dialog.buttons = plain;
      return success();
    }
    dialog.buttons = MessageButtons::ok_cancel_custom;
    dialog.ok_label = first ? *first : first_word;
    dialog.cancel_label = second ? *second : second_word;
    return success();
  };

  if (call.command == "message") {
    FOLIAN_TRY(auto ok, text_arg(call, "okButtonLabel"));
    dialog.buttons = ok ? MessageButtons::ok_custom : MessageButtons::ok;
    if (ok) dialog.ok_label = *ok;
  } else if (call.command == "ask") {
    FOLIAN_TRY_VOID(pair("yesButtonLabel", "noButtonLabel", "Yes", "No", MessageButtons::yes_no));
  } else {
    FOLIAN_TRY_VOID(pair("okButtonLabel", "cancelButtonLabel", "Ok", "Cancel", MessageButtons::ok_cancel));
  }
  return dialog;
}

// Options that are absent or null leave the dialog's own defaults in place. A value of the wrong
// type fails the call before any dialog is shown.
Result<FileRequest> file_request_for_call(const Invocation& call) {
  FOLIAN_TRY(Json options, args::get<Json>(call, "options"));
  if (!options.is_object())
    return error(args::invalid_args("options", call.command,
                                    "invalid type: " + args::describe(options) + ", expected a map"));
  FileRequest request;
  auto& d = request.dialog;
  FOLIAN_TRY(auto title, option<std::string>(call, options, "title"));
  FOLIAN_TRY(auto default_path, option<std::string>(call, options, "defaultPath"));
  FOLIAN_TRY(auto can_create, option<bool>(call, options, "canCreateDirectories"));
  FOLIAN_TRY(d.filters, filters_of(call, options));
  if (title) d.title = *title;
  if (default_path) d.default_path = *default_path;
  if (can_create) d.can_create_folders = *can_create;

  // Saving returns here, so "multiple", "directory" and "recursive" are neither read nor checked
  // for it.
  if (call.command == "save") {
    d.mode = platform::FileDialog::Mode::save_file;
    return request;
  }
  FOLIAN_TRY(auto multiple, option<bool>(call, options, "multiple"));
  FOLIAN_TRY(auto directory, option<bool>(call, options, "directory"));
  FOLIAN_TRY(auto recursive, option<bool>(call, options, "recursive"));
  request.multiple = multiple.value_or(false);
  request.recursive = recursive.value_or(false);
  using Mode = platform::FileDialog::Mode;
  // Two flags choose among four modes: directory with multiple gives open_folders, directory alone
  // open_folder, multiple alone open_files, and neither open_file.
  if (directory.value_or(false)) d.mode = request.multiple ? Mode::open_folders : Mode::open_folder;
  else d.mode = request.multiple ? Mode::open_files : Mode::open_file;
  return request;
}

// The replacements check the argument count, so alert() shows an empty text while alert(undefined)
// shows "undefined", as in a browser. A failed alert is swallowed, because its caller holds no
// promise on which to catch it.
std::string dialog_script() {
  // Dumping the name as JSON yields a quoted and escaped literal that can stand directly in the
  // script.
  const std::string bridge = Json(std::string(kPageBridge)).dump();
  // alert does not wait for the answer; confirm resolves to the user's choice,
  // so the page's confirm gives a promise of a boolean.
  return "var bridge = " + bridge +
         ";\n"
         "function text(args, value) { return args.length ? String(value) : \"\"; }\n"
         "window.alert = function (message) {\n"
         "  var call = window[bridge].invoke(\"plugin:dialog|message\", { message: text(arguments, message) });\n"
         "  if (call && typeof call.catch === \"function\") call.catch(function () {});\n"
         "};\n"
         "window.confirm = async function (message) {\n"
         "  return window[bridge].invoke(\"plugin:dialog|confirm\", { message: text(arguments, message) });\n"
         "};";
}

namespace {

// message, ask and confirm: the buttons differ, the answer is the first one's.
void show_message(App& app, Invocation& call) {
  auto dialog = alert_for_call(call, app.config().product_name);
  // The reply is moved out only after this check, so it is still usable for the failure.
  if (!dialog.ok()) return call.reply.fail(dialog.error());
  // Shared ownership lets the task and the dialog's callback both hold the reply, and keeps it
  // alive until the user answers, long after this handler has returned.
  auto reply = std::make_shared<Responder>(std::move(call.reply));
  app.run_on_main([&app, d = std::move(dialog).value(), reply] {
    app.platform().show_message_dialog(d, [reply](bool first_button) { reply->ok(first_button); });
  });
}

void show_file_dialog(App& app, Invocation& call) {
  auto request = file_request_for_call(call);
  if (!request.ok()) return call.reply.fail(request.error());
  auto reply = std::make_shared<Responder>(std::move(call.reply));
  app.run_on_main([&app, r = std::move(request).value(), reply] {
    // Copied out because the callback may run after the task and its request are gone.
    bool recursive = r.recursive;
    bool multiple = r.multiple;
    app.platform().show_file_dialog(
        r.dialog, [&app, reply, recursive, multiple](std::optional<std::vector<std::string>> chosen) {
          // Closing the dialog without a choice is an answer, not a failure: the page gets null,
          // even when it asked for several paths.
          if (!chosen || chosen->empty()) return reply->ok(nullptr);
          // Cut before the paths are allowed, so that no path is opened to the file service
          // without being reported to the page.
          if (!multiple) chosen->resize(1);
          // Allowed before the reply is sent, since the page may use a path as soon as it has the
          // answer.
          allow_chosen(app, *chosen, recursive);
          // The shape follows the request, not the number picked: with "multiple" a single choice
          // is still a list of one; without it the page gets a bare string.
          if (multiple) return reply->ok(Json(*chosen));
          reply->ok(chosen->front());
        });
  });
}

}  // namespace

// The arguments are decoded at once; the dialog is shown from the main loop's
// queue and answers when the user closes it.
const CommandTable DialogService::kCommands = {
    {"ask", CommandThread::own, show_message},
    {"confirm", CommandThread::own, show_message},
    {"message", CommandThread::own, show_message},
    {"open", CommandThread::own, show_file_dialog},
    {"save", CommandThread::own, show_file_dialog},
};

std::unique_ptr<PageService> make_dialog_service() { return std::make_unique<DialogService>(); }

}  // namespace folian
