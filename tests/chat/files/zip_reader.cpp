/*
 * Parses a whole ZIP archive held in memory, strictly enough that a malformed package makes the
 * calling test fail. read_zip starts from the end record, walks the central directory entry by
 * entry and follows each offset to the local header, whose sizes, CRC and name must agree.
 * Deflated data goes through inflate_raw, other data is copied, and the CRC is then computed over
 * the result. The header integers are read by get, which throws on a read past the end, so a bad
 * offset ends in an exception.
 */
#include "chat/files/zip_reader.h"

#include <zlib.h>

#include <stdexcept>

namespace quillory::testing {
namespace {

// Little-endian, put together byte by byte, so host byte order and alignment don't matter: the
// bytes 50 4b read as 0x4b50. n may be at most 4, since the result has 32 bits.
uint32_t get(const std::string& b, size_t at, int n) {
  if (at + n > b.size()) throw std::runtime_error("zip: read past the end");
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

std::string inflate_raw(const std::string& in, size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  // Negative window bits select raw deflate without a zlib header or checksum, the form in which
  // ZIP keeps method 8.
  if (inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("zip: inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  inflateEnd(&zs);
  // The stream must end exactly at the announced size: longer data stops short of Z_STREAM_END,
  // shorter data leaves total_out below size.
  if (rc != Z_STREAM_END || produced != size) throw std::runtime_error("zip: inflate failed");
  return out;
}

}  // namespace

std::vector<ZipEntry> read_zip(const std::string& b) {
  if (b.size() < 22) throw std::runtime_error("zip: too short");
  const size_t eocd = b.size() - 22;
  if (get(b, eocd, 4) != 0x06054b50) throw std::runtime_error("zip: no end record (or a comment)");
  const uint32_t count = get(b, eocd + 10, 2);
  const uint32_t dir_size = get(b, eocd + 12, 4);
  size_t at = get(b, eocd + 16, 4);
  // The directory has to end where the end record begins, so a gap or an overlap between them is
  // refused.
  if (at + dir_size != eocd) throw std::runtime_error("zip: directory size/offset mismatch");
  std::vector<ZipEntry> out;
  for (uint32_t i = 0; i < count; ++i) {
    if (get(b, at, 4) != 0x02014b50) throw std::runtime_error("zip: bad central header");
    ZipEntry e;
    e.version_made_by = static_cast<uint16_t>(get(b, at + 4, 2));
    e.method = static_cast<uint16_t>(get(b, at + 10, 2));
    e.dos_time = static_cast<uint16_t>(get(b, at + 12, 2));
    e.dos_date = static_cast<uint16_t>(get(b, at + 14, 2));
    const uint32_t crc = get(b, at + 16, 4);
    const uint32_t csize = get(b, at + 20, 4);
    const uint32_t usize = get(b, at + 24, 4);
    const uint32_t name_len = get(b, at + 28, 2);
    const uint32_t extra_len = get(b, at + 30, 2);
    const uint32_t comment_len = get(b, at + 32, 2);
    e.external_attributes = get(b, at + 38, 4);
    const uint32_t local = get(b, at + 42, 4);
    e.name = b.substr(at + 46, name_len);
    at += 46 + name_len + extra_len + comment_len;

    if (get(b, local, 4) != 0x04034b50) throw std::runtime_error("zip: bad local header");
    if (get(b, local + 14, 4) != crc || get(b, local + 18, 4) != csize || get(b, local + 22, 4) != usize)
      throw std::runtime_error("zip: local header disagrees with the directory");
    const uint32_t lname = get(b, local + 26, 2);
    const uint32_t lextra = get(b, local + 28, 2);
    if (b.substr(local + 30, lname) != e.name) throw std::runtime_error("zip: local name differs");
    const std::string compressed = b.substr(local + 30 + lname + lextra, csize);
    e.data = e.method == 8 ? inflate_raw(compressed, usize) : compressed;
    if (crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()) != crc)
      throw std::runtime_error("zip: CRC mismatch for " + e.name);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quillory::testing
