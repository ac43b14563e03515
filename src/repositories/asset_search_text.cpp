/*
 * Keeps a lower-cased copy of four text columns of the assets in a file beside the database, and
 * finds the rows holding a keyword by scanning its bytes. The build reads the table in one
 * snapshot, writes a temporary file and renames it over the old one. A scan maps the file, checks
 * that it belongs to the same change log, searches parts of it on several threads and returns rows
 * in rowid order. The result names the log entry the file was built at, so later changes can be
 * told apart. Rows whose bytes may not compare as LIKE would are listed as undecided instead of
 * being searched.
 */
#include "repositories/asset_search_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "support/json.h"

namespace quillory {
namespace {

constexpr char kMagic[8] = {'Q', 'Y', 'S', 'T', 'E', 'X', 'T', '1'};
// This byte does not occur in UTF-8 and needles are checked to be UTF-8, so no match can run from
// one column or record into the next.
constexpr unsigned char kSeparator = 0xFF;
// LIKE refuses longer patterns; such keywords keep the SQL path and its answer.
constexpr size_t kMaxNeedleBytes = 1000;

// Stored as it lies in memory, at the start of the file. Section offsets count from the start of
// the file, while the entries of the offsets section count from `text_offset`. `token` has no
// terminator, so it must be read with `token_size`.
struct Header {
  char magic[8];
  uint64_t through;
  uint64_t through_row;
  uint64_t records;
  uint64_t text_offset;
  uint64_t text_bytes;
  uint64_t rows_offset;     // int64_t[records], rowid order
  uint64_t offsets_offset;  // uint64_t[records]: where each record begins in the text
  uint64_t undecided_offset;
  uint64_t undecided_count;
  uint64_t keys_offset;  // uint32_t[records]: each record's key (below)
  uint64_t key_list_offset;
  uint64_t key_list_bytes;  // JSON: [[library_id, folder_id, file_type, live, visible], ...]
  uint64_t total_size;
  uint32_t token_size;
  char token[64];
};

// Whether `s` is UTF-8 that SQLite's reader decodes character for character as written: no
// overlong forms, surrogates or values past U+10FFFF, and no U+FFFE / U+FFFF (read as U+FFFD).
// Then a byte match starts and ends on character boundaries, as a LIKE match does.
bool exact_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Tests the bound before the byte, so a sequence cut off at the end of the input is refused
    // without reading past it.
    auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    // Covers stray continuation bytes (0x80 to 0xBF) and 0xC0 and 0xC1, which could only begin
    // overlong forms.
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (!cont(1) || !cont(2)) return false;
      const unsigned c1 = s[i + 1], c2 = s[i + 2];
      // The second byte settles the edge cases: E0 A0 80 is U+0800, the first character that needs
      // three bytes, ED A0 begins the surrogates, and EF BF BE is U+FFFE.
      if (c == 0xE0 && c1 < 0xA0) return false;
      if (c == 0xED && c1 >= 0xA0) return false;
      if (c == 0xEF && c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF)) return false;
      i += 3;
    } else if (c < 0xF5) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      const unsigned c1 = s[i + 1];
      // F0 90 80 80 is U+10000, the first character that needs four bytes; F4 90 would begin
      // U+110000, past the last one.
      if (c == 0xF0 && c1 < 0x90) return false;
      if (c == 0xF4 && c1 >= 0x90) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Folds only A to Z, as LIKE does by default, and keeps the byte length. Needles and records both
// go through here; if they were folded differently, matches would be lost.
void append_folded(std::string& out, const char* s, size_t n) {
  const size_t at = out.size();
  out.append(s, n);
  for (size_t i = at; i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
}

// Owns the descriptor and the mapping, and releases whatever was obtained, so open_mapping can
// give up at any step. Scans hold it by shared_ptr, which keeps the pages valid after the cache
// has dropped it.
struct Mapping {
  int fd = -1;
  void* base = MAP_FAILED;
  size_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  const Header* header = nullptr;

  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
  }
  const char* text() const { return static_cast<const char*>(base) + header->text_offset; }
  const int64_t* rows() const {
    return reinterpret_cast<const int64_t*>(static_cast<const char*>(base) + header->rows_offset);
  }
  const uint64_t* offsets() const {
    return reinterpret_cast<const uint64_t*>(static_cast<const char*>(base) + header->offsets_offset);
  }
  const uint32_t* keys() const {
    return reinterpret_cast<const uint32_t*>(static_cast<const char*>(base) + header->keys_offset);
  }
  std::string_view key_list() const {
    return {static_cast<const char*>(base) + header->key_list_offset, header->key_list_bytes};
  }
  const int64_t* undecided() const {
    return reinterpret_cast<const int64_t*>(static_cast<const char*>(base) + header->undecided_offset);
  }
};

