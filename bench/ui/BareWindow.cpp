// The smallest Qt program with a window of the main window's size: the yardstick for
// the desktop program's start time and memory (bench/ui/start.sh). It says when the
// window is shown, as kova does, and runs until it is ended.
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("KOVA VPN"));
    window.setFixedSize(320, 470);
    window.show();
    QTimer::singleShot(0, [] { std::fputs("KOVA: Desktop started\n", stderr); });
    return QApplication::exec();
}
