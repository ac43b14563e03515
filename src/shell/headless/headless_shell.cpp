/*
 * Keeps a whole desktop in memory: window records, recorded events, posted tasks, queued dialog
 * answers and a log of what was asked for. Requests change these records under one mutex, and the
 * query methods hand back copies that later changes do not touch. Callbacks run with the mutex
 * released, because they may call the shell again and the mutex is not recursive. Dialog answers
 * travel through the task queue, so nothing is answered until the queue is run. Refusals set
 * beforehand make chosen window requests fail without changing the record.
 */
#include "shell/headless/headless_shell.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/shortcuts.h"

namespace quillory::shell {

namespace {
Status not_found(std::string_view label) { return fail(window_not_found_text(label)); }
}  // namespace

// The constructing thread becomes the main thread. Failures to create a window are dropped, so
// when the table repeats a label the first entry stands.
HeadlessShell::HeadlessShell(const std::vector<WindowConfig>& table)
    : main_thread_(std::this_thread::get_id()) {
  MonitorInfo m;
  m.name = "headless-0";
  // The work area equals the full monitor: no panel takes space from it.
  m.size = m.work_size = {1920, 1080};
  monitors_.push_back(m);
  for (const auto& c : table) (void)create_window(c);
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::string HeadlessShell::refused_text(std::string_view operation, std::string_view label) {
  return fmt::format("{} refused for {}", operation, label);
}

// The caller must already hold mutex_; locking here would deadlock. A refusal with an empty label
// matches every window: after refuse("set_size") it fails for "main" and for any other label,
// while other operations go through.
Status HeadlessShell::refused(std::string_view operation, std::string_view label) const {
  for (const auto& [op, l] : refusals_)
    if (op == operation && (l.empty() || l == label)) return fail(refused_text(operation, label));
  return {};
}

// A refusal is not used up by the request it fails; it stays until clear_refusals().
void HeadlessShell::refuse(std::string operation, std::string label) {
  std::lock_guard lock(mutex_);
  refusals_.emplace_back(std::move(operation), std::move(label));
}

void HeadlessShell::clear_refusals() {
  std::lock_guard lock(mutex_);
  refusals_.clear();
}

void HeadlessShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// A visible window keeps its place. Showing or positioning the window gives it one again.
void HeadlessShell::forget_place(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (Window* w = find(label); w && !w->visible) w->placed = false;
}

void HeadlessShell::set_composited(bool composited) {
  std::lock_guard lock(mutex_);
  composited_ = composited;
}

bool HeadlessShell::screen_composited() const {
  std::lock_guard lock(mutex_);
  return composited_;
}

Status HeadlessShell::set_window_backdrop(std::string_view label, std::optional<RgbaImage> image) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return not_found(label);
  // A new picture replaces the earlier one; no image removes it, and removing one that was never
  // set succeeds too.
  if (image) backdrops_[std::string(label)] = std::move(*image);
  else if (auto it = backdrops_.find(label); it != backdrops_.end()) backdrops_.erase(it);
  return {};
}

std::optional<RgbaImage> HeadlessShell::backdrop(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = backdrops_.find(label);
  if (it == backdrops_.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::set_scale_factor(std::string_view label, double scale) {
  std::lock_guard lock(mutex_);
  if (Window* w = find(label)) w->scale = scale;
}

// Call with mutex_ held, and use the pointer only while it is: closing the window on another
// thread would leave it dangling.
HeadlessShell::Window* HeadlessShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
const HeadlessShell::Window* HeadlessShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Records one copy per open window, in creation order; with no windows the event leaves no trace.
void HeadlessShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  for (const auto& label : order_) events_.push_back({label, std::string(event), payload});
}

// An event for an unknown label is dropped without an error.
void HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  if (find(label)) events_.push_back({std::string(label), std::string(event), payload});
}

void HeadlessShell::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Notified after the lock is released, so that the woken thread does not block on it at once.
  posted_.notify_all();
}

