#pragma once
// The web interface embedded in the executable: Brotli-compressed files keyed by path, and the
// lookup the application's own origin answers with.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillory::shell {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/main-1a2b3c4d.js", ...
  const unsigned char* data;  // Brotli stream
  size_t size;
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The unpacked bytes of the entry with exactly this path, or nothing.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
};

class EmbeddedAssetTable : public AssetProvider {
 public:
  explicit EmbeddedAssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}
  std::optional<std::string> get(std::string_view path) const override;
  size_t size() const { return entries_.size(); }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// Unpacks a Brotli stream; nothing when it is damaged.
std::optional<std::string> brotli_decompress(std::string_view compressed);

struct ResolvedAsset {
  std::string path;  // the entry that answered
  std::string bytes;
  std::string content_type;
};

// The path part of an address of the application's origin ("/", "/note", ...), without query
// or fragment and percent-decoded.
std::string asset_path_of_uri(std::string_view uri);

// Tries the path, the path + ".html", the path + "/index.html", then "/index.html". Nothing
// only when even "/index.html" is missing.
std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view path);

// The Content-Type for a file name, falling back on the first bytes of its contents.
std::string content_type_for(std::string_view path, std::string_view head);

}  // namespace quillory::shell
