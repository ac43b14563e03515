/*
 * Carries out the plugin calls of pages by translating them into calls on the shared Shell and its
 * results back into JSON. PluginCommands::run splits the name and either answers directly or
 * passes the call to the window, event, shortcut or dialog method. Args reads the arguments for
 * all of them, so missing and mistyped values get the same texts everywhere. Most answers are
 * given before run returns, but file and message dialogs keep the reply and use it when the shell
 * reports the outcome. Of the permission rules, only the opener and file-system scopes are applied
 * here.
 */
#include "shell/plugin_commands.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/permissions.h"
#include "support/base64.h"
#include "support/paths.h"

namespace quillory::shell {

namespace {

// Argument reads with the dispatcher's texts.
class Args {
 public:
  // Keeps a reference, so the call must outlive this object. Callbacks that run later must copy
  // what they need instead of capturing an Args.
  Args(const PluginCall& call) : call_(call) {}

  // A JSON null counts as absent: a required key then reports as missing and an optional one as
  // not given.
  const Json* find(std::string_view key) const {
    const Json* v = json::find(call_.args, key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::string invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), detail);
  }
  std::string missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command(), key);
  }
  // Absent and mistyped values fail with different texts, so the caller can tell a forgotten key
  // from a wrong one.
  Result<std::string> string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    auto s = json::to_string(*v);
    if (!s) return fail(invalid(key, s.error().text()));
    return *s;
  }
  // The two layers differ in meaning: an empty optional is a key that was not given, while a
  // failed Result is a value of the wrong type.
  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::optional<std::string>{};
    auto s = json::to_string(*v);
    if (!s) return fail(invalid(key, s.error().text()));
    return std::optional<std::string>(*s);
  }
  Result<bool> boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    auto b = json::to_bool(*v);
    if (!b) return fail(invalid(key, b.error().text()));
    return *b;
  }
  Result<double> number(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    auto d = json::to_f64(*v);
    if (!d) return fail(invalid(key, d.error().text()));
    // Keeps infinities and NaN away from the shell, where the numbers become window coordinates.
    if (!std::isfinite(*d)) return fail(invalid(key, "expected a finite number"));
    return *d;
  }
  // A list of texts under `list_key`, or one text under `single_key`.
  Result<std::vector<std::string>> strings(std::string_view list_key,
                                           std::string_view single_key) const {
    // The list wins when both keys are given. An empty list is valid and yields no texts, so a
    // caller's loop does nothing; one bad element fails the whole list.
    if (const Json* v = find(list_key)) {
      if (!v->is_array()) return fail(invalid(list_key, json::invalid_type(*v, "a sequence")));
      std::vector<std::string> out;
      for (const auto& e : *v) {
        auto s = json::to_string(e);
        if (!s) return fail(invalid(list_key, s.error().text()));
        out.push_back(*s);
      }
      return out;
    }
    // With neither key given, the error names the single key as the missing one.
    QY_TRY(one, string(single_key));
    return std::vector<std::string>{one};
  }
  // For plugin:window|show this is show, and a name without a bar is returned whole. The view
  // points into the call's name and lives no longer than that.
  std::string_view command() const {
    size_t bar = call_.name.find('|');
    return bar == std::string::npos ? std::string_view(call_.name)
                                    : std::string_view(call_.name).substr(bar + 1);
  }
  // The window a window command acts on: `label`, else the caller.
  Result<std::string> target_label() const {
    QY_TRY(label, optional_string("label"));
    return label ? *label : call_.label;
  }

 private:
  const PluginCall& call_;
};

// Turns a Status into a reply: success has no value of its own and becomes JSON null.
Result<Json> done(Status s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

std::string not_available(std::string_view name) {
  return fmt::format("{} is not available in this application", name);
}

Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }

