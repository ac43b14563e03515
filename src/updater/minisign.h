#pragma once
// minisign signatures, verified with libsodium: Ed25519 over the BLAKE2b-512 digest of the file
// (the prehashed "ED" form), made with the configured key (key id checked), and a trusted comment
// that the same key signed together with the signature.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::updater {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key as the setting holds it: the key line of a minisign .pub file, the whole file, or the
// whole file in base64.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The signature as a manifest carries it: the .sig file's text, or that text in base64.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Key id, digest signature and trusted-comment signature; every failure names the signature.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view message);
Status verify_minisign(std::string_view public_key_text, std::string_view signature_text,
                       std::string_view message);

// Upper-case hexadecimal SHA-256 of `bytes`.
std::string sha256_upper_hex(std::string_view bytes);

}  // namespace quillory::updater
