/*
 * Checks the verification of minisign signatures and the hex form of SHA-256. The fixture makes a
 * key pair, writes a package of 100003 bytes, signs it and keeps the texts. The refusal tests then
 * change one input at a time and compare the error message, which tells which check refused it.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "release_fixture.h"
#include "support/text.h"

namespace quillory::updater {
namespace {

using testing::TempDir;

std::string b64(std::string_view bytes) {
  // The encoded length counts the closing NUL that sodium writes; the resize below drops it.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = testfix::make_keys(dir.path());
    file = dir / "package.bin";
    testing::write_text(file, std::string(100000, 'q') + "end");
    sig = testfix::sign(keys, file, "timestamp:1 file:package.bin");
    message = testing::read_text(file);
  }
  TempDir dir;
  testfix::Keys keys;
  std::filesystem::path file;
  std::string sig, message;
};

TEST_F(Minisign, VerifiesWhatTheRealToolSignedInEveryKeyAndSignatureForm) {
  std::string key_line = keys.pub_text.substr(keys.pub_text.find('\n') + 1);
  // Three key forms (the full text, its key line alone, the full text in base64 once more) meet
  // two signature forms, which makes six pairs.
  for (const std::string& key : {keys.pub_text, key_line, b64(keys.pub_text)})
    for (const std::string& s : {sig, b64(sig)})
      EXPECT_TRUE(verify_minisign(key, s, message)) << key << "\n" << s;
}

TEST_F(Minisign, RefusesATamperedPackage) {
  std::string tampered = message;
  // Flips one bit and keeps the length. Key id and trusted comment still match, so the refusal has
  // to come from the signature over the package.
  tampered[500] ^= 1;
  auto st = verify_minisign(keys.pub_text, sig, tampered);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the update signature does not match the package");
}

TEST_F(Minisign, RefusesAnotherKeyByItsId) {
  auto other = testfix::make_keys(dir.path(), "other");
  auto st = verify_minisign(other.pub_text, sig, message);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("the update signature was made with another key"), std::string::npos)
      << st.error().text();
}

TEST_F(Minisign, RefusesAnEditedTrustedComment) {
  std::string edited = sig;
  // The signature over the package still holds; a second one covers the trusted comment, and that
  // one fails here.
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
  auto st = verify_minisign(keys.pub_text, edited, message);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the update signature's trusted comment does not match");
}

TEST_F(Minisign, RefusesTheUnhashedLegacyFormAndMalformedTexts) {
  // The same signature relabelled "Ed" (signature over the raw bytes).
  auto lines = split(sig, '\n');
  auto parsed = parse_minisign_signature(sig);
  ASSERT_TRUE(parsed);
  // Tag, key id and signature make 2 + 8 + 64 = 74 bytes. Just the tag differs from what was
  // signed, so the refusal rests on it alone.
  std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(parsed->key_id.data()), 8) +
                    std::string(reinterpret_cast<const char*>(parsed->signature.data()), 64);
  std::string legacy = lines[0] + "\n" + b64(raw) + "\n" + lines[2] + "\n" + lines[3] + "\n";
  auto st = parse_minisign_signature(legacy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the update signature is not of the prehashed Ed25519 (ED) kind");
  for (std::string bad : {"", "   ", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
  EXPECT_EQ(parse_minisign_public_key("").error().text(), "no public key is configured for update signatures");
  EXPECT_FALSE(parse_minisign_public_key("RWQ="));
}

TEST(Sha256, UpperCaseHex) {
  // The well-known digest of "abc", in upper case like the hashes read_manifest_sha256 returns.
  EXPECT_EQ(sha256_upper_hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
}  // namespace quillory::updater
