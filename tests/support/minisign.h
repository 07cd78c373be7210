#pragma once
// Update signing keys and signatures made by the real minisign at test time,
// as operators make them.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarvok::testing {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void runOrThrow(const std::string& cmd) {
  if (std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

struct SigningKey {
  std::string pubFile;  // "untrusted comment: ..." line and the key line
  std::string secFile;  // without a password
  std::string pubText;  // the whole .pub file
  std::string keyLine;  // the line minisign -P takes
};

// A new key pair as `dir`/`name`.pub and `dir`/`name`.key (`dir` has no
// characters the shell would treat specially).
inline SigningKey makeSigningKey(const std::string& dir, const std::string& name) {
  SigningKey key{.pubFile = dir + "/" + name + ".pub",
                 .secFile = dir + "/" + name + ".key",
                 .pubText = "",
                 .keyLine = ""};
  runOrThrow("minisign -G -W -p " + key.pubFile + " -s " + key.secFile);
  key.pubText = readWholeFile(key.pubFile);
  const size_t lineStart = key.pubText.find('\n') + 1;
  key.keyLine = key.pubText.substr(lineStart, key.pubText.find('\n', lineStart) - lineStart);
  return key;
}

// Signs `file` with minisign -S (the prehashed form; `legacy`: -l) and
// returns the signature file's text.
inline std::string signFile(const SigningKey& key, const std::string& file, bool legacy = false,
                            const std::string& trustedComment = "tarvok-agent build") {
  const std::string sigFile = file + (legacy ? ".legacy.minisig" : ".minisig");
  runOrThrow("minisign -S" + std::string(legacy ? " -l" : "") + " -s " + key.secFile + " -m " +
             file + " -x " + sigFile + " -t '" + trustedComment + "'");
  return readWholeFile(sigFile);
}

// Whether minisign itself accepts `sigFile` for `file` by `key`.
inline bool minisignAccepts(const SigningKey& key, const std::string& file,
                            const std::string& sigFile) {
  return std::system(("minisign -V -q -p " + key.pubFile + " -m " + file + " -x " + sigFile +
                      " </dev/null >/dev/null 2>&1")
                         .c_str()) == 0;
}

}  // namespace tarvok::testing
