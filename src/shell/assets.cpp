/*
 * Answers requests for the embedded web interface with unpacked bytes and a content type. An
 * address is first reduced to a decoded path, which resolve_asset tries along with its fallbacks
 * against a provider. The embedded table scans its entries and unpacks the matching Brotli stream
 * anew on each call, so callers own the bytes they get. The type is then chosen from the name of
 * the entry that answered, or from its first bytes when the name does not settle it.
 */
#include "shell/assets.h"

#include <array>
#include <cstring>
#include <utility>

#include <brotli/decode.h>

#include "support/mime_types.h"
#include "support/text.h"

namespace quillory::shell {

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<uint8_t, 64 * 1024> buffer;
  // The decoder advances the input pair itself, so it lives outside the loop, while the output
  // pair is reset to the whole buffer on each turn.
  size_t available_in = compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is offered at once, so a request for more input means the stream was cut short; it
  // ends the loop and becomes nullopt below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // available_out is what the decoder left unused: with 65,000 of 65,536 left, 536 bytes are
    // appended.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream also count as damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  for (const auto& e : entries_) {
    // The first match decides. A damaged entry gives nothing, just as an absent one does, so
    // resolve_asset moves on to its next candidate.
    if (path == e.path)
      return brotli_decompress(
          std::string_view(reinterpret_cast<const char*>(e.data), e.size));
  }
  return std::nullopt;
}

std::string asset_path_of_uri(std::string_view uri) {
  size_t scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  if (scheme != std::string_view::npos) {
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Cutting comes before decoding, so an encoded "%3F" stays part of the path instead of starting
  // a query.
  size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string path = percent_decode(rest);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view path) {
  std::string p(path);
  // A path already ending in a slash gets no second one: "/" gives "/index.html", not
  // "//index.html".
  std::string dir_index = p.ends_with('/') ? p + "index.html" : p + "/index.html";
  for (const std::string& candidate : {p, p + ".html", dir_index, std::string("/index.html")}) {
    if (auto bytes = provider.get(candidate)) {
      // The type follows the candidate that answered, not the requested path, so an unknown
      // "/note" served by "/index.html" is typed by that name. It must be computed before the
      // bytes are moved away.
      std::string type = content_type_for(candidate, std::string_view(*bytes).substr(0, 512));
      return ResolvedAsset{candidate, std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace

std::string content_type_for(std::string_view path, std::string_view head) {
  // Looking for the dot in the last component alone keeps "/v1.2/readme" from having the ending
  // "2/readme". A trailing dot counts as no ending.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string_view t = web_mime_for_extension(to_lower_ascii(name.substr(dot + 1)));
    if (!t.empty()) return std::string(t);
  }
  // Contents decide for names without a known ending.
  if (starts(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(head, "\xff\xd8\xff")) return "image/jpeg";
  if (starts(head, "GIF87a") || starts(head, "GIF89a")) return "image/gif";
  // RIFF is a container for several formats, so the tag at offset 8 is needed too. The length test
  // also keeps substr from throwing on short contents.
  if (head.size() >= 12 && starts(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (starts(head, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (starts(head, "%PDF-")) return "application/pdf";
  std::string lower = to_lower_ascii(trim(head.substr(0, 64)));
  if (starts(lower, "<!doctype html") || starts(lower, "<html")) return "text/html; charset=utf-8";
  // An XML prolog alone does not prove SVG, so the tag is searched for in all of head, beyond the
  // 64 bytes examined for the other text forms.
  if (starts(lower, "<svg") || (starts(lower, "<?xml") && head.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace quillory::shell
