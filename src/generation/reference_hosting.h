#pragma once
// Publishing local reference images at public addresses: the user's R2 bucket (with a share
// table so the objects can be deleted again), the Tmpfiles and Litterbox hosts, the readiness
// probe of freshly published addresses.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generation/r2.h"
#include "net/public_image_urls.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::generation {

inline constexpr size_t kMaxPublishedSources = 13;

// The last five base-36 digits of the time in ms ("0" at or before the epoch).
std::string short_time_token(int64_t unix_ms);
// token + a..z (then r27, r28 ...) + "." + extension (trimmed, dots stripped, lower case, "png").
std::string temporary_upload_file_name(std::string_view token, size_t index, std::string_view extension);
std::string litterbox_retention_time(const std::optional<std::string>& time);

// The process-wide table of R2 shares.
class R2ShareTable {
 public:
  struct Record {
    R2LocalConfig config;
    std::vector<std::string> object_keys;
  };
  // The token of `unix_ms`, or of the next millisecond whose share id is neither recorded nor
  // reserved; reserved until `insert` or `release`.
  Result<std::string> reserve_token(int64_t unix_ms);
  void release(const std::string& share_id);
  void insert(const std::string& share_id, Record record);
  std::optional<Record> take(const std::string& share_id);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Record> records_;
  std::set<std::string> reserved_;
};
R2ShareTable& r2_share_table();

struct R2Object {
  std::string key;
  std::string public_url;
};
R2Object r2_object_for(const R2LocalConfig& config, std::string_view token, size_t index, std::string_view extension);

Result<net::CloudflaredPublicImageUrls> create_r2_public_image_urls(const AppContext& app,
                                                                    const std::vector<std::string>& sources);
Status delete_r2_public_image_urls(const AppContext& app, const std::string& share_id);

Result<net::CloudflaredPublicImageUrls> create_tmpfiles_public_image_urls(const AppContext& app,
                                                                          const std::vector<std::string>& sources);
Result<net::CloudflaredPublicImageUrls> create_litterbox_public_image_urls(const AppContext& app,
                                                                           const std::vector<std::string>& sources,
                                                                           const std::optional<std::string>& time);
// The address from a Tmpfiles answer, rewritten to the direct-download form.
Result<std::string> tmpfiles_public_url(std::string_view answer, std::string_view host);
Result<std::string> litterbox_public_url(std::string_view answer);

bool is_ready_image_response(const net::HttpResponseHead& head);
// The probe's monotonic time and pauses; tests run the passes on a clock of their own.
struct ProbeClock {
  std::function<int64_t()> now_ms;
  std::function<void(int64_t)> sleep_ms;
};
ProbeClock steady_probe_clock();
Result<Json> check_reference_urls_ready(const AppContext& app, const std::vector<std::string>& urls,
                                        std::optional<uint64_t> max_wait_ms,
                                        const ProbeClock& clock = steady_probe_clock());

}  // namespace quillory::generation
