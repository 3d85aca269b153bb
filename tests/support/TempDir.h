// A fresh folder under /tmp for one test, removed with everything in it afterwards.
// Paths stay short so Unix socket paths fit in sun_path.
#pragma once

#include <string>

namespace kova::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// True when the test process runs as root (network namespaces, TUN, nftables).
bool runningAsRoot();

}  // namespace kova::test
