// A throw-away directory tree for tests of code that reads host files (/proc, /etc)
// below an injectable root. Single-threaded test use; removed with its object.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ombrexa {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrexa-host-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempTree() {
    std::error_code ec;
    // Restore permissions a test may have removed so that removal succeeds.
    for (auto& e : std::filesystem::recursive_directory_iterator(root_, ec)) {
      ::chmod(e.path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + rel; }

  // Writes `content` to <root><rel> (rel starts with "/"), creating parent folders.
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p(path(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }

 private:
  std::string root_;
};

}  // namespace ombrexa
