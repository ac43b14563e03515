#pragma once
// Brings the keyword index up to date behind the writes: every opening of a library wakes one
// background thread, which indexes the rows queued in that library in short batches (and first
// builds the query aids again when a load has set them aside), and writes the library's search
// text anew when it is missing or has fallen behind (asset_search_text.h). Searches are exact
// without either (queued rows are always candidates); they keep them quick.
#include <filesystem>
#include <memory>

namespace quillory {

class AssetSearchKeeper {
 public:
  AssetSearchKeeper();
  ~AssetSearchKeeper();  // stops after the batch in hand
  AssetSearchKeeper(const AssetSearchKeeper&) = delete;
  AssetSearchKeeper& operator=(const AssetSearchKeeper&) = delete;

  // Asks for a catch-up of the library in `data_dir` (a no-op from the keeper's own thread).
  void request(const std::filesystem::path& data_dir);

  // Waits until no catch-up is asked for or running.
  void wait_idle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The running keeper that open_library_database wakes, if any (one per process at a time).
// Whether one was running to take the request (never from the keeper's own thread).
bool notify_asset_search_keeper(const std::filesystem::path& data_dir);

}  // namespace quillory