int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool header_fits(const Header& h, size_t size) {
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.total_size != size ||
      h.token_size > sizeof h.token)
    return false;
  // Subtracts instead of adding, so a huge offset or length cannot wrap round. With a size of 100,
  // offset 90 passes with 10 bytes and fails with 11.
  auto within = [&](uint64_t offset, uint64_t bytes) { return offset <= size && bytes <= size - offset; };
  // Bounds the counts before they are multiplied below, so the products cannot overflow. A record
  // takes at least 16 bytes, 8 for its row and 8 for its offset.
  if (h.records > size / 16 || h.undecided_count > size / 8) return false;
  // These sections are read in place through typed pointers, and the mapping itself begins on a
  // page boundary, so an aligned offset gives an aligned pointer.
  if (h.rows_offset % 8 || h.offsets_offset % 8 || h.undecided_offset % 8 || h.keys_offset % 8) return false;
  return within(h.text_offset, h.text_bytes) && within(h.rows_offset, h.records * 8) &&
         within(h.offsets_offset, h.records * 8) && within(h.undecided_offset, h.undecided_count * 8) &&
         within(h.keys_offset, h.records * 4) && within(h.key_list_offset, h.key_list_bytes);
}

std::shared_ptr<const Mapping> open_mapping(const std::string& file, const struct stat& st) {
  auto m = std::make_shared<Mapping>();
  m->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (m->fd < 0) return nullptr;
  m->size = static_cast<size_t>(st.st_size);
  // Must come before the header is read through the mapping, which would otherwise reach past the
  // end of a short file.
  if (m->size < sizeof(Header)) return nullptr;
  // Populated at once: one pass over the cached pages instead of a fault per few pages in the
  // first scan.
  m->base = ::mmap(nullptr, m->size, PROT_READ, MAP_SHARED | MAP_POPULATE, m->fd, 0);
  if (m->base == MAP_FAILED) return nullptr;
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  m->mtime_ns = mtime_ns_of(st);
  m->header = static_cast<const Header*>(m->base);
  if (!header_fits(*m->header, m->size)) return nullptr;
  const uint64_t* offsets = m->offsets();
  // Samples the offsets: 6,400 records give a step of 100. The step is held to at least 1, because
  // records / 64 is 0 below 64 records and the loop would not advance.
  for (uint64_t i = 0; i < m->header->records; i += std::max<uint64_t>(1, m->header->records / 64)) {
    if (offsets[i] >= m->header->text_bytes) return nullptr;
  }
  return m;
}

// The mutex is held while a file is opened and mapped, so two threads asking for the same file
// share one mapping.
struct Maps {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Mapping>> by_file;
};

Maps& maps() {
  static Maps m;
  return m;
}

// The current mapping of `file` (a file replaced since is mapped anew), or null.
std::shared_ptr<const Mapping> mapping_of(const std::filesystem::path& file) {
  const std::string name = file.string();
  struct stat st {};
  Maps& all = maps();
  std::lock_guard lock(all.mutex);
  if (::stat(name.c_str(), &st) != 0) {
    all.by_file.erase(name);
    return nullptr;
  }
  if (auto it = all.by_file.find(name); it != all.by_file.end()) {
    const Mapping& m = *it->second;
    // A rebuild renames a new file into place, which shows as another inode; size and modification
    // time also tell a changed file.
    if (m.dev == st.st_dev && m.ino == st.st_ino && m.size == static_cast<size_t>(st.st_size) &&
        m.mtime_ns == mtime_ns_of(st))
      return it->second;
    // Drops only the cache's reference; a scan still running on the old file keeps its own.
    all.by_file.erase(it);
  }
  auto m = open_mapping(name, st);
  if (m) all.by_file[name] = m;
  return m;
}

