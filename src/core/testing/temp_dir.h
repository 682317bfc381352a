// Test support, header-only and included only by *_test.cc files: a private
// temporary directory below /tmp (a short path, so Unix socket paths in it fit
// in 108 bytes), removed with everything in it when the object ends, and
// whole-file reads. One instance per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ombrexa {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/omb-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
  }
  ~TempDir() {
    if (dir_.empty()) return;
    std::error_code ec;
    // Give back permissions a test may have taken away, so that removal succeeds.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      ::chmod(e.path().c_str(), 0755);
    }
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory itself.
  const std::string& dir() const { return dir_; }

  // `name` inside the directory; "a/b" and "/a/b" both give <dir>/a/b.
  std::string path(const std::string& name) const {
    return !name.empty() && name.front() == '/' ? dir_ + name : dir_ + "/" + name;
  }

  // Writes `content` byte for byte to path(name), creating parent folders;
  // returns that path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::filesystem::path p(path(name));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }

  void mkdir(const std::string& name) const { std::filesystem::create_directories(path(name)); }

 private:
  std::string dir_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string readFileForTest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ombrexa