// Takes one task at a time and runs it unlocked, so a task can post more. Those run in the same
// call and count in the result: one task that posts two others gives 3. It returns only once the
// queue is empty.
size_t HeadlessShell::run_pending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

bool HeadlessShell::wait_and_run_pending(int timeout_ms) {
  {
    std::unique_lock lock(mutex_);
    // The predicate also covers a task posted before the wait began, and wake-ups with nothing
    // queued. The lock ends with this block because run_pending() takes it again.
    if (!posted_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return !tasks_.empty(); }))
      return false;
  }
  run_pending();
  return true;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  return order_;
}

Status HeadlessShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (find(config.label)) return fail(fmt::format("a window labelled {} already exists", config.label));
  Window w;
  w.config = config;
  w.visible = config.visible;
  w.focused = config.visible;
  // One positive side is enough to set a minimum: 400 by 0 limits the width, while set_size()
  // still holds the height at 1 or more.
  if (config.min_width > 0 || config.min_height > 0)
    w.min_size = LogicalSize{config.min_width, config.min_height};
  windows_.emplace(config.label, std::move(w));
  // order_ mirrors the keys of windows_ in creation order, which the sorted map cannot give; both
  // must change together.
  order_.push_back(config.label);
  return {};
}

// Opening of the window requests. It declares `lock` and `w` in the method itself, so the mutex is
// held to the method's end. `__func__` yields the name of the method using the macro, which is the
// name refuse() has to be given; renaming a method changes that name. An unknown label is reported
// before any refusal.
#define QY_WINDOW(label)                         \
  std::lock_guard lock(mutex_);                  \
  Window* w = find(label);                       \
  if (!w) return not_found(label);               \
  QY_CHECK(refused(__func__, label))