// The first place of `needle` (2 bytes or more) in [p, end), or null. Blocks of 16 places are
// tested at once on their first and last byte, and only places where both agree are compared
// whole: several times glibc's memmem on this kind of text.
#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* find_needle_avx2(const char* p, const char* end,
                                                             std::string_view needle) {
  const size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  // One past the last place where the needle fits: 10 bytes of text and a needle of 3 leave places
  // 0 to 7, so `stop` is p + 8.
  const char* const stop = end - n + 1;
  // With 32 places left, the second load, which starts n - 1 bytes further on, still ends at or
  // before `end`.
  while (stop - p >= 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 1));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      // The lowest set bit is the earliest place in the block, so the first hit returned is the
      // leftmost one.
      const int bit = __builtin_ctz(mask);
      // The first and last bytes already agree, so only the n - 2 between them are compared; for a
      // needle of 2 that is none, and the place counts as a match.
      if (std::memcmp(p + bit + 1, needle.data() + 1, n - 2) == 0) return p + bit;
      mask &= mask - 1;
    }
    p += 32;
  }
  if (p >= stop) return nullptr;
  // Fewer than 32 places remain, too few for a whole block, so the tail is searched the plain way.
  return static_cast<const char*>(::memmem(p, static_cast<size_t>(end - p), needle.data(), n));
}

// Settled once at start-up. The AVX2 function is compiled for that instruction set whatever the
// build's own target, so it may run only where the processor has it.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

const char* find_needle(const char* p, const char* end, std::string_view needle) {
  // The block searches compute `stop` from the needle's length and need at least one place where
  // it fits.
  if (static_cast<size_t>(end - p) < needle.size()) return nullptr;
#if defined(__x86_64__)
  if (kHasAvx2) return find_needle_avx2(p, end, needle);
#endif
#if defined(__SSE2__)
  const size_t n = needle.size();
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  const char* const stop = end - n + 1;  // places before it
  // The same search with blocks of 16, taken on x86-64 processors without AVX2 and on other SSE2
  // builds.
  while (stop - p >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const int bit = __builtin_ctz(mask);
      if (std::memcmp(p + bit + 1, needle.data() + 1, n - 2) == 0) return p + bit;
      mask &= mask - 1;
    }
    p += 16;
  }
  if (p >= stop) return nullptr;
  return static_cast<const char*>(::memmem(p, static_cast<size_t>(end - p), needle.data(), n));
#else
  return static_cast<const char*>(::memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size()));
#endif
}

// Records [first, last) of the mapping: the rows whose text holds `needle`.
void scan_records(const Mapping& m, std::string_view needle, const std::vector<uint8_t>* allowed,
                  uint64_t first, uint64_t last, std::vector<int64_t>& out) {
  // A part can be empty when one long record spans several part boundaries; `last - 1` below would
  // then name a record outside it.
  if (first >= last) return;
  const char* text = m.text();
  const uint64_t* offsets = m.offsets();
  const int64_t* rows = m.rows();
  const uint64_t records = m.header->records;
  // A record ends where the next begins; the last one has no successor and ends with the text.
  auto end_of = [&](uint64_t r) { return r + 1 < records ? offsets[r + 1] : m.header->text_bytes; };
  const char* p = text + offsets[first];
  const char* const end = text + end_of(last - 1);
  uint64_t r = first;
  while (p < end) {
    // find_needle compares n - 2 middle bytes and so needs 2 or more; a single byte goes to
    // memchr.
    const void* hit = needle.size() == 1 ? std::memchr(p, needle[0], static_cast<size_t>(end - p))
                                         : find_needle(p, end, needle);
    if (!hit) break;
    const auto at = static_cast<uint64_t>(static_cast<const char*>(hit) - text);
    // The record holding the hit: mostly the next few (a common keyword), else a search.
    int steps = 0;
    // Moves at most 8 records forward before the binary search below takes over. With offsets 0,
    // 40 and 90, a hit at 50 belongs to record 1, the last that begins at or before it.
    while (r + 1 < last && offsets[r + 1] <= at && steps < 8) {
      ++r;
      ++steps;
    }
    if (r + 1 < last && offsets[r + 1] <= at)
      r = static_cast<uint64_t>(std::upper_bound(offsets + r, offsets + last, at) - offsets) - 1;
    // `allowed` is indexed by the record's key number; a number past its end counts as not
    // allowed.
    if (!allowed) {
      out.push_back(rows[r]);
    } else if (const uint32_t k = m.keys()[r]; k < allowed->size() && (*allowed)[k] != 0) {
      out.push_back(rows[r]);
    }
    // Continues at the end of the record, so a row is reported once however often its text holds
    // the needle.
    p = text + end_of(r);
    ++r;
    if (r >= last) break;
  }
}

