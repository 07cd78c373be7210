// Update keys and signature files as the parsers meet them, and the check of
// one fixed build against one fixed key: whatever the text, nothing but the
// genuine signature and trusted comment may pass.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/signature.h"

using namespace tarvok;

namespace {

// A key pair made with minisign -G; the seeds hold its signatures (both
// forms, trusted comment "fuzz seed") of kBuild.
constexpr std::string_view kKeyLine = "RWRW3srDGUnEK5g0FrDWo+1i11IIHwh0Ewaxk1Ci+7w7hkB9lyubLKct";
constexpr std::string_view kBuild = "tarvok fuzz build\n";
constexpr std::string_view kTrustedComment = "fuzz seed";

std::span<const unsigned char> bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const UpdateKey key = *parseUpdateKey(kKeyLine);

  // As a key: one that reads back is 42 bytes of "Ed" key, whatever the
  // text's comment line and white space.
  if (const auto other = parseUpdateKey(text); other.ok()) {
    FUZZ_CHECK(text.find(kKeyLine) != std::string_view::npos || other->id != key.id ||
               other->publicKey != key.publicKey);
  }

  // As a signature file for the fixed build.
  const auto sig = parseUpdateSignature(text);
  if (!sig) return 0;
  FUZZ_CHECK(sig->trustedComment.find('\n') == std::string::npos);
  if (verifyUpdateSignature(key, *sig, bytesOf(kBuild)).ok()) {
    FUZZ_CHECK(sig->trustedComment == kTrustedComment);
    FUZZ_CHECK(sig->keyId == key.id);
  }
  // A flipped byte of the build never passes.
  std::string flipped(kBuild);
  flipped[size % flipped.size()] ^= static_cast<char>(1 + (size % 255));
  FUZZ_CHECK(!verifyUpdateSignature(key, *sig, bytesOf(flipped)).ok());
  return 0;
}
