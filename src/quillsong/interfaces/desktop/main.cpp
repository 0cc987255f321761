// The desktop studio's entry point; the start-up lives in app.cpp.
#ifdef QT_NEEDS_QMAIN
// On Windows Qt's entry point (WinMain) calls qMain, and Qt's headers would turn every `main`
// into it, app.h's too: the start-up is declared here under its own name instead.
namespace quillsong::desktop {
int main(int argc, char** argv);
}

int qMain(int argc, char** argv) {
    return quillsong::desktop::main(argc, argv);
}
#else
#include "quillsong/interfaces/desktop/app.h"

int main(int argc, char** argv) {
    return quillsong::desktop::main(argc, argv);
}
#endif