// Also brings a minimized window back and gives it a place, but leaves the focus as it is.
Status HeadlessShell::show_window(std::string_view label) {
  QY_WINDOW(label);
  w->visible = true;
  w->placed = true;
  w->minimized = false;
  return {};
}
// The position and `placed` are kept, so the window comes back where it was.
Status HeadlessShell::hide_window(std::string_view label) {
  QY_WINDOW(label);
  w->visible = false;
  w->focused = false;
  return {};
}
Status HeadlessShell::focus_window(std::string_view label) {
  QY_WINDOW(label);
  for (auto& [l, other] : windows_) other.focused = false;
  // A hidden window cannot take the focus; asking for it leaves no window focused.
  w->focused = w->visible;
  return {};
}
// Does not consult the refusals. The label must leave order_ as well, or emit() would go on
// recording events for a closed window.
Status HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return not_found(label);
  windows_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), std::string(label)), order_.end());
  return {};
}
Status HeadlessShell::minimize_window(std::string_view label) {
  QY_WINDOW(label);
  w->minimized = true;
  w->focused = false;
  return {};
}
Status HeadlessShell::toggle_maximize(std::string_view label) {
  QY_WINDOW(label);
  w->maximized = !w->maximized;
  return {};
}
Status HeadlessShell::set_size(std::string_view label, LogicalSize size) {
  QY_WINDOW(label);
  // Without a minimum each side is held at 1 or more. With a minimum of 400 by 300, a request for
  // 200 by 500 gives 400 by 500.
  double min_w = w->min_size ? w->min_size->width : 1, min_h = w->min_size ? w->min_size->height : 1;
  w->config.width = std::max({size.width, min_w, 1.0});
  w->config.height = std::max({size.height, min_h, 1.0});
  return {};
}
Status HeadlessShell::set_min_size(std::string_view label, std::optional<LogicalSize> size) {
  QY_WINDOW(label);
  w->min_size = size;
  // A window below the new minimum grows at once: 300 wide with a minimum of 400 becomes 400.
  // Lifting the minimum leaves the size alone.
  if (size) {
    w->config.width = std::max(w->config.width, size->width);
    w->config.height = std::max(w->config.height, size->height);
  }
  return {};
}
Status HeadlessShell::set_position(std::string_view label, LogicalPosition position) {
  QY_WINDOW(label);
  w->x = position.x;
  w->y = position.y;
  w->placed = true;
  return {};
}
// Written out instead of using the macro, because it answers to the refusal name "set_position":
// refusing that stops both ways of moving a window.
Status HeadlessShell::set_physical_position(std::string_view label, PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return not_found(label);
  QY_CHECK(refused("set_position", label));
  // Positions are stored in logical units, so a physical x of 300 at scale 1.5 is kept as 200.
  w->x = static_cast<double>(position.x) / w->scale;
  w->y = static_cast<double>(position.y) / w->scale;
  w->placed = true;
  return {};
}
Status HeadlessShell::set_resizable(std::string_view label, bool resizable) {
  QY_WINDOW(label);
  w->config.resizable = resizable;
  return {};
}
Status HeadlessShell::set_always_on_top(std::string_view label, bool on_top) {
  QY_WINDOW(label);
  w->config.always_on_top = on_top;
  return {};
}
Status HeadlessShell::set_skip_taskbar(std::string_view label, bool skip) {
  QY_WINDOW(label);
  w->config.skip_taskbar = skip;
  return {};
}
Status HeadlessShell::set_decorations(std::string_view label, bool decorations) {
  QY_WINDOW(label);
  w->config.decorations = decorations;
  return {};
}
Status HeadlessShell::set_shadow(std::string_view label, bool shadow) {
  QY_WINDOW(label);
  w->config.shadow = shadow;
  return {};
}
Status HeadlessShell::set_transparent(std::string_view label, bool transparent) {
  QY_WINDOW(label);
  w->config.transparent = transparent;
  return {};
}
Status HeadlessShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  QY_WINDOW(label);
  w->ignore_cursor_events = ignore;
  return {};
}
// Moves nothing; it only reports an unknown window or a refusal.
Status HeadlessShell::start_dragging(std::string_view label) {
  QY_WINDOW(label);
  return {};
}
#undef QY_WINDOW

namespace {
// Halves round away from zero: 333 at scale 1.5 is 499.5 and becomes 500.
int64_t physical(double logical, double scale) { return std::llround(logical * scale); }

// Length shared by two ranges: 0 to 1920 and 1800 to 2200 share 120. Ranges apart give 0, not a
// negative number; otherwise two negative sides would multiply into a positive area.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}
}  // namespace

Result<WindowState> HeadlessShell::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* w = find(label);
  if (!w) return fail(window_not_found_text(label));
  QY_CHECK(refused("window_state", label));
  WindowState s;
  s.label = w->config.label;
  s.title = w->config.title;
  s.scale_factor = w->scale;
  // Sizes and positions are reported in physical pixels: 800 by 600 at scale 1.25 gives 1000 by
  // 750. Windows here have no frame, so inner and outer values are the same.
  s.inner_size = {physical(w->config.width, w->scale), physical(w->config.height, w->scale)};
  s.outer_size = s.inner_size;
  s.inner_position = s.outer_position = {physical(w->x, w->scale), physical(w->y, w->scale)};
  s.visible = w->visible;
  s.focused = w->focused;
  s.resizable = w->config.resizable;
  s.decorated = w->config.decorations;
  s.always_on_top = w->config.always_on_top;
  s.maximized = w->maximized;
  s.placed = w->placed;
  s.minimized = w->minimized;
  return s;
}

