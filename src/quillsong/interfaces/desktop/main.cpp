// The desktop studio's entry point.
#include <QApplication>
#include <QMainWindow>

#include "quillsong/config/settings.h"

int main(int argc, char** argv) {
    quillsong::config::settings();  // configuration and data folders before any window
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillsong");
    QMainWindow window;
    window.setWindowTitle("Quillsong");
    window.resize(1280, 800);
    window.show();
    return QApplication::exec();
}
