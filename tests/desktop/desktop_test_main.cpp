// Entry point of the desktop tests: one QApplication on the offscreen platform for every test.
#include "quillsong/interfaces/desktop/workers/worker_threads.h"

#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("AUTH_AUTO_LOGIN_ENABLED", "0", 1);
    // The fake's scripted replies go to requests in the order they arrive, and the tests script
    // which chunk gets which answer: runs send one request after another.
    setenv("SYNTH_CONCURRENCY", "1", 1);
    // No test reaches the real Gemini API: a window with a key reads the voice list at once, and
    // tests that want answers point this at a fake server of their own.
    setenv("GEMINI_API_BASE_URL", "http://127.0.0.1:9", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    quillsong::desktop::register_worker_types();
    return RUN_ALL_TESTS();
}
