#pragma once
// Desktop note windows note_1 .. note_8 (and the legacy "note"): note_1, note_2 and "note" are
// reusable and survive a hide; note_3 .. note_8 are built on first show and closed after a hide.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "support/result.h"

namespace quillory {
class TaskRuntime;
}

namespace quillory::windows {

inline constexpr uint32_t kMaxNotes = 8;

// nullopt for the legacy "note"; the index of "note_<digits>" (an optional "+" first) else
// "invalid note window label: {}".
Result<std::optional<uint32_t>> parse_note_label(std::string_view label);
// parse_note_label, and the index within 1..8.
Result<std::optional<uint32_t>> check_note_label(std::string_view label);

struct NoteShowRequest {
  std::string label = "note_1";
  std::optional<double> width, height, x, y;
  std::optional<bool> topmost;
  // The place of this request among the requests to its label (set by show_note_window); a
  // later show or hide of the label makes the rest of this showing stand down.
  uint64_t sequence = 0;
};

Status prewarm_note_window(shell::Shell& shell, std::string_view label);
// Checks the label, then shows the note on a blocking-pool thread; the reply does not wait.
// Requests to one label apply in the order they came: a hide sent after a show wins even when
// it arrives before the showing has run.
Status show_note_window(shell::Shell& shell, TaskRuntime& runtime, NoteShowRequest request);
// Hides the note; a transient note is closed 160 ms later unless it was shown again meanwhile.
Status hide_note_window(shell::Shell& shell, TaskRuntime& runtime, std::string_view label);

// The showing itself, step by step through the main thread (for tests: run synchronously).
void run_note_show(shell::Shell& shell, const NoteShowRequest& request);

}  // namespace quillory::windows
