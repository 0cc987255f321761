#pragma once

// A stand-in for the system browser in sign-in tests: opened on the consent address, it visits
// it, follows the provider's redirect back to the program's loopback listener, and keeps what the
// listener answered. Install it for a provider with opener(), or process-wide with
// quillsong::set_browser_opener(browser.opener()) (the desktop's sign-in window builds its own
// service).
//
// Modes: kFollow visits at once on the calling thread; kFollowInBackground visits on a thread of
// its own (as a real browser does; joined by the destructor); kIgnore only records the address,
// like a browser window the user closed without answering.

#include "quillsong/infrastructure/auth/google_auth_provider.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillsong::testing {

class TestBrowser {
  public:
    enum class Mode { kFollow, kFollowInBackground, kIgnore };

    explicit TestBrowser(Mode mode = Mode::kFollow) : mode_(mode) {}
    ~TestBrowser();
    TestBrowser(const TestBrowser&) = delete;
    TestBrowser& operator=(const TestBrowser&) = delete;

    // An opener that calls open(); the browser must outlive every use of it.
    BrowserOpener opener();
    bool open(const std::string& url);
    // Waits for background visits to end.
    void join();

    int opened() const;
    std::string last_url() const;  // the consent address it was opened on
    // The last page it ended on (the listener's answer) and its status; 0 when none.
    int last_status() const;
    std::string last_page() const;
    // Every address visited, in order (consent address, redirect address, ...).
    std::vector<std::string> visited() const;

  private:
    void visit(const std::string& url);

    Mode mode_;
    mutable std::mutex mutex_;
    int opened_ = 0;
    std::string last_url_;
    int last_status_ = 0;
    std::string last_page_;
    std::vector<std::string> visited_;
    std::vector<std::thread> threads_;
};

}  // namespace quillsong::testing
