#include "shell/drag_tracker.h"

namespace quillory::shell {

void DragTracker::forget() {
  id_ = nullptr;
  kind_ = Kind::None;
  paths_.clear();
  dropped_ = false;
  left_ = false;
}

DragTracker::Motion DragTracker::motion(DragId id, bool offers_uri_list) {
  if (id != id_) {
    forget();
    id_ = id;
    kind_ = offers_uri_list ? Kind::None : Kind::Other;
  }
  left_ = false;
  switch (kind_) {
    case Kind::None:
      kind_ = Kind::Pending;
      return Motion::Ask;
    case Kind::Pending:
      return Motion::Wait;
    case Kind::Files:
      return Motion::Files;
    case Kind::Other:
      break;
  }
  return Motion::Page;
}

DragTracker::Answer DragTracker::answer(DragId id, std::optional<std::vector<std::string>> paths) {
  if (id == nullptr || id != id_ || kind_ != Kind::Pending) return Answer::NotAsked;
  if (left_) {
    forget();
    return Answer::Dropped;
  }
  if (!paths) {
    kind_ = Kind::Other;
    return Answer::Page;
  }
  kind_ = Kind::Files;
  paths_ = std::move(*paths);
  return Answer::Files;
}

DragTracker::Leave DragTracker::leave(DragId id) {
  if (id == nullptr || id != id_) return Leave::Page;
  switch (kind_) {
    case Kind::Pending:
      // The answer still on its way is dropped when it comes.
      left_ = true;
      return Leave::Shell;
    case Kind::Files:
      return Leave::Files;
    case Kind::None:
    case Kind::Other:
      break;
  }
  // The page's drag ends here (or drops next, which the page takes as well): a drag that follows
  // is looked at afresh, even with the same identity.
  forget();
  return Leave::Page;
}

bool DragTracker::drop(DragId id) {
  if (id == nullptr || id != id_ || kind_ != Kind::Files) return false;
  dropped_ = true;
  return true;
}

std::optional<bool> DragTracker::settle_leave(DragId id) {
  if (id == nullptr || id != id_ || kind_ != Kind::Files) return std::nullopt;
  bool real = !dropped_;
  forget();
  return real;
}

}  // namespace quillory::shell
