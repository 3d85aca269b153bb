// The smallest Qt program with a window of the main window's size: the yardstick for
// the desktop program's start time and memory (bench/ui/start.sh). It says when its
// first frame is drawn, as kova does, and runs until it is ended. With --text the
// window also shows a label and a text field, so that the fonts are loaded as in any
// window with text: what of kova's start is text rather than kova.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstring>

namespace {

// Prints the start line after the first paint has been drawn and flushed.
class FirstPaint final : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !said_) {
            said_ = true;
            QTimer::singleShot(0, [] { std::fputs("KOVA: Desktop started\n", stderr); });
        }
        return false;
    }

  private:
    bool said_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("KOVA VPN"));
    window.setFixedSize(320, 470);
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
        auto* column = new QVBoxLayout(&window);
        column->addWidget(new QLabel(QStringLiteral("Disconnected")));
        column->addWidget(new QLineEdit);
    }
    window.installEventFilter(new FirstPaint(&window));
    window.show();
    return QApplication::exec();
}
