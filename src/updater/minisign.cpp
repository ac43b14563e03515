/*
 * Parses minisign public keys and signatures and checks a package against them with libsodium.
 * Text is first reduced to the lines of a minisign file, then to fixed-size binary fields, and
 * only then verified. Verification compares key ids, checks the signature over the package's hash,
 * and last checks the second signature, which covers the trusted comment. The SHA-256 helper is
 * separate and uses OpenSSL.
 */
#include "updater/minisign.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "support/base64.h"
#include "support/text.h"

namespace quillory::updater {

namespace {

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure. The result is kept for the life of the process, and a failed start is not tried
  // again.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Key and signature lines may be wrapped: white space anywhere is skipped, the rest is strict.
Result<std::string> base64_decode(std::string_view text) {
  std::string t;
  for (char c : trim(text))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') t += c;
  auto bytes = decode_base64_strict(t);
  if (!bytes) return fail("not base64");
  return bytes;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : split(text, '\n')) {
    std::string_view l = line;
    // Files with CRLF line ends give the same lines as those with LF. Blank lines at the end are
    // dropped below so that the callers can insist on exact line counts; a blank line in the
    // middle still counts.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

std::string hex_id(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Runs from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

Result<MinisignPublicKey> key_from_line(std::string_view line) {
  auto raw = base64_decode(line);
  // The 42 bytes are the 2-byte algorithm mark, the 8-byte key id and the 32-byte key, hence the
  // offsets 2 and 10 below. The size must be checked before those copies.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail("the update public key is not a minisign Ed25519 public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> signature_from_lines(const std::vector<std::string>& lines) {
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:"))
    return fail("the update signature is not a minisign signature file");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail("the update signature has no trusted comment");
  auto sig = base64_decode(lines[1]);
  // 74 bytes: the 2-byte mark, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 74) return fail("the update signature line is malformed");
  // The case matters: "ED" marks a signature over the hash of the file, the one kind
  // verify_minisign computes, while "Ed" marks one over the file itself.
  if (sig->compare(0, 2, "ED") != 0)
    return fail("the update signature is not of the prehashed Ed25519 (ED) kind");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return fail("the update signature's trusted comment signature is malformed");
  MinisignSignature out;
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept without its prefix, because the global signature covers only the text after it.
  out.trusted_comment = lines[2].substr(kTrusted.size());
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return fail("no public key is configured for update signatures");
  // Three forms are accepted: the two-line key file, the bare key line, and the whole file encoded
  // once more as base64.
  if (t.find('\n') != std::string_view::npos) {
    auto lines = lines_of(t);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
      return fail("the update public key is not a minisign public key file");
    return key_from_line(lines[1]);
  }
  if (auto key = key_from_line(t)) return key;
  auto file = base64_decode(t);
  if (!file || file->find('\n') == std::string::npos)
    return fail("the update public key is not a minisign Ed25519 public key");
  // The decoded text goes through the same steps again. This ends, since each decoding gives fewer
  // bytes than the text it came from.
  return parse_minisign_public_key(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return fail("the update signature is empty");
  if (t.find('\n') != std::string_view::npos) return signature_from_lines(lines_of(t));
  auto file = base64_decode(t);
  // A lone signature line is refused here: it lacks the comments and the global signature, and all
  // four lines are needed.
  if (!file || file->find('\n') == std::string::npos)
    return fail("the update signature is not a minisign signature file");
  return signature_from_lines(lines_of(*file));
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view message) {
  if (!sodium_ready()) return fail("signature verification is unavailable: libsodium did not start");
  // Comparing the ids first gives a message that names both keys; the match by itself proves
  // nothing, and the checks below decide.
  if (sig.key_id != key.key_id)
    return fail(fmt::format("the update signature was made with another key (key id {}, expected {})",
                            hex_id(sig.key_id), hex_id(key.key_id)));
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_state state;
  // A null key and the largest output size give the unkeyed 64-byte BLAKE2b hash that minisign
  // signs for the "ED" kind. Another length would make every signature fail.
  crypto_generichash_init(&state, nullptr, 0, sizeof digest);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_generichash_final(&state, digest, sizeof digest);
  if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) != 0)
    return fail("the update signature does not match the package");
  // The signed text is the 64 raw signature bytes followed by the comment, which ties the comment
  // to this one signature. A comment moved over from another signature fails here.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("the update signature's trusted comment does not match");
  return {};
}

Status verify_minisign(std::string_view public_key_text, std::string_view signature_text,
                       std::string_view message) {
  // The key is parsed first, so when both texts are malformed the error is about the key.
  QY_TRY(key, parse_minisign_public_key(public_key_text));
  QY_TRY(sig, parse_minisign_signature(signature_text));
  return verify_minisign(key, sig, message);
}

std::string sha256_upper_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  // Two digits a byte, with a leading zero where needed (0x0A gives "0A"), so a 32-byte digest
  // gives 64 characters.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02X}", md[i]);
  return out;
}

}  // namespace quillory::updater
