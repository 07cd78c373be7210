/*
 * Parses minisign keys and signatures from text and checks a file's bytes against them with
 * OpenSSL's Ed25519. Both parsers split the text into lines, decode the base64 strictly to a fixed
 * length and copy fields out by byte offset. Parsing proves nothing about the file: the key and
 * the signature it yields go to the verifying function, which checks the key ID, the file and then
 * the trusted comment. No state is kept between calls, and failures come back as an Error with a
 * message.
 */
#include "update/signature.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace tarvok {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The final space belongs to the prefix, so it is not part of the comment text that the global
// signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kLegacyAlgorithm = "Ed";
// Differs from the legacy mark only in the case of the second letter, so algorithm marks must be
// compared case-sensitively.
constexpr std::string_view kPrehashedAlgorithm = "ED";

// Both layouts are algorithm, key ID, payload, which puts the payload at offset 10. A key is 42
// bytes (56 base64 characters), a signature 74 bytes (100 characters).
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

// Independent of the locale and defined for negative char values, unlike std::isspace.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `text` split at LF, each line without its CR.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final LF adds no empty
  // line: "a\n" gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The `n` bytes whose canonical base64 form is exactly `text`, or nothing.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text, size_t n) {
  // Rounds up to whole groups of three bytes: 64 bytes give 66 / 3 * 4 = 88 characters.
  const size_t encodedLength = (n + 2) / 3 * 4;
  if (text.size() != encodedLength) return std::nullopt;
  // The decoder skips white space and other oddities in places; encoding
  // the result again and comparing leaves only the one canonical form.
  std::vector<unsigned char> bytes(encodedLength / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so 64 real bytes are reported as 66. The test
  // therefore asks for at least n, and the resize drops the extra ones.
  if (decoded < 0 || static_cast<size_t>(decoded) < n) return std::nullopt;
  bytes.resize(n);
  // One byte more than the text, because EVP_EncodeBlock also writes a terminating NUL; it is cut
  // off before the comparison.
  std::string again(encodedLength + 1, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), bytes.data(),
                  static_cast<int>(n));
  again.resize(encodedLength);
  if (again != text) return std::nullopt;
  return bytes;
}

// Does no bounds check: from + N must not exceed the size of `bytes`. Callers rely on decodeBase64
// returning exactly the length asked for.
template <size_t N>
void copyInto(std::array<unsigned char, N>& out, const std::vector<unsigned char>& bytes,
              size_t from) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

bool algorithmIs(const std::vector<unsigned char>& bytes, std::string_view name) {
  return bytes.size() >= 2 && bytes[0] == static_cast<unsigned char>(name[0]) &&
         bytes[1] == static_cast<unsigned char>(name[1]);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Whether `sig` is `key`'s Ed25519 signature of `message`.
bool ed25519Holds(const UpdateKey& key, const std::array<unsigned char, 64>& sig,
                  std::span<const unsigned char> message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key.publicKey.data(), key.publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL also wants the
  // whole message in one EVP_DigestVerify call, not in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; a mismatch and an internal error both end up as false.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

// Takes the bare key line or the comment line followed by it. White space around the text and
// around each line is ignored, but a blank line between the two makes three lines and is refused.
Result<UpdateKey> parseUpdateKey(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : linesOf(trimmed(text))) lines.push_back(trimmed(line));
  std::string_view keyLine;
  if (lines.size() == 1) {
    keyLine = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    keyLine = lines[1];
  } else {
    return Error{"esperada a linha da chave, ou o arquivo .pub inteiro"};
  }
  const auto bytes = decodeBase64(keyLine, kKeyBytes);
  if (!bytes) return Error{fmt::format("a linha da chave não é base64 de {} bytes", kKeyBytes)};
  if (!algorithmIs(*bytes, kKeyAlgorithm)) return Error{"algoritmo da chave não suportado"};
  UpdateKey key;
  copyInto(key.id, *bytes, 2);
  copyInto(key.publicKey, *bytes, 10);
  return key;
}

// Expects an untrusted comment, the signature, the trusted comment and the global signature, in
// that order. Lines are not trimmed as they are for a key, since the trusted comment is signed
// byte for byte and a lost trailing space would break its check.
Result<UpdateSignature> parseUpdateSignature(std::string_view text) {
  std::vector<std::string_view> lines = linesOf(text);
  // A final line ending, and blank lines after the four, are not content.
  while (!lines.empty() && trimmed(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) {
    return Error{fmt::format("esperadas 4 linhas, recebidas {}", lines.size())};
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Error{"a primeira linha não começa com \"untrusted comment:\""};
  }
  const auto sig = decodeBase64(lines[1], kSignatureBytes);
  if (!sig) {
    return Error{fmt::format("a linha da assinatura não é base64 de {} bytes", kSignatureBytes)};
  }
  UpdateSignature out;
  if (algorithmIs(*sig, kPrehashedAlgorithm)) {
    out.prehashed = true;
  } else if (algorithmIs(*sig, kLegacyAlgorithm)) {
    out.prehashed = false;
  } else {
    return Error{"algoritmo da assinatura não suportado"};
  }
  copyInto(out.keyId, *sig, 2);
  copyInto(out.signature, *sig, 10);
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Error{"a terceira linha não começa com \"trusted comment: \""};
  }
  out.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = decodeBase64(lines[3], 64);
  if (!global) return Error{"a assinatura global não é base64 de 64 bytes"};
  copyInto(out.globalSignature, *global, 0);
  return out;
}

Status verifyUpdateSignature(const UpdateKey& key, const UpdateSignature& signature,
                             std::span<const unsigned char> file) {
  // A matching ID proves nothing by itself; this test gives a clearer error when another key was
  // used, and the two signature checks below decide.
  if (signature.keyId != key.id) {
    return Error{fmt::format("assinada com a chave {}, esperada a chave {}",
                             signingKeyIdText(signature.keyId), signingKeyIdText(key.id))};
  }
  // Declared outside the branch because `message` may point into it until the signature has been
  // checked.
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  std::span<const unsigned char> message = file;
  if (signature.prehashed) {
    unsigned int length = 0;
    if (EVP_Digest(file.data(), file.size(), hash.data(), &length, EVP_blake2b512(), nullptr) !=
        1) {
      return Error{"falha ao calcular blake2b-512"};
    }
    // In the prehashed form the signed message is the 64-byte hash, not the file itself.
    message = std::span<const unsigned char>(hash.data(), length);
  }
  if (!ed25519Holds(key, signature.signature, message)) {
    return Error{
        fmt::format("a assinatura não confere com o arquivo (chave {})", signingKeyIdText(key.id))};
  }
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment cannot be moved to another signature. An 8-byte comment gives a 72-byte message.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  if (!ed25519Holds(key, signature.globalSignature, global)) {
    return Error{"o comentário confiável não confere com a assinatura global"};
  }
  return {};
}

// Reads the ID as a little-endian number, last byte first, and prints it without leading zeros:
// bytes 01 02 followed by zeros give "201".
std::string signingKeyIdText(const SigningKeyId& id) {
  uint64_t number = 0;
  for (size_t i = id.size(); i-- > 0;) number = number << 8 | id[i];
  return fmt::format("{:X}", number);
}

}  // namespace tarvok
