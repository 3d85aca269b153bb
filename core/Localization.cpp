#include "core/Localization.h"

#include <libintl.h>
#include <locale.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kova {

void initLocalization(const std::string& catalogueDir) {
    std::setlocale(LC_ALL, "");
    ::bindtextdomain("kova", catalogueDir.c_str());
    ::bind_textdomain_codeset("kova", "UTF-8");
}

std::string L(const char* english) {
    if (!english || !*english) return english ? english : "";
    return ::dgettext("kova", english);
}

namespace {
// The "C" locale for numbers: texts go to logs and to the backend, which read
// "1.5s" whatever the user's locale would write.
locale_t cNumericLocale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Formats in the "C" locale on this thread only, then restores the thread's locale.
class CLocaleScope {
  public:
    CLocaleScope() : previous_(cNumericLocale() ? ::uselocale(cNumericLocale()) : nullptr) {}
    ~CLocaleScope() {
        if (previous_) ::uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t previous_;
};
}  // namespace

std::string format(const char* fmt, ...) {
    CLocaleScope cLocale;
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, args);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

}  // namespace kova
