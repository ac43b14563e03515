/*
 * Writes a ZIP archive front to back to a descriptor, without seeking. Each add compresses its
 * data, writes a local header and the data, and records an entry; finish then writes the central
 * directory from those records. The two are tied by offset_, the count of bytes written through
 * this object, which gives each entry its position, so the output must start at the beginning of
 * the archive and nothing else may write in between. Call add for each part, then finish once.
 */
#include "chat/files/zip_writer.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "support/files.h"

namespace quillory::chat_files {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;                 // DEFLATE
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;      // Unix, 2.0
constexpr uint32_t kUnixRegular0644 = 0100644u << 16;  // st_mode in the high half
constexpr uint16_t kMethodDeflate = 8;
constexpr uint64_t kZip32Limit = std::numeric_limits<uint32_t>::max();

// ZIP fields are little-endian, so the bytes go out lowest first whatever the machine's order.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

ZipTime zip_time_from_unix_ns(int64_t unix_ns) {
  int64_t secs = unix_ns / 1'000'000'000;
  // Division rounds toward zero, so a time before the epoch needs one second less: -1 ns belongs
  // to second -1, not 0.
  if (unix_ns % 1'000'000'000 < 0) --secs;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  if (tm.tm_year < 80) return ZipTime{0, static_cast<uint16_t>((1 << 5) | 1)};  // 1980-01-01 00:00
  // The year has 7 bits counted from 1980, so later years stay at 2107 instead of spilling out of
  // the field.
  if (tm.tm_year > 80 + 127) tm.tm_year = 80 + 127;
  ZipTime z;
  // Five bits hold the seconds, hence the halving. 13:45:31 gives 13, 45 and 15, packed as 28079,
  // and reads back as 13:45:30.
  z.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  z.date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return z;
}

Result<std::string> deflate_raw(std::string_view data, int level) {
  z_stream zs{};
  // Negative window bits ask zlib for a bare stream without its header and checksum, as ZIP
  // requires.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(fmt::format("deflate could not start: {}", zs.msg ? zs.msg : "zlib error"));
  std::string out;
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream, so
  // any result but Z_STREAM_END counts as a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts the input in 32 bits, so data must be below 4 GiB; add refuses larger data before
  // it calls.
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  // Runs before the result is tested, so the zlib state is freed on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail(fmt::format("deflate failed ({})", rc));
  out.resize(produced);
  return out;
}

ZipWriter::ZipWriter(int fd) : fd_(fd) {}

Status ZipWriter::write(std::string_view bytes) {
  if (fd_ < 0) return fail(Error::io(EBADF));
  QY_CHECK(write_all(fd_, bytes));
  // Moves only after the whole write succeeded, since the recorded offsets are taken from it.
  offset_ += bytes.size();
  return {};
}

// The refusals and the compression come before the first write, so a failure there leaves the
// output and the records as they were.
std::expected<void, ZipWriter::EntryError> ZipWriter::add(std::string_view name, std::string_view data, ZipTime when) {
  auto refuse = [](std::string text) {
    return std::unexpected(EntryError{EntryFailure::StartFailed, Error::failed(std::move(text))});
  };
  if (names_.count(std::string(name))) return refuse(fmt::format("duplicate file name: {}", name));
  if (name.size() > 0xffff) return refuse("file name too long");
  // The largest 32-bit value marks a ZIP64 field, so it is refused as well.
  if (data.size() >= kZip32Limit || offset_ >= kZip32Limit || entries_.size() >= 0xffff)
    return refuse("large file option has not been set");
  if (fd_ < 0) return std::unexpected(EntryError{EntryFailure::StartFailed, Error::io(EBADF)});
  auto compressed = deflate_raw(data, 6);
  if (!compressed) return std::unexpected(EntryError{EntryFailure::StartFailed, std::move(compressed).error()});
  if (compressed->size() >= kZip32Limit) return refuse("large file option has not been set");

  Entry e;
  e.name = std::string(name);
  // The checksum is taken over the data before compression, as readers verify it after unpacking.
  e.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  e.compressed = static_cast<uint32_t>(compressed->size());
  e.size = static_cast<uint32_t>(data.size());
  // Must be taken before the header is written, as it points to the start of that header.
  e.offset = static_cast<uint32_t>(offset_);
  e.when = when;

  std::string header;
  header.reserve(30 + name.size());
  put32(header, kLocalHeaderSignature);
  put16(header, kVersionNeeded);
  put16(header, 0);  // flags
  put16(header, kMethodDeflate);
  put16(header, when.time);
  put16(header, when.date);
  put32(header, e.crc);
  put32(header, e.compressed);
  put32(header, e.size);
  put16(header, static_cast<uint16_t>(name.size()));
  put16(header, 0);  // extra field
  header.append(name);
  if (auto st = write(header); !st)
    return std::unexpected(EntryError{EntryFailure::StartFailed, std::move(st).error()});
  if (auto st = write(*compressed); !st)
    return std::unexpected(EntryError{EntryFailure::WriteFailed, std::move(st).error()});
  // Recorded only once header and data are both out, so the directory never lists an entry whose
  // write failed.
  names_.insert(e.name);
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::finish() {
  if (fd_ < 0) return fail(Error::io(EBADF));
  // Taken before the directory goes out, because writing it moves offset_.
  const uint64_t directory_offset = offset_;
  std::string dir;
  for (const Entry& e : entries_) {
    put32(dir, kCentralHeaderSignature);
    put16(dir, kVersionMadeBy);
    put16(dir, kVersionNeeded);
    put16(dir, 0);
    put16(dir, kMethodDeflate);
    put16(dir, e.when.time);
    put16(dir, e.when.date);
    put32(dir, e.crc);
    put32(dir, e.compressed);
    put32(dir, e.size);
    put16(dir, static_cast<uint16_t>(e.name.size()));
    put16(dir, 0);  // extra
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, kUnixRegular0644);
    put32(dir, e.offset);
    dir.append(e.name);
  }
  if (directory_offset + dir.size() >= kZip32Limit) return fail("large file option has not been set");
  put32(dir, kEndOfCentralDirectorySignature);
  put16(dir, 0);
  put16(dir, 0);
  put16(dir, static_cast<uint16_t>(entries_.size()));
  put16(dir, static_cast<uint16_t>(entries_.size()));
  put32(dir, static_cast<uint32_t>(dir.size() - 0));  // patched below
  put32(dir, static_cast<uint32_t>(directory_offset));
  put16(dir, 0);
  // The directory's size excludes the 22-byte end record.
  const uint32_t directory_size = static_cast<uint32_t>(dir.size() - 22);
  // The size field starts 12 bytes into the 22-byte end record, so 10 bytes before its end. One
  // entry with a 10-byte name makes 56 bytes of directory: dir holds 78 and 78 - 22 is stored.
  for (int i = 0; i < 4; ++i) dir[dir.size() - 10 + i] = static_cast<char>((directory_size >> (8 * i)) & 0xff);
  QY_CHECK(write(dir));
  // From here on add and finish fail with EBADF. The descriptor itself stays open for its owner.
  fd_ = -1;
  return {};
}

}  // namespace quillory::chat_files