struct LogState {
  std::string token;
  int64_t last = 0;
  int64_t last_row = 0;
  int64_t first = 0;
};

// One statement reads all four values, so they come from one snapshot. An empty log gives 0 for
// the numbers.
LogState read_log(LibraryConnection& conn) {
  auto s = conn.cached(
      "SELECT (SELECT token FROM asset_change_origin LIMIT 1), COALESCE((SELECT MAX(seq) FROM "
      "asset_changes), 0), "
      "COALESCE((SELECT MIN(seq) FROM asset_changes), 0), "
      "COALESCE((SELECT row FROM asset_changes ORDER BY seq DESC LIMIT 1), 0)");
  s->executeStep();
  LogState out;
  out.token = s->getColumn(0).isNull() ? std::string() : s->getColumn(0).getString();
  out.last = s->getColumn(1).getInt64();
  out.first = s->getColumn(2).getInt64();
  out.last_row = s->getColumn(3).getInt64();
  return out;
}

// Reads the header without mapping the file, so asking whether a rebuild is due does not load the
// text. A short or ill-fitting file gives false.
bool read_header(const std::filesystem::path& file, Header& h) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
                  header_fits(h, static_cast<size_t>(st.st_size));
  ::close(fd);
  return ok;
}

// Collects appended bytes and writes them out from 4 MiB on. A failed write is remembered and
// later data is discarded, so callers can append freely and learn of it from finish().
class FileWriter {
 public:
  explicit FileWriter(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !failed_; }
  // Includes the bytes still in the buffer, so it is the file offset of the next append; the build
  // takes its section offsets from it.
  uint64_t written() const { return written_ + buffer_.size(); }
  void append(const void* data, size_t n) {
    buffer_.append(static_cast<const char*>(data), n);
    if (buffer_.size() >= (size_t{4} << 20)) flush();
  }
  // At 21 bytes an alignment of 8 adds 3 zeros, and at 24 none. `align` may be at most 8, the size
  // of `zeros`.
  void pad_to(size_t align) {
    static const char zeros[8] = {};
    append(zeros, (align - written() % align) % align);
  }
  void flush() {
    size_t done = 0;
    // write() may take only part of the data, so the rest is offered again from where it stopped.
    while (!failed_ && done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n <= 0) {
        failed_ = true;
        break;
      }
      done += static_cast<size_t>(n);
    }
    written_ += buffer_.size();
    buffer_.clear();
  }
  // Writes the completed header over the placeholder at offset 0 and syncs before returning, so
  // the caller's rename puts a fully stored file in place.
  bool finish(const Header& h) {
    flush();
    if (failed_ || ::pwrite(fd_, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || ::fsync(fd_) != 0)
      return false;
    const bool closed = ::close(fd_) == 0;
    // Keeps the destructor from closing the same descriptor number again.
    fd_ = -1;
    return closed;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool failed_ = false;
  uint64_t written_ = 0;
  std::string buffer_;
};

}  // namespace

// Swaps the extension, so assets.db is paired with assets.search in the same directory.
std::filesystem::path asset_search_text_path(const std::filesystem::path& db_file) {
  std::filesystem::path out = db_file;
  out.replace_extension(".search");
  return out;
}

// Gives the folded bytes to search for, or nullopt when a byte search might not agree with LIKE.
// Records are cut at their first zero byte, so a keyword holding one is refused. The signs % and _
// are kept as plain characters.
std::optional<std::string> asset_search_needle(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > kMaxNeedleBytes) return std::nullopt;
  if (std::memchr(keyword.data(), 0, keyword.size()) != nullptr) return std::nullopt;
  if (!exact_utf8(reinterpret_cast<const unsigned char*>(keyword.data()), keyword.size()))
    return std::nullopt;
  std::string out;
  append_folded(out, keyword.data(), keyword.size());
  return out;
}

