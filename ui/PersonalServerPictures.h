// Pictures of the personal-server window on each of its screens, driven with made-up
// states (PersonalServerDemo): setup, its progress and results, busy, stopped,
// running, unreachable with the change-port link, behind a provider's shared address,
// error and the VPN conflict. For the picture tool; nothing connects anywhere. Main
// thread only, with a QApplication.
#pragma once

#include <QPixmap>
#include <string>
#include <vector>

#include "core/MainQueue.h"

namespace kova {

struct PersonalServerPicture {
    std::string name;  // a file name without extension
    QPixmap image;
};

[[nodiscard]] std::vector<PersonalServerPicture> personalServerPictures(MainQueue& queue);

}  // namespace kova
