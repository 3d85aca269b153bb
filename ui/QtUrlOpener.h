// Opens web pages in the user's default browser through Qt's desktop services.
#pragma once

#include "app/UrlOpener.h"
#include "core/SystemLog.h"

namespace kova {

class QtUrlOpener final : public UrlOpener {
  public:
    explicit QtUrlOpener(SystemLog& log) : log_(log) {}
    // Only http and https addresses are handed on.
    void openURL(const std::string& url) override;

  private:
    SystemLog& log_;
};

}  // namespace kova