std::optional<AssetSearchScan> scan_asset_search_text(const std::filesystem::path& db_file,
                                                      std::string_view needle, std::string_view token,
                                                      unsigned parts, const AssetSearchKeyChoice& choose) {
  if (needle.empty()) return std::nullopt;
  auto m = mapping_of(asset_search_text_path(db_file));
  if (!m) return std::nullopt;
  const Header& h = *m->header;
  // Another token means another change log, whose entry numbers cannot be compared with `through`.
  if (std::string_view(h.token, h.token_size) != token) return std::nullopt;
  AssetSearchScan out;
  out.token = std::string(token);
  out.through = static_cast<int64_t>(h.through);
  out.through_row = static_cast<int64_t>(h.through_row);
  // Returned whatever the needle and the chosen keys are, since nothing here has tested these
  // rows.
  out.undecided.assign(m->undecided(), m->undecided() + h.undecided_count);
  const uint64_t records = h.records;
  std::optional<std::vector<uint8_t>> allowed;
  // `choose` sees the list of distinct keys and marks those wanted. If it returns nullopt,
  // `keys_chosen` stays false and the matches come back unfiltered by key.
  if (choose) {
    allowed = choose(m->key_list());
    out.keys_chosen = allowed.has_value();
  }
  const std::vector<uint8_t>* keep = allowed ? &*allowed : nullptr;
  // Parts of about equal text, each starting on a record.
  parts =
      std::max(1U, std::min<unsigned>(parts, static_cast<unsigned>(std::max<uint64_t>(1, records / 4096))));
  // A part stands for at least 4,096 records: 10,000 records allow 2 parts, and fewer than 8,192
  // are scanned in one piece.
  std::vector<uint64_t> bounds{0};
  for (unsigned i = 1; i < parts; ++i) {
    // With 900 bytes and 3 parts, the second part starts at the first record that begins at byte
    // 300 or later. A record running from 200 to 700 puts the bounds for 300 and 600 on the same
    // record, which leaves an empty part.
    const uint64_t at = h.text_bytes * i / parts;
    const uint64_t r =
        static_cast<uint64_t>(std::lower_bound(m->offsets(), m->offsets() + records, at) - m->offsets());
    bounds.push_back(std::max(bounds.back(), r));
  }
  bounds.push_back(records);
  std::vector<std::vector<int64_t>> found(parts);
  {
    // Each thread fills its own vector and only reads the mapping, so no lock is needed. This
    // thread scans the first part itself.
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < parts; ++i)
      threads.emplace_back([&, i] { scan_records(*m, needle, keep, bounds[i], bounds[i + 1], found[i]); });
    scan_records(*m, needle, keep, bounds[0], bounds[1], found[0]);
    for (auto& t : threads) t.join();
  }
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  out.rows.reserve(total);
  // Records were written in rowid order and parts follow one another, so joining them in part
  // order keeps the rows sorted.
  for (const auto& f : found) out.rows.insert(out.rows.end(), f.begin(), f.end());
  return out;
}

// True when the file is missing, does not fit this log, or lies more than the limit behind it. The
// log must still hold the entry the file was built at; otherwise the changes since then cannot be
// listed.
Result<bool> asset_search_text_due(LibraryConnection& conn, int64_t max_behind) {
  Header h{};
  if (!read_header(asset_search_text_path(conn.path()), h)) return true;
  return sqlite_try([&]() -> bool {
    const LogState log = read_log(conn);
    if (std::string_view(h.token, h.token_size) != log.token) return true;
    const auto through = static_cast<int64_t>(h.through);
    // The file claims a later entry than the log has, so the log is not the one it was built from,
    // or has gone back.
    if (through > log.last) return true;
    // Built while the log was empty: the file can be brought forward only if the log is still
    // empty or still begins at entry 1.
    if (through == 0) {
      if (log.first > 1) return true;
    } else {
      // The entry must still be logged and name the same row; the number alone could belong to a
      // different change.
      auto s = conn.cached("SELECT row FROM asset_changes WHERE seq = ?1");
      s->bind(1, through);
      if (!s->executeStep() || s->getColumn(0).getInt64() != static_cast<int64_t>(h.through_row)) return true;
    }
    // Without a limit from the caller, half a percent of the records but at least 1,000: 1,000,000
    // records allow 5,000 entries, and 100,000 allow 1,000.
    const int64_t limit =
        max_behind > 0 ? max_behind : std::max<int64_t>(1000, static_cast<int64_t>(h.records) / 200);
    return log.last - through > limit;
  });
}

