// Marks a text kept in a constant so that scripts/update-catalogue.sh puts it in the
// catalogue; it is looked up with L() where it is shown.
#pragma once

namespace kova {

constexpr const char* N_(const char* english) {
    return english;
}

}  // namespace kova
