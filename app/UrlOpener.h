// Opens a web page in the user's browser. Main queue; returns at once.
#pragma once

#include <string>

namespace kova {

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace kova