// Streams the text to disk while reading and gathers the row numbers, offsets and keys in memory,
// to be written behind it. The target is touched only by the final rename, so a failed or
// cancelled build leaves the earlier file in use.
Result<AssetSearchTextBuild> build_asset_search_text(LibraryConnection& conn,
                                                     const std::atomic<bool>* cancel) {
  const std::filesystem::path target = asset_search_text_path(conn.path());
  {
    // Temporaries left by a writer that did not finish (a crash, a stop).
    std::error_code ec;
    const std::string prefix = target.filename().string() + ".tmp-";
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
      if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), ec);
    }
  }
  // Placed in the target's own directory, because a rename replaces a file in one step only within
  // a file system. Process id and random number keep two writers' names apart.
  std::filesystem::path temp = target;
  temp += fmt::format(".tmp-{}-{:x}", ::getpid(), std::random_device{}());
  FileWriter out(temp);
  if (!out.ok()) return fail(Error::io(errno, fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno))));
  AssetSearchTextBuild built;
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  std::vector<int64_t> rows;
  std::vector<uint64_t> offsets;
  std::vector<int64_t> undecided;
  std::vector<uint32_t> keys;
  std::unordered_map<std::string, uint32_t> key_ids;
  std::string key_list = "[";
  auto read = sqlite_try([&]() -> Status {
    // Autocommit is off when the caller already has a transaction open; that one is used as it is
    // and neither committed nor rolled back here.
    const bool own = sqlite3_get_autocommit(conn.handle()) != 0;
    if (own) conn.exec("BEGIN");
    try {
      // Read in the same snapshot as the rows below, so `through` says exactly which changes the
      // text includes.
      const LogState log = read_log(conn);
      if (log.token.size() > sizeof h.token) throw std::runtime_error("change log origin too long");
      h.token_size = static_cast<uint32_t>(log.token.size());
      std::memcpy(h.token, log.token.data(), log.token.size());
      h.through = static_cast<uint64_t>(log.last);
      h.through_row = static_cast<uint64_t>(log.last_row);
      // Holds the header's place; its offsets and counts are not known yet and are filled in by
      // finish().
      out.append(&h, sizeof h);
      h.text_offset = out.written();
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(
              conn.handle(),
              "SELECT rowid, file_name, note, source_url, metadata_json, library_id, folder_id, file_type, "
              "deleted_at IS NULL, COALESCE(mobrel_visible, 1) = 1 FROM assets ORDER BY rowid",
              -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(conn.handle()));
      // Declared inside the try block, so that on an exception the statement is finalized before
      // the handler rolls back.
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(raw, sqlite3_finalize);
      sqlite3_stmt* st = raw;
      std::string record;
      uint64_t text = 0;
      for (;;) {
        const int step = sqlite3_step(st);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(conn.handle()));
        // Looked at only when the number of kept records is a multiple of 4,096. The exception
        // leads to the cleanup below, where the flag is read again to report a cancellation
        // instead of a failure.
        if (cancel && (rows.size() & 4095) == 0 && cancel->load()) throw std::runtime_error("stopped");
        record.clear();
        bool exact = true;
        for (int c = 1; c <= 4; ++c) {
          // The type is asked before the text, because SQLite leaves it undefined once a value has
          // been converted.
          const int type = sqlite3_column_type(st, c);
          if (type == SQLITE_TEXT) {
            const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            size_t n = static_cast<size_t>(sqlite3_column_bytes(st, c));
            // LIKE reads text up to its first zero byte, so the copy ends there too.
            if (const void* nul = std::memchr(v, 0, n))
              n = static_cast<size_t>(static_cast<const char*>(nul) - v);
            if (!exact_utf8(reinterpret_cast<const unsigned char*>(v), n)) exact = false;
            append_folded(record, v, n);
          } else if (type != SQLITE_NULL) {
            exact = false;  // LIKE reads numbers as their text and may pass blobs over
          }
          // Added after NULL columns as well, so a record is never empty and offsets strictly
          // rise. A file name A.png with three NULLs is stored as a.png and four separators, 9
          // bytes.
          record += static_cast<char>(kSeparator);
        }
        // The columns the rest of a filter reads, as one key: those filters are then decided on
        // the few distinct keys instead of every row.
        std::string key = "[";
        // Builds a JSON array such as ["lib",null,"png",1,1]. A value that cannot be written
        // exactly leaves the loop with the key incomplete, which does no harm because the row then
        // goes to the undecided list.
        for (int c = 5; c <= 7; ++c) {
          const int type = sqlite3_column_type(st, c);
          if (type == SQLITE_NULL) {
            key += "null,";
          } else if (type == SQLITE_TEXT) {
            const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            const auto n = static_cast<size_t>(sqlite3_column_bytes(st, c));
            if (std::memchr(v, 0, n) != nullptr ||
                !exact_utf8(reinterpret_cast<const unsigned char*>(v), n)) {
              exact = false;
              break;
            }
            key += Json(std::string(v, n)).dump();
            key += ',';
          } else {
            exact = false;
            break;
          }
        }
        key += fmt::format("{},{}]", sqlite3_column_int(st, 8), sqlite3_column_int(st, 9));
        const int64_t row = sqlite3_column_int64(st, 0);
        // Such a row adds no text, key or offset, so it does not count in `records`; only its
        // rowid is stored.
        if (!exact) {
          undecided.push_back(row);
          continue;
        }
        // Numbers are given in order of first appearance, the same order in which keys join the
        // list, so a key's number is its position in the JSON array.
        auto [at, added] = key_ids.try_emplace(key, static_cast<uint32_t>(key_ids.size()));
        if (added) {
          if (key_list.size() > 1) key_list += ',';
          key_list += key;
        }
        // The three vectors run in parallel and must grow together; `text` is the record's start
        // and moves on only after it has been stored.
        keys.push_back(at->second);
        rows.push_back(row);
        offsets.push_back(text);
        out.append(record.data(), record.size());
        text += record.size();
      }
      h.text_bytes = text;
      if (own) conn.exec("COMMIT");
    } catch (...) {
      if (own) {
        try {
          conn.exec("ROLLBACK");
        } catch (...) {
          // A read transaction has nothing to undo.
        }
      }
      throw;
    }
    return {};
  });
  if (!read) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    if (cancel && cancel->load()) return fail(Error::cancelled("the search text build was stopped"));
    return fail(std::move(read).error());
  }
  // The text can end at any byte, and the 8-byte values that follow are read in place, so they
  // need an aligned start.
  out.pad_to(8);
  h.rows_offset = out.written();
  out.append(rows.data(), rows.size() * sizeof(int64_t));
  h.offsets_offset = out.written();
  out.append(offsets.data(), offsets.size() * sizeof(uint64_t));
  h.undecided_offset = out.written();
  out.append(undecided.data(), undecided.size() * sizeof(int64_t));
  out.pad_to(8);
  h.keys_offset = out.written();
  out.append(keys.data(), keys.size() * sizeof(uint32_t));
  key_list += ']';
  h.key_list_offset = out.written();
  h.key_list_bytes = key_list.size();
  out.append(key_list.data(), key_list.size());
  h.records = rows.size();
  h.undecided_count = undecided.size();
  // Taken after the last append. header_fits compares it with the real file size, so a file cut
  // short is refused.
  h.total_size = out.written();
  std::error_code ec;
  // Write failures from any earlier append also come to light here.
  if (!out.finish(h)) {
    std::filesystem::remove(temp, ec);
    return fail(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
  }
  // Readers that mapped the old file keep its contents; the next mapping_of call finds the new
  // inode and maps the new file.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail(fmt::format("cannot write {}: {}", target.string(), ec.message()));
  }
  built.rows = static_cast<int64_t>(rows.size());
  built.undecided = static_cast<int64_t>(undecided.size());
  built.bytes = static_cast<int64_t>(h.total_size);
  return built;
}

// Maps the file ahead of the first search, with its pages already populated; false when it is
// missing or its header does not fit.
bool map_asset_search_text(const std::filesystem::path& db_file) {
  return mapping_of(asset_search_text_path(db_file)) != nullptr;
}

// Empties only the cache: a scan in progress holds its own reference, and the file is unmapped
// when the last one goes.
void forget_asset_search_text_maps() {
  Maps& all = maps();
  std::lock_guard lock(all.mutex);
  all.by_file.clear();
}

}  // namespace quillory
