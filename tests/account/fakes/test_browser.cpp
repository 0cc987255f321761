/*
 * Fetches an address and follows redirects itself until a page that is no redirect, a failed
 * request or the fifth request. Depending on the mode this happens on the caller's thread, on a
 * thread kept for join(), or not at all. After a background visit, call join() before reading the
 * last page or status.
 */
#include "account/fakes/test_browser.h"

#include <httplib.h>

namespace quillsong::testing {

TestBrowser::~TestBrowser() {
    join();
}

BrowserOpener TestBrowser::opener() {
    return [this](const std::string& url) { return open(url); };
}

bool TestBrowser::open(const std::string& url) {
    {
        // The lock ends with this block because visit() takes the same mutex, and kFollow would
        // deadlock on it.
        std::lock_guard lock(mutex_);
        ++opened_;
        last_url_ = url;
    }
    switch (mode_) {
        case Mode::kFollow:
            visit(url);
            break;
        case Mode::kFollowInBackground: {
            std::lock_guard lock(mutex_);
            // The address is captured by value, since the caller's string may be gone when the
            // thread runs.
            threads_.emplace_back([this, url] { visit(url); });
            break;
        }
        case Mode::kIgnore:
            break;
    }
    return true;
}

void TestBrowser::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it, because a running visit needs the mutex
        // to finish. A second join() finds nothing left.
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void TestBrowser::visit(const std::string& start) {
    std::string url = start;
    for (int hop = 0; hop < 5; ++hop) {
        {
            std::lock_guard lock(mutex_);
            visited_.push_back(url);
        }
        // "http://host:port/path?query" -> ("http://host:port", "/path?query")
        const std::size_t authority = url.find("://");
        const std::size_t path_start =
            authority == std::string::npos ? std::string::npos : url.find('/', authority + 3);
        const std::string origin = url.substr(0, path_start);
        const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
        httplib::Client client(origin);
        // Redirects are left to this loop so that each address is recorded in visited_.
        client.set_follow_location(false);
        // The library hands out Location headers decoded ("%20" as a space); its own request
        // encoding puts such characters back as a browser would.
        client.set_url_encode(true);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(10, 0);
        const httplib::Result result = client.Get(path.c_str());
        if (!result) {
            std::lock_guard lock(mutex_);
            // Cleared so that an earlier visit's result is not mistaken for this one's.
            last_status_ = 0;
            last_page_.clear();
            return;
        }
        if (result->status >= 300 && result->status < 400 && result->has_header("Location")) {
            url = result->get_header_value("Location");
            continue;
        }
        std::lock_guard lock(mutex_);
        last_status_ = result->status;
        last_page_ = result->body;
        return;
    }
}

int TestBrowser::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::string TestBrowser::last_url() const {
    std::lock_guard lock(mutex_);
    return last_url_;
}

int TestBrowser::last_status() const {
    std::lock_guard lock(mutex_);
    return last_status_;
}

std::string TestBrowser::last_page() const {
    std::lock_guard lock(mutex_);
    return last_page_;
}

std::vector<std::string> TestBrowser::visited() const {
    std::lock_guard lock(mutex_);
    return visited_;
}

}  // namespace quillsong::testing
