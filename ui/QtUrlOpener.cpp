#include "ui/QtUrlOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace kova {

void QtUrlOpener::openURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // A page address, never a local file or program the desktop would run.
    if (!parsed.isValid() || (parsed.scheme() != "http" && parsed.scheme() != "https")) {
        log_.write("KOVA: Not opening " + url + ": not a web address");
        return;
    }
    if (!QDesktopServices::openUrl(parsed)) log_.write("KOVA: Could not open " + url);
}

}  // namespace kova
