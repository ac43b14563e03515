// File choosers, message dialogs, and the pages' alert and confirm boxes shown through them.
#include "shell/gtk/gtk_desktop_shell.h"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "shell/app_config.h"

namespace quillory::shell::gtk {

// ---- dialogs ---------------------------------------------------------------------------------

namespace {

// Each FileFilter becomes one GtkFileFilter whose patterns are alternatives: a file is shown when
// it matches one of them. An empty name is passed on as null, which leaves the filter unnamed.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.empty() ? nullptr : f.name.c_str());
    for (const auto& ext : f.extensions) {
      // A lone "*" stands for all files. Sent through the loop below it would become "*.[*]",
      // which matches only names that end in a literal ".*".
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Case-insensitive: "*.[pP][nN][gG]".
      std::string pattern = "*.";
      // Letters turn into two-way sets and glob characters into one-character sets, so that they
      // match themselves; the rest is copied. "mp3" gives "*.[mM][pP]3".
      for (char c : ext) {
        if (std::isalpha(static_cast<unsigned char>(c)))
          pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(c)),
                                 static_cast<char>(std::toupper(c)));
        else if (c == '[' || c == ']' || c == '*' || c == '?')
          pattern += fmt::format("[{}]", c);
        else
          pattern += c;
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // A new filter carries a floating reference, which the chooser takes over here, so there is
    // nothing to unref.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// A directory is simply opened. For another path the parent folder is opened if it exists, and
// then the last part is used: with "/home/u/a.txt", saving proposes the name "a.txt" even if there
// is no such file, while opening selects the file only if it exists. The error_code overloads make
// an unreadable path count as absent instead of throwing.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(chooser, p.c_str());
}

// Heap state for one open chooser, owned by its response handler, which deletes it.
struct ChooserJob {
  GtkFileChooserNative* dialog;
  std::function<void(gint)> done;
};

// Returns as soon as the dialog is shown; `done` runs later, from the main loop. Takes over the
// caller's reference to `dialog`.
void run_chooser(GtkFileChooserNative* dialog, std::function<void(gint)> done) {
  auto* job = new ChooserJob{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* job = static_cast<ChooserJob*>(data);
                     // The callback must come first: it reads the chosen names from the chooser,
                     // which is released just below.
                     job->done(response);
                     gtk_native_dialog_destroy(d);
                     // A native dialog is not a widget, and destroying it drops no reference, so
                     // the one from gtk_file_chooser_native_new is given back here.
                     g_object_unref(job->dialog);
                     delete job;
                   }),
                   job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Nothing when the chooser has no local file to name. The GLib string is copied into the result
// before g_autofree frees it.
std::optional<std::string> chooser_file(GtkFileChooser* chooser) {
  g_autofree char* name = gtk_file_chooser_get_filename(chooser);
  if (!name) return std::nullopt;
  return std::string(name);
}

}  // namespace

// `options` is read only while the dialog is set up. The response lambda outlives this call, so it
// captures just the callback and the chooser pointer, which run_chooser keeps alive until the
// callback returns.
void GtkDesktopShell::open_file_dialog(const FileDialogOptions& options, PathsCallback done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent_for(options.window_label),
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  // Name patterns are of no use when folders are chosen, so they are added for files only.
  if (!options.directory) add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, false);
  run_chooser(dialog, [chooser, done](gint response) {
    // Cancelling and closing the dialog both end here and are told as nothing, not as an empty
    // list.
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    std::vector<std::string> paths;
    GSList* list = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = list; l; l = l->next) paths.emplace_back(static_cast<char*>(l->data));
    // The list and its strings belong to the caller; the loop above has copied them, so both are
    // freed.
    g_slist_free_full(list, g_free);
    done(std::optional(std::move(paths)));
  });
}

void GtkDesktopShell::save_file_dialog(const FileDialogOptions& options, PathCallback done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent_for(options.window_label),
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK itself asks before an existing file is chosen, so an accepted name has already been
  // confirmed by the user.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, true);
  run_chooser(dialog, [chooser, done](gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    done(chooser_file(chooser));
  });
}

void GtkDesktopShell::message_dialog(const MessageDialogOptions& options, AnswerCallback done) {
  // The kind decides first; the buttons matter only when it is neither an error nor a warning. A
  // plain message with Yes and No gets the question type, one with a single OK the information
  // type.
  GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : options.buttons == MessageButtons::Ok ? GTK_MESSAGE_INFO
                                                                : GTK_MESSAGE_QUESTION;
  // The text goes in through "%s", so a percent sign in it is shown as it is and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent_for(options.window_label), GTK_DIALOG_MODAL,
                                             type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  // The temporary string lives until the end of this call, and GTK copies the title, so the
  // pointer is not used after it.
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.empty() ? std::string(kProductName).c_str()
                                                                 : options.title.c_str());
  auto label = [](const std::string& custom, const char* fallback) {
    return custom.empty() ? std::string(fallback) : custom;
  };
  switch (options.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "OK").c_str(), GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "Cancel").c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "OK").c_str(), GTK_RESPONSE_OK);
      break;
    // There are no labels of their own for Yes and No: `cancel_label` renames No and `ok_label`
    // renames Yes.
    case MessageButtons::YesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "Yes").c_str(), GTK_RESPONSE_YES);
      break;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), options.buttons == MessageButtons::YesNo
                                                          ? GTK_RESPONSE_YES
                                                          : GTK_RESPONSE_OK);
  // Carries the button set to the handler, as the meaning of a response depends on it.
  struct Job {
    MessageButtons buttons;
    AnswerCallback done;
  };
  auto* job = new Job{options.buttons, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* job = static_cast<Job*>(data);
                     // The answer is a fixed word, whatever label the button shows: an OK button
                     // labelled "Save" still answers "Ok". Closing the dialog gives another
                     // response code, which counts as "No" or "Cancel", or as "Ok" when that is
                     // the only button.
                     std::string answer;
                     if (job->buttons == MessageButtons::YesNo)
                       answer = response == GTK_RESPONSE_YES ? "Yes" : "No";
                     else if (job->buttons == MessageButtons::OkCancel)
                       answer = response == GTK_RESPONSE_OK ? "Ok" : "Cancel";
                     else
                       answer = "Ok";
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Unlike in run_chooser, nothing is read from the dialog any more, so the
                     // dialog and the job are gone before the callback runs. Moving the callback
                     // out first keeps it alive past the delete.
                     auto done = std::move(job->done);
                     delete job;
                     done(answer);
                   }),
                   job);
  gtk_widget_show(dialog);
}

gboolean GtkDesktopShell::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                           gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  // A WebDriver session answers prompts itself.
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE hands the other types, such as prompts, to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  WindowEntry* entry = shell->find_by_view(view);
  MessageDialogOptions options;
  options.title = std::string(kProductName);
  options.message = webkit_script_dialog_get_message(dialog);
  options.buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? MessageButtons::OkCancel : MessageButtons::Ok;
  options.window_label = entry ? entry->config.label : std::string(kMainLabel);
  // The answer comes after this handler has returned. The extra reference keeps the dialog alive
  // until then, and the page's script stays blocked until the dialog is closed.
  webkit_script_dialog_ref(dialog);
  shell->message_dialog(options, [dialog, type](Result<std::string> answer) {
    // The confirmation has to be set before the close, which lets the script go on. A failed
    // result counts as not confirmed.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, answer && *answer == "Ok");
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

}  // namespace quillory::shell::gtk
