#pragma once
// Signed builds: the public key operators configure and the signature file
// published beside each build, both in minisign's text format, and the check
// of a file against them (Ed25519, over the file itself or, in the prehashed
// form, over its BLAKE2b-512 hash). Pure: the caller hands in the texts and
// the file's bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvok {

using SigningKeyId = std::array<unsigned char, 8>;

struct UpdateKey {
  SigningKeyId id{};
  std::array<unsigned char, 32> publicKey{};
};

struct UpdateSignature {
  // "ED": signed over the file's BLAKE2b-512 hash; "Ed" (legacy): over the
  // file itself.
  bool prehashed = true;
  SigningKeyId keyId{};
  std::array<unsigned char, 64> signature{};
  // The text after "trusted comment: ", covered by the global signature.
  std::string trustedComment;
  // Over `signature` followed by `trustedComment`.
  std::array<unsigned char, 64> globalSignature{};
};

// A public key: its base64 line alone, or the whole key file (an
// "untrusted comment:" line, then that line). White space around the text
// and around each line is ignored. Errors are the reason alone.
Result<UpdateKey> parseUpdateKey(std::string_view text);

// A signature file: "untrusted comment:" line, signature line, "trusted
// comment:" line, global signature line; lines may end in CR LF. Errors are
// the reason alone.
Result<UpdateSignature> parseUpdateSignature(std::string_view text);

// Whether `file` is what `key` signed in `signature`: the key ids match, the
// file signature holds, and the global signature holds over the trusted
// comment. Errors are the reason alone.
Status verifyUpdateSignature(const UpdateKey& key, const UpdateSignature& signature,
                             std::span<const unsigned char> file);

// The key id as the key's own tools print it in a key file's comment: the
// bytes read as a little-endian number, in upper-case hex without leading
// zeros.
std::string signingKeyIdText(const SigningKeyId& id);

}  // namespace tarvok
