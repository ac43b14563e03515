/*
 * Runs the caller's writer inside an atomic file write and adds a prefix to failures that arise
 * around it, leaving the writer's own failures as worded.
 */
#include "chat/files/document_file.h"

#include "support/files.h"

namespace quillory::chat_files {

Status write_document_file(const std::filesystem::path& path, const DocumentFileTexts& texts,
                           const std::function<Status(int fd)>& write) {
  bool started = false;
  bool writer_failed = false;
  Status done = write_file_atomic(path, AtomicWrite{}, [&](int fd) -> Status {
    started = true;
    Status written = write(fd);
    // Remembered because `done` alone does not tell a failed writer from a failed flush or
    // replace.
    writer_failed = !written;
    return written;
  });
  if (done || writer_failed) return done;
  return fail(std::move(done).error().with_prefix(started ? texts.finish : texts.create));
}

}  // namespace quillory::chat_files