Result<std::optional<MonitorInfo>> HeadlessShell::current_monitor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* w = find(label);
  if (!w) return fail(window_not_found_text(label));
  QY_CHECK(refused("current_monitor", label));
  // A window without a place is no error; it simply has no monitor.
  if (!w->placed) return std::optional<MonitorInfo>{};
  int64_t x0 = physical(w->x, w->scale), y0 = physical(w->y, w->scale);
  int64_t x1 = x0 + physical(w->config.width, w->scale), y1 = y0 + physical(w->config.height, w->scale);
  std::optional<MonitorInfo> best;
  int64_t best_area = 0;
  for (const auto& m : monitors_) {
    int64_t area = overlap(x0, x1, m.position.x, m.position.x + m.size.width) *
                   overlap(y0, y1, m.position.y, m.position.y + m.size.height);
    // Strictly greater, so a monitor without overlap is never chosen and the first one wins a tie.
    // With two 1920 wide monitors side by side, a 400 by 300 window at x 1800 covers 120 * 300 =
    // 36000 on the first and 280 * 300 = 84000 on the second, which wins.
    if (area > best_area) {
      best_area = area;
      best = m;
    }
  }
  return best;
}

Result<std::vector<MonitorInfo>> HeadlessShell::available_monitors() const {
  std::lock_guard lock(mutex_);
  // There is no window to name, so only a refusal made with an empty label applies.
  QY_CHECK(refused("available_monitors", ""));
  return monitors_;
}

Result<PhysicalPosition> HeadlessShell::cursor_position() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

// Only the menus are kept; the item callback is discarded, so no menu item can be triggered from
// here.
Status HeadlessShell::set_app_menu(const std::vector<Menu>& menus,
                                   std::function<void(const std::string&)>) {
  std::lock_guard lock(mutex_);
  menu_ = menus;
  return {};
}

Status HeadlessShell::create_tray(TraySpec tray) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
  return {};
}

// The callback never runs inside this call, only when the task queue is run.
void HeadlessShell::open_file_dialog(const FileDialogOptions& options, PathsCallback done) {
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    dialog_log_.push_back(options.title);
    // A queued entry may itself be empty, which cancels this one dialog; an empty queue does the
    // same.
    if (!dialog_paths_.empty()) {
      answer = dialog_paths_.front();
      dialog_paths_.pop_front();
    }
  }
  // Outside the block above, since post_to_main() locks the mutex itself.
  post_to_main([done, answer] { done(answer); });
}

void HeadlessShell::save_file_dialog(const FileDialogOptions& options, PathCallback done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    dialog_log_.push_back(options.title);
    if (!dialog_paths_.empty()) {
      // Draws on the same queue as the open dialog but uses only the first path; an empty list
      // counts as cancelled. The entry is used up either way.
      if (dialog_paths_.front() && !dialog_paths_.front()->empty())
        answer = dialog_paths_.front()->front();
      dialog_paths_.pop_front();
    }
  }
  post_to_main([done, answer] { done(answer); });
}

void HeadlessShell::message_dialog(const MessageDialogOptions& options, AnswerCallback done) {
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    dialog_log_.push_back(options.message);
    if (!dialog_answers_.empty()) {
      answer = dialog_answers_.front();
      dialog_answers_.pop_front();
    } else {
      // With nothing queued, the dialog gets its declining answer, or "Ok" when its buttons offer
      // no way to decline.
      answer = options.buttons == MessageButtons::YesNo ? "No"
               : options.buttons == MessageButtons::OkCancel ? "Cancel"
                                                              : "Ok";
    }
  }
  post_to_main([done, answer] { done(answer); });
}

Status HeadlessShell::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  clipboard_text_ = text;
  return {};
}
Status HeadlessShell::write_clipboard_image(std::string_view encoded) {
  std::lock_guard lock(mutex_);
  clipboard_image_ = encoded;
  return {};
}
// Shares one list with open_path(), so the order between URLs and paths is kept.
Status HeadlessShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}
Status HeadlessShell::open_path(std::string_view path) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(path);
  return {};
}
Status HeadlessShell::reveal_path(std::string_view path) {
  std::lock_guard lock(mutex_);
  revealed_.emplace_back(path);
  return {};
}

