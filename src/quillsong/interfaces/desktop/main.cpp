// The desktop studio's entry point; the start-up lives in app.cpp.
#include "quillsong/interfaces/desktop/app.h"

int main(int argc, char** argv) {
    return quillsong::desktop::main(argc, argv);
}
