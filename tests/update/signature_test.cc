// The update signature check against keys and signatures made by the real
// minisign at test time; every verdict is also asked of minisign itself.

#include "update/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/minisign.h"

namespace tarvok {
namespace {

using testing::SigningKey;

// Checks the parsing of minisign key and signature texts, and the verdict on a file, against
// fixtures minisign makes once for the suite. Key text, signature text and file content go through
// verdict(), which folds parsing and verification into one string to compare. replaceLine() and
// lineOf() derive damaged variants from the genuine signatures, so a case differs from a valid one
// in a known place. The verdict table also goes to minisign as files on disk, while the last two
// tests examine accepted and refused text forms through the parsers alone.
std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Parses both texts and checks `file`; "ok" or the first error.
std::string verdict(const std::string& keyText, const std::string& sigText,
                    const std::string& file) {
  // The key is parsed first, so a bad key hides whatever is wrong with the signature text. The
  // "key: " and "signature: " prefixes mark parse errors; a verification error comes back bare,
  // which lets a table entry also state the stage that must refuse.
  const auto key = parseUpdateKey(keyText);
  if (!key) return "key: " + key.error().message;
  const auto sig = parseUpdateSignature(sigText);
  if (!sig) return "signature: " + sig.error().message;
  const Status st = verifyUpdateSignature(*key, *sig, bytesOf(file));
  return st ? "ok" : st.error().message;
}

std::string replaceLine(const std::string& text, size_t index, const std::string& line) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; start < text.size(); ++i) {
    const size_t end = text.find('\n', start);
    out += (i == index ? line : text.substr(start, end - start)) + "\n";
    // A last line without a newline has just been copied whole, since substr clamps the huge
    // count; going on would wrap npos + 1 to 0 and start over.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Returns a line, counted from 0, without its newline. The index must name an existing line: once
// find returns npos, adding 1 wraps to 0 and the search begins again at the first line.
std::string lineOf(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

class Signature : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the keys and signatures are not made again for
  // each test. Key B exists to give a well-formed signature and public key that do not belong to
  // A.
  static void SetUpTestSuite() {
    tree_ = new testing::TempTree;
    a_ = new SigningKey(testing::makeSigningKey(tree_->path(), "a"));
    b_ = new SigningKey(testing::makeSigningKey(tree_->path(), "b"));
    // Not a multiple of any block size, every byte value present.
    build_ = new std::string;
    for (size_t i = 0; i < 300001; ++i) build_->push_back(static_cast<char>((i * 7919) >> 3));
    // Must come before the signFile calls, which are given this path and not the string.
    tree_->write("build", *build_);
    prehashed_ = new std::string(testing::signFile(*a_, path("build")));
    legacy_ = new std::string(testing::signFile(*a_, path("build"), true));
    byB_ = new std::string(testing::signFile(*b_, path("build")));
  }
  static void TearDownTestSuite() {
    delete prehashed_;
    delete legacy_;
    delete byB_;
    delete build_;
    delete a_;
    delete b_;
    delete tree_;
  }
  static std::string path(const std::string& rel) { return *tree_ / rel; }

  // Static because googletest builds a new fixture object for each test. The tests share these
  // values and alter copies only; a test that changed one in place would affect those run after
  // it.
  static testing::TempTree* tree_;
  static SigningKey* a_;
  static SigningKey* b_;
  static std::string* build_;
  static std::string* prehashed_;
  static std::string* legacy_;
  static std::string* byB_;
};

testing::TempTree* Signature::tree_ = nullptr;
SigningKey* Signature::a_ = nullptr;
SigningKey* Signature::b_ = nullptr;
std::string* Signature::build_ = nullptr;
std::string* Signature::prehashed_ = nullptr;
std::string* Signature::legacy_ = nullptr;
std::string* Signature::byB_ = nullptr;

TEST_F(Signature, VerdictsAgreeWithMinisign) {
  // Key A's id in front of key B's public key: only the signature itself can
  // tell it apart.
  const auto keyB = parseUpdateKey(b_->keyLine);
  ASSERT_TRUE(keyB.ok());
  // Rebuilds a key line by hand: 2 bytes of algorithm, 8 of id and 32 of public key make 42 bytes,
  // which is 56 base64 characters with no padding.
  const std::string impostorLine = [&] {
    std::string raw = "Ed";
    const auto keyA = parseUpdateKey(a_->keyLine);
    raw.append(reinterpret_cast<const char*>(keyA->id.data()), 8);
    raw.append(reinterpret_cast<const char*>(keyB->publicKey.data()), 32);
    // One more than the 56 characters, because EVP_EncodeBlock also writes a terminating NUL; the
    // resize below drops it.
    std::string b64(57, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                    reinterpret_cast<const unsigned char*>(raw.data()), 42);
    b64.resize(56);
    return b64;
  }();
  // A copy with a single bit changed, the length kept, so only the content can give it away.
  std::string flipped = *build_;
  flipped[123456] ^= 0x01;
  const std::string sigLine = lineOf(*prehashed_, 1);
  const std::string keyIdA = signingKeyIdText(parseUpdateKey(a_->keyLine)->id);
  const std::string keyIdB = signingKeyIdText(keyB->id);

  struct Case {
    std::string name;
    std::string keyLine;
    std::string file;
    std::string sig;
    // Either "ok" or the exact error text. It also sets what minisign must answer: anything but
    // "ok" demands a refusal, so an input on which the two differ by design does not fit this
    // table.
    std::string want;
  };
  const std::string notTheFile = "a assinatura não confere com o arquivo (chave " + keyIdA + ")";
  // The first two base64 characters hold the first algorithm byte and the top half of the second.
  // "RU" is "ED", "RW" is "Ed" and "RX" is "Et"; the low half of the second byte is the same in
  // all three, so swapping two characters relabels a signature and leaves its id and signature
  // bytes alone. The line cut to 96 characters is still well-formed base64, but of 72 bytes
  // instead of 74.
  const std::vector<Case> cases{
      {"prehashed", a_->keyLine, *build_, *prehashed_, "ok"},
      {"legacy", a_->keyLine, *build_, *legacy_, "ok"},
      {"untrusted comment is not covered", a_->keyLine, *build_,
       replaceLine(*prehashed_, 0, "untrusted comment: anything at all"), "ok"},
      {"CR LF and trailing blank lines", a_->keyLine, *build_,
       [&] {
         std::string crlf;
         for (char c : *prehashed_) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         // Adds one blank line ended by CR LF and one by LF alone, so both kinds are skipped at
         // the end.
         return crlf + "\r\n\n";
       }(),
       "ok"},
      {"signed by another key", a_->keyLine, *build_, *byB_,
       "assinada com a chave " + keyIdB + ", esperada a chave " + keyIdA},
      {"another key under the same id", impostorLine, *build_, *prehashed_,
       "a assinatura não confere com o arquivo (chave " + keyIdA + ")"},
      {"flipped byte, prehashed", a_->keyLine, flipped, *prehashed_, notTheFile},
      {"flipped byte, legacy", a_->keyLine, flipped, *legacy_, notTheFile},
      {"last byte missing, legacy", a_->keyLine, build_->substr(0, build_->size() - 1), *legacy_,
       notTheFile},
      {"prehashed signature relabelled legacy", a_->keyLine, *build_,
       replaceLine(*prehashed_, 1, "RW" + sigLine.substr(2)), notTheFile},
      {"trusted comment altered", a_->keyLine, *build_,
       replaceLine(*prehashed_, 2, "trusted comment: tarvok-agent build 9.9.9"),
       "o comentário confiável não confere com a assinatura global"},
      {"trusted comment with a trailing space", a_->keyLine, *build_,
       replaceLine(*prehashed_, 2, "trusted comment: tarvok-agent build "),
       "o comentário confiável não confere com a assinatura global"},
      {"truncated", a_->keyLine, *build_, prehashed_->substr(0, 150),
       "signature: esperadas 4 linhas, recebidas 2"},
      {"signature line cut short", a_->keyLine, *build_,
       replaceLine(*prehashed_, 1, sigLine.substr(0, 96)),
       "signature: a linha da assinatura não é base64 de 74 bytes"},
      {"global signature missing", a_->keyLine, *build_,
       prehashed_->substr(0, prehashed_->rfind('\n', prehashed_->size() - 2) + 1),
       "signature: esperadas 4 linhas, recebidas 3"},
      {"unknown algorithm", a_->keyLine, *build_,
       replaceLine(*prehashed_, 1, "RX" + sigLine.substr(2)),
       "signature: algoritmo da assinatura não suportado"},
      {"no trusted comment prefix", a_->keyLine, *build_,
       replaceLine(*prehashed_, 2, "tarvok-agent build"),
       "signature: a terceira linha não começa com \"trusted comment: \""},
      {"empty", a_->keyLine, *build_, "", "signature: esperadas 4 linhas, recebidas 0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.keyLine, c.sig, c.file), c.want);
    // A directory per case, so no file of an earlier case can be picked up.
    const std::string dir = "case" + std::to_string(i);
    tree_->write(dir + "/k.pub", "untrusted comment: test key\n" + c.keyLine + "\n");
    tree_->write(dir + "/file", c.file);
    tree_->write(dir + "/file.minisig", c.sig);
    // Copies key A and redirects only the public key file, so minisign checks with the case's key
    // line, which for the impostor is not A's own.
    SigningKey asFile = *a_;
    asFile.pubFile = path(dir + "/k.pub");
    EXPECT_EQ(testing::minisignAccepts(asFile, path(dir + "/file"), path(dir + "/file.minisig")),
              c.want == "ok");
  }
}

// The setting takes the key line as minisign -P does, or the whole .pub file.
TEST_F(Signature, KeyTextForms) {
  const auto want = parseUpdateKey(a_->keyLine);
  ASSERT_TRUE(want.ok()) << want.error().message;
  // The id in the key file's own comment is the one errors print.
  EXPECT_TRUE(a_->pubText.starts_with("untrusted comment: minisign public key " +
                                      signingKeyIdText(want->id) + "\n"))
      << a_->pubText;

  // A key id whose high bytes are zero is printed as the key file prints it,
  // without leading zeros (one key in sixteen has a zero top digit).
  const std::pair<SigningKeyId, std::string> ids[] = {
      {{0x7A, 0xC9, 0xBB, 0xE8, 0xBE, 0x12, 0x09, 0x00}, "912BEE8BBC97A"},
      {{0x12, 0x8A, 0x24, 0x73, 0x0F, 0xD2, 0x40, 0x33}, "3340D20F73248A12"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
  };
  // The id bytes are read as a little-endian number: 7A C9 ... 09 00 is printed from the far end,
  // giving 912B...C97A.
  for (const auto& [id, text] : ids) EXPECT_EQ(signingKeyIdText(id), text);

  const std::string crlfFile = lineOf(a_->pubText, 0) + "\r\n" + a_->keyLine + "\r\n";
  // The bare line and the whole file, with spaces, blank lines or CR LF around them, must all
  // yield the same id and key as the plain line.
  for (const std::string& text :
       {a_->pubText, "  " + a_->keyLine + "\n", crlfFile, "\n" + a_->pubText + "\n\n"}) {
    SCOPED_TRACE(text);
    const auto key = parseUpdateKey(text);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_EQ(key->id, want->id);
    EXPECT_EQ(key->publicKey, want->publicKey);
  }

  const std::string line = a_->keyLine;
  const std::string lastChar = line.back() == 'A' ? "B" : "A";
  // The lengths tried are 55 and 57 characters, one either side of the valid 56. A signature line
  // is valid base64 too, but decodes to 74 bytes and so fails on length before its algorithm
  // matters.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"", "esperada a linha da chave, ou o arquivo .pub inteiro"},
      {line.substr(0, 55), "a linha da chave não é base64 de 42 bytes"},
      {line + "A", "a linha da chave não é base64 de 42 bytes"},
      {line.substr(0, 20) + "*" + line.substr(21), "a linha da chave não é base64 de 42 bytes"},
      {line.substr(0, 20) + " " + line.substr(21), "a linha da chave não é base64 de 42 bytes"},
      // "ED" is a signature's algorithm, never a key's.
      {"RU" + line.substr(2), "algoritmo da chave não suportado"},
      {"my key\n" + line, "esperada a linha da chave, ou o arquivo .pub inteiro"},
      {a_->pubText + b_->keyLine, "esperada a linha da chave, ou o arquivo .pub inteiro"},
      // A signature line is not a key.
      {lineOf(*prehashed_, 1), "a linha da chave não é base64 de 42 bytes"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    const auto key = parseUpdateKey(text);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message, error);
  }
}

// Only the one base64 form minisign writes is read: spare bits set in the
// last character, or padding left out, make another text of the same bytes.
TEST_F(Signature, OnlyCanonicalBase64) {
  // 74 bytes are 24 groups of three and two left over, hence 99 characters and one "=". The
  // character at index 98 carries 4 bits of data and 2 spare bits.
  const std::string sigLine = lineOf(*prehashed_, 1);  // ends in "X=" with 2 spare bits
  ASSERT_EQ(sigLine.back(), '=');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The position in the alphabet is the character's 6-bit value.
  const size_t last = alphabet.find(sigLine[98]);
  // Keeps the upper four bits and steps the lower two: "E" (4) becomes "F" (5), which a lenient
  // decoder would turn into the same bytes.
  const std::string spareBits =
      sigLine.substr(0, 98) + alphabet[(last & ~size_t{3}) | ((last + 1) & 3)] + "=";
  for (const std::string& other : {spareBits, sigLine.substr(0, 99)}) {
    SCOPED_TRACE(other);
    // The other three lines stay genuine, so the refusal can only come from the signature line.
    const auto sig = parseUpdateSignature(replaceLine(*prehashed_, 1, other));
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().message, "a linha da assinatura não é base64 de 74 bytes");
  }
}

}  // namespace
}  // namespace tarvok
