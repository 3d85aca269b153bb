// kova-icon-render: draws the application's logo (logoImage) into PNG files of the
// hicolor icon theme's sizes, "kova-icon-render DIR NAME" making
// DIR/<n>x<n>/apps/NAME.png, so the package's icons are the logo the window shows.
// Runs offscreen; needs no display.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>

#include "ui/MenuImages.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kova-icon-render DIR NAME\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString sub = QStringLiteral("%1x%1/apps").arg(size);
        const QString path = QStringLiteral("%1/%2/%3.png").arg(folder, sub, name);
        if (!QDir(folder).mkpath(sub) || !kova::logoImage(size).save(path, "PNG")) {
            std::fprintf(stderr, "kova-icon-render: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
