/*
 * Runs FcInit on a thread started at construction and joined at most once.
 */
#include "ui/FontWarmUp.h"

#include <fontconfig/fontconfig.h>

namespace kova {

FontWarmUp::FontWarmUp() : thread_([] { FcInit(); }) {}

FontWarmUp::~FontWarmUp() {
    wait();
}

void FontWarmUp::wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace kova
