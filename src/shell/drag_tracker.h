#pragma once
// How a window that takes file drops itself shares drags with its page. A drag that offers a
// uri-list is looked at first: local files go to the shell, anything else to the page. The shell
// knows a drag by an identity (the address of the toolkit's drag object), which a later drag can
// get again once the earlier one is gone: every drag is forgotten when it leaves.
#include <optional>
#include <string>
#include <vector>

namespace quillory::shell {

class DragTracker {
 public:
  using DragId = const void*;

  enum class Motion {
    Page,   // the page's drag: leave the motion to the page
    Ask,    // ask for the dragged uri-list (the answer comes to `answer`), take the motion
    Wait,   // the answer is still on its way: take the motion
    Files,  // local files: take the motion and report it
  };
  // A motion of drag `id`; `offers_uri_list` when the drag offers "text/uri-list".
  Motion motion(DragId id, bool offers_uri_list);

  enum class Answer {
    NotAsked,  // not an answer to the shell's question: the page's
    Dropped,   // the shell's, but the drag left meanwhile: nothing to report
    Files,     // local files: the drag enters as a file drag
    Page,      // anything else: the page takes the drag from now on
  };
  // The answer to `Ask`: the local paths of the uri-list, or nothing when it holds other addresses.
  Answer answer(DragId id, std::optional<std::vector<std::string>> paths);

  enum class Leave {
    Page,   // the page's (or an unknown) drag: leave it to the page
    Shell,  // a drag the page never saw: swallow it
    Files,  // a file drag: swallow it, then `settle_leave` once a drop that follows had its turn
  };
  Leave leave(DragId id);

  // A drop of `id`: true when the shell takes it (a file drag).
  bool drop(DragId id);

  // After a file drag's leave: true when it was a real leave (no drop followed), false when a
  // drop did; nothing when `id` is no longer the drag followed. The drag is forgotten.
  std::optional<bool> settle_leave(DragId id);

  // The drag followed, or null.
  DragId current() const { return id_; }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  enum class Kind { None, Pending, Files, Other };
  void forget();

  DragId id_ = nullptr;
  Kind kind_ = Kind::None;
  std::vector<std::string> paths_;
  bool dropped_ = false;
  bool left_ = false;
};

}  // namespace quillory::shell
