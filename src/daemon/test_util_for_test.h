// Helpers for the daemon's tests: a private temporary directory (short path, so
// Unix socket paths fit in 108 bytes) and whole-file reads. Test-only; one
// instance per test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ombrexa {

class DaemonTempDir {
 public:
  DaemonTempDir() {
    std::string tmpl = "/tmp/omd-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~DaemonTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DaemonTempDir(const DaemonTempDir&) = delete;
  DaemonTempDir& operator=(const DaemonTempDir&) = delete;

  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  std::string dir() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFileForTest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ombrexa