// Shortcuts are stored under the converted accelerator, so two spellings that convert to the same
// key are one shortcut. The second registration fails and the first callback stays.
Status HeadlessShell::register_shortcut(std::string_view accelerator, std::function<void()> pressed) {
  QY_TRY(key, accelerator_to_keybinder(accelerator));
  std::lock_guard lock(mutex_);
  if (shortcuts_.contains(key)) return fail(Error::already_exists(fmt::format("shortcut {} is already registered", accelerator)));
  shortcuts_.emplace(key, std::move(pressed));
  return {};
}
Status HeadlessShell::unregister_shortcut(std::string_view accelerator) {
  QY_TRY(key, accelerator_to_keybinder(accelerator));
  std::lock_guard lock(mutex_);
  // Removing a shortcut that is not registered succeeds.
  shortcuts_.erase(key);
  return {};
}
bool HeadlessShell::is_shortcut_registered(std::string_view accelerator) const {
  auto key = accelerator_to_keybinder(accelerator);
  std::lock_guard lock(mutex_);
  // An accelerator that cannot be converted counts as not registered.
  return key && shortcuts_.contains(*key);
}
bool HeadlessShell::press_shortcut(std::string_view accelerator) {
  auto key = accelerator_to_keybinder(accelerator);
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (!key) return false;
    auto it = shortcuts_.find(*key);
    if (it == shortcuts_.end()) return false;
    // Copied so that it can run after the lock is released: the callback may call the shell, or
    // even unregister this shortcut.
    fn = it->second;
  }
  fn();
  return true;
}

// Only notes the code, which run() checks between rounds; a later call replaces it.
void HeadlessShell::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}
void HeadlessShell::attach_bridge(CommandBridge* bridge) { bridge_ = bridge; }

// The instance lock is ignored; activate_second_instance() stands in for the second launch.
void HeadlessShell::watch_single_instance(SingleInstance*, std::function<void()> on_activate) {
  on_activate_ = std::move(on_activate);
}

bool HeadlessShell::activate_second_instance() {
  if (!on_activate_) return false;
  on_activate_();
  return true;
}

// Never waits for work: it ends when a round finds the queue empty, when an exit code is set, or
// after 10000 rounds. A round drains the whole queue, so tasks behind the one that calls exit()
// still run. If the code was set beforehand, no task runs.
int HeadlessShell::run() {
  for (int rounds = 0; rounds < 10000; ++rounds) {
    if (exit_code()) break;
    if (run_pending() == 0) break;
  }
  return exit_code().value_or(0);
}

// Nothing restarts; the count is what makes restart_requested() true.
void HeadlessShell::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* w = find(label);
  if (!w) return std::nullopt;
  return *w;
}
std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<HeadlessShell::Event> HeadlessShell::events_for(std::string_view label) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.label == label) out.push_back(e);
  return out;
}
void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}
std::optional<TraySpec> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::vector<Shell::Menu> HeadlessShell::app_menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
// Passing no value queues a cancelled dialog, which differs from queueing nothing when further
// answers follow.
void HeadlessShell::queue_dialog_paths(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  dialog_paths_.push_back(std::move(paths));
}
void HeadlessShell::queue_dialog_answer(std::string answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}
std::vector<std::string> HeadlessShell::dialog_log() const {
  std::lock_guard lock(mutex_);
  return dialog_log_;
}
std::string HeadlessShell::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_text_;
}
std::string HeadlessShell::clipboard_image() const {
  std::lock_guard lock(mutex_);
  return clipboard_image_;
}
std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::string> HeadlessShell::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
// Takes the mutex, so it must not be called by code that already holds it.
std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
int HeadlessShell::restart_count() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}
void HeadlessShell::set_cursor(PhysicalPosition p) {
  std::lock_guard lock(mutex_);
  cursor_ = p;
}

}  // namespace quillory::shell
