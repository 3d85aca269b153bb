// Loads the font configuration on a thread of its own while the application sets up,
// so that the first text the window measures does not wait for it: reading the
// configuration and its caches is the largest single cost before the first frame.
// The font library's own initialisation is thread-safe; Qt later finds it loaded.
#pragma once

#include <thread>

namespace kova {

class FontWarmUp {
  public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp&) = delete;
    FontWarmUp& operator=(const FontWarmUp&) = delete;

    // Waits until the configuration is loaded (at once when it already is).
    void wait();

  private:
    std::thread thread_;
};

}  // namespace kova
