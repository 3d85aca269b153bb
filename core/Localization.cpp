#include "core/Localization.h"

#include <libintl.h>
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

std::string format(const char* fmt, ...) {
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
