#pragma once
// Host file trees for the probes: a scratch tree under /tmp, to be read
// through a HostFiles rooted at it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tarvok::testing {

// A scratch tree under /tmp, empty or a copy of `copyOf`, removed with
// everything in it.
class TempTree {
 public:
  explicit TempTree(const std::string& copyOf = "") {
    char pattern[] = "/tmp/tarvok-tree-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    if (!copyOf.empty()) {
      std::filesystem::copy(copyOf, path_, std::filesystem::copy_options::recursive);
    }
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& content) const {
    const auto file = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / rel);
  }
  void symlink(const std::string& rel, const std::string& target) const {
    const auto link = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
  }

 private:
  std::string path_;
};

}  // namespace tarvok::testing
