/*
 * Scans the text once, tracking whether only blanks have followed the last line break.
 */
#include "discovery/KeyMaterial.h"

namespace kova {

bool isSafeKeyMaterial(std::string_view value) {
    bool lineStart = true;
    for (const char c : value) {
        if (c == '\0') return false;
        if (c == '\n' || c == '\r') {
            lineStart = true;
        } else if (lineStart && c != ' ' && c != '\t') {
            if (c == '<') return false;
            // From here on, a "<" is mid-line and passes.
            lineStart = false;
        }
    }
    return true;
}

}  // namespace kova