// Collects the options of an open or save dialog, starting from the defaults. Missing or null
// entries keep their default, while a wrong type, checked entry by entry, refuses the call before
// a dialog is shown. The dialog is tied to the calling window, not to a label in the arguments.
Result<FileDialogOptions> dialog_options(const PluginCall& call, const Args& args) {
  FileDialogOptions o;
  o.window_label = call.label;
  const Json* opts = args.find("options");
  if (!opts) return o;
  if (!opts->is_object()) return fail(args.invalid("options", json::invalid_type(*opts, "a map")));
  auto bad = [&](std::string_view what) {
    return fail(args.invalid("options", fmt::format("`{}` has the wrong type", what)));
  };
  if (auto t = json::find(*opts, "title"); t && !t->is_null()) {
    if (!t->is_string()) return bad("title");
    o.title = t->get<std::string>();
  }
  if (auto d = json::find(*opts, "defaultPath"); d && !d->is_null()) {
    if (!d->is_string()) return bad("defaultPath");
    o.default_path = d->get<std::string>();
  }
  if (auto m = json::find(*opts, "multiple"); m && !m->is_null()) {
    if (!m->is_boolean()) return bad("multiple");
    o.multiple = m->get<bool>();
  }
  if (auto m = json::find(*opts, "directory"); m && !m->is_null()) {
    if (!m->is_boolean()) return bad("directory");
    o.directory = m->get<bool>();
  }
  if (auto f = json::find(*opts, "filters"); f && !f->is_null()) {
    if (!f->is_array()) return bad("filters");
    for (const auto& e : *f) {
      if (!e.is_object()) return bad("filters");
      FileFilter filter;
      // A filter's name is optional, and one that is not a text stays empty. Its extensions are
      // required and must be an array of texts.
      if (auto n = json::find(e, "name"); n && n->is_string()) filter.name = n->get<std::string>();
      auto exts = json::find(e, "extensions");
      if (!exts || !exts->is_array()) return bad("filters");
      for (const auto& x : *exts) {
        if (!x.is_string()) return bad("filters");
        filter.extensions.push_back(x.get<std::string>());
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

}  // namespace

// Accepts names such as note:saved/1 and refuses an empty name or one with a space or dot.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 0x7F.
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// Each path through here either replies once or passes the reply on to run_dialog. Keep that when
// adding a command: a path without a reply leaves the page waiting, and a branch that finds no
// matching command must fall through to the last line.
void PluginCommands::run(PluginCall call, std::function<void(Result<Json>)> reply) {
  auto parsed = parse_plugin_command(call.name);
  if (!parsed) {
    reply(fail(parsed.error()));
    return;
  }
  const std::string& plugin = parsed->plugin;
  const std::string& command = parsed->command;
  // Refers to the by-value parameter, which lives until run returns.
  Args args(call);

  if (plugin == "window") return reply(run_window(call, command));
  if (plugin == "event") return reply(run_event(call, command));
  if (plugin == "global-shortcut") return reply(run_shortcut(call, command));
  // The reply is moved along instead of called here, since a dialog's outcome comes only after the
  // user acts.
  if (plugin == "dialog") return run_dialog(call, command, std::move(reply));

  if (plugin == "app") {
    if (command == "version") return reply(Json(shell_.app_version()));
    if (command == "name") return reply(Json(std::string(kProductName)));
    if (command == "identifier") return reply(Json(std::string(kAppIdentifier)));
    if (command == "shell_version") return reply(Json("1.0.0"));
  } else if (plugin == "clipboard-manager") {
    if (command == "write_text") {
      auto text = args.string("text");
      if (!text) return reply(fail(text.error()));
      return reply(done(shell_.write_clipboard_text(*text)));
    }
    if (command == "write_image") {
      auto encoded = args.string("image");
      if (!encoded) return reply(fail(encoded.error()));
      // Text that cannot be decoded is reported as an invalid image argument, before the clipboard
      // is touched.
      auto bytes = decode_base64_lenient(*encoded);
      if (!bytes) return reply(fail(args.invalid("image", bytes.error().text())));
      return reply(done(shell_.write_clipboard_image(*bytes)));
    }
  } else if (plugin == "opener" || plugin == "shell") {
    // Two plugins offer the same action under different names: opener reads the address from url,
    // shell from path. Both go through the same scope check before the shell opens anything.
    if ((plugin == "opener" && command == "open_url") || (plugin == "shell" && command == "open")) {
      auto url = args.string(plugin == "opener" ? "url" : "path");
      if (!url) return reply(fail(url.error()));
      if (auto ok = check_opener_url(*url); !ok) return reply(fail(ok.error()));
      return reply(done(shell_.open_url(*url)));
    }
    if (plugin == "opener" && command == "reveal_item_in_dir") {
      auto paths = args.strings("paths", "path");
      if (!paths) return reply(fail(paths.error()));
      // Stops at the first path that fails; those before it have already been revealed.
      for (const auto& p : *paths)
        if (auto ok = shell_.reveal_path(p); !ok) return reply(fail(ok.error()));
      return reply(Json(nullptr));
    }
  } else if (plugin == "process") {
    if (command == "exit") {
      int code = 0;
      // Without a code, or with null, the exit code is 0. A value that does not convert to a
      // 32-bit integer refuses the call and the application keeps running.
      if (args.find("code")) {
        auto c = json::to_i32(*args.find("code"));
        if (!c) return reply(fail(args.invalid("code", c.error().text())));
        code = *c;
      }
      // Replies first, so the page's call is settled before the shutdown begins.
      reply(Json(nullptr));
      shell_.exit(code);
      return;
    }
    if (command == "restart") {
      reply(Json(nullptr));
      shell_.restart();
      return;
    }
  } else if (plugin == "fs") {
    // The file-system scope is empty: no path is reachable.
    auto path = args.optional_string("path");
    // A missing or mistyped path becomes an empty text in the message. Reading the error without a
    // test relies on check_fs_path failing for every path; a scope that admits paths would have to
    // change this line.
    return reply(fail(check_fs_path(path && *path ? **path : std::string()).error()));
  }
  // Reached by unknown plugins and by unknown commands of the plugins handled above.
  reply(fail(not_available(call.name)));
}

// Runs in stages: first the queries that need no window, then the actions on an existing one, then
// the queries answered from a single state snapshot. The label is read before all of them, so a
// mistyped label fails even get_all_windows.
Result<Json> PluginCommands::run_window(const PluginCall& call, std::string_view command) {
  Args args(call);
  QY_TRY(label, args.target_label());
  if (command == "get_all_windows") return Json(shell_.window_labels());
  if (command == "cursor_position") {
    QY_TRY(p, shell_.cursor_position());
    return position_json(p);
  }
  // Everything below may rely on the window existing at this point, so new commands that act on a
  // window belong after this check.
  if (!shell_.has_window(label)) return fail(window_not_found_text(label));
  if (command == "show") return done(shell_.show_window(label));
  if (command == "hide") return done(shell_.hide_window(label));
  if (command == "close") return done(shell_.close_window(label));
  if (command == "minimize") return done(shell_.minimize_window(label));
  if (command == "toggle_maximize" || command == "internal_toggle_maximize")
    return done(shell_.toggle_maximize(label));
  if (command == "start_dragging") return done(shell_.start_dragging(label));
  if (command == "set_resizable") {
    QY_TRY(value, args.boolean("value"));
    return done(shell_.set_resizable(label, value));
  }
  if (command == "set_position") {
    QY_TRY(x, args.number("x"));
    QY_TRY(y, args.number("y"));
    return done(shell_.set_position(label, {x, y}));
  }
  // Taken once for all the queries below. An unknown command also gets this far and is refused
  // only at the end.
  QY_TRY(state, shell_.window_state(label));
  if (command == "inner_size") return size_json(state.inner_size);
  if (command == "outer_size") return size_json(state.outer_size);
  if (command == "inner_position") return position_json(state.inner_position);
  if (command == "outer_position") return position_json(state.outer_position);
  if (command == "scale_factor") return Json(state.scale_factor);
  if (command == "is_visible") return Json(state.visible);
  if (command == "is_focused") return Json(state.focused);
  if (command == "is_resizable") return Json(state.resizable);
  if (command == "is_decorated") return Json(state.decorated);
  if (command == "is_always_on_top") return Json(state.always_on_top);
  if (command == "is_maximized") return Json(state.maximized);
  if (command == "is_minimized") return Json(state.minimized);
  if (command == "is_fullscreen") return Json(state.fullscreen);
  // Fixed answers for a window that exists; the snapshot is not consulted.
  if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
      command == "is_enabled")
    return Json(true);
  if (command == "title") return Json(state.title);
  return fail(not_available(call.name));
}

Result<Json> PluginCommands::run_event(const PluginCall& call, std::string_view command) {
  Args args(call);
  // Only sending is handled here; listen and unlisten get the not available answer.
  if (command != "emit" && command != "emit_to") return fail(not_available(call.name));
  QY_TRY(event, args.string("event"));
  if (!valid_event_name(event))
    return fail(args.invalid(
        "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  // Keeps pages from sending events under the prefix that the shell reserves for itself.
  if (event.starts_with(kReservedEventPrefix))
    return fail(args.invalid("event", fmt::format("{} is reserved for the shell", event)));
  // A missing payload and a null one both reach the listeners as null.
  const Json* payload = args.find("payload");
  Json value = payload ? *payload : Json(nullptr);
  if (command == "emit") {
    shell_.emit(event, value);
  } else {
    // Read before anything is sent, so a call without a target emits nothing.
    QY_TRY(target, args.string("target"));
    shell_.emit_to(target, event, value);
  }
  return Json(nullptr);
}

Result<Json> PluginCommands::run_shortcut(const PluginCall& call, std::string_view command) {
  Args args(call);
  if (command == "is_registered") {
    QY_TRY(shortcut, args.string("shortcut"));
    return Json(shell_.is_shortcut_registered(shortcut));
  }
  if (command == "register") {
    QY_TRY(shortcuts, args.strings("shortcuts", "shortcut"));
    // Remembers what this call has registered so that a failure can undo it. With A, B and C, a
    // failure at C unregisters A and B and returns the error of C.
    std::vector<std::string> done_now;
    for (const auto& s : shortcuts) {
      // The callback runs on later key presses, long after the call is gone, so it holds copies of
      // the label and shortcut. It holds the shell by pointer, which must therefore outlive the
      // registration.
      Shell* shell = &shell_;
      std::string label = call.label;
      Status ok = shell_.register_shortcut(s, [shell, label, s] {
        // Goes only to the window that registered the shortcut, not to all windows.
        shell->emit_to(label, kGlobalShortcutEvent, Json{{"shortcut", s}, {"state", "Pressed"}});
      });
      if (!ok) {
        // All or nothing: a failed list leaves nothing of itself behind.
        for (const auto& d : done_now) (void)shell_.unregister_shortcut(d);
        return fail(ok.error());
      }
      done_now.push_back(s);
    }
    return Json(nullptr);
  }
  if (command == "unregister") {
    QY_TRY(shortcuts, args.strings("shortcuts", "shortcut"));
    // There is no rollback here, unlike in register: shortcuts removed before a failure stay
    // removed.
    for (const auto& s : shortcuts) QY_CHECK(shell_.unregister_shortcut(s));
    return Json(nullptr);
  }
  return fail(not_available(call.name));
}

// Checks the arguments before it opens a dialog, so a bad call is answered at once. The callbacks
// copy the reply and the few values they need, because the call, Args and the options may be gone
// when the user answers.
void PluginCommands::run_dialog(const PluginCall& call, std::string_view command,
                                std::function<void(Result<Json>)> reply) {
  Args args(call);
  if (command == "open" || command == "save") {
    auto options = dialog_options(call, args);
    if (!options) return reply(fail(options.error()));
    if (command == "open") {
      // Copied out because the options are local, while the callback needs to know the wanted
      // shape of the answer later.
      bool multiple = options->multiple;
      shell_.open_file_dialog(*options, [reply, multiple](auto result) {
        if (!result) return reply(fail(result.error()));
        // A result without a value means that nothing was chosen, which the page sees as null and
        // not as an error.
        if (!*result) return reply(Json(nullptr));
        // A chosen name that is not UTF-8 reaches the page as a file URL that keeps its bytes.
        std::vector<std::string> paths;
        for (const auto& path : **result) paths.push_back(path_for_pages(path));
        // The shape follows the request and not the number chosen: a single file /a.txt is
        // answered as a list of one when multiple was asked for, else as the plain text.
        if (multiple) return reply(Json(paths));
        reply(paths.empty() ? Json(nullptr) : Json(paths.front()));
      });
    } else {
      shell_.save_file_dialog(*options, [reply](auto result) {
        if (!result) return reply(fail(result.error()));
        reply(*result ? Json(path_for_pages(**result)) : Json(nullptr));
      });
    }
    return;
  }
  if (command == "message") {
    MessageDialogOptions o;
    o.window_label = call.label;
    auto message = args.string("message");
    if (!message) return reply(fail(message.error()));
    o.message = *message;
    auto title = args.optional_string("title");
    if (!title) return reply(fail(title.error()));
    // An absent or null title falls back to the product name.
    o.title = title->value_or(std::string(kProductName));
    auto kind = args.optional_string("kind");
    if (!kind) return reply(fail(kind.error()));
    // Names of kinds and buttons must match exactly, case included. An unknown one refuses the
    // call and lists the accepted names; only an absent one gets the default.
    std::string k = kind->value_or("info");
    if (k == "warning") o.kind = MessageKind::Warning;
    else if (k == "error") o.kind = MessageKind::Error;
    else if (k == "info") o.kind = MessageKind::Info;
    else return reply(fail(args.invalid("kind", fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", k))));
    auto buttons = args.optional_string("buttons");
    if (!buttons) return reply(fail(buttons.error()));
    std::string b = buttons->value_or("Ok");
    if (b == "Ok") o.buttons = MessageButtons::Ok;
    else if (b == "OkCancel") o.buttons = MessageButtons::OkCancel;
    else if (b == "YesNo") o.buttons = MessageButtons::YesNo;
    else return reply(fail(args.invalid("buttons", fmt::format("unknown variant `{}`, expected one of `Ok`, `OkCancel`, `YesNo`", b))));
    auto ok_label = args.optional_string("okLabel");
    auto cancel_label = args.optional_string("cancelLabel");
    // A label that is absent or not a text leaves the option untouched, so it does not fail the
    // call as a mistyped title does.
    if (ok_label && *ok_label) o.ok_label = **ok_label;
    if (cancel_label && *cancel_label) o.cancel_label = **cancel_label;
    // The shell's answer text reaches the page unchanged.
    shell_.message_dialog(o, [reply](Result<std::string> answer) {
      if (!answer) return reply(fail(answer.error()));
      reply(Json(*answer));
    });
    return;
  }
  reply(fail(not_available(call.name)));
}

}  // namespace quillory::shell
