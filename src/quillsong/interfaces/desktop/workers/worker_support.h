#pragma once

// Small helpers shared by the workers' run() functions (not for the window).

#include "quillsong/common/errors.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

namespace quillsong::desktop::worker_support {

inline QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

inline std::string to_lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

inline bool mentions_cancel(const std::exception& error) {
    return to_lower_ascii(error.what()).find("cancel") != std::string::npos;
}

inline bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Runs a speech worker's `work` and turns what it throws into the worker's signals: a stop by the
// user (or an error that speaks of cancelling, the services' way of reporting it) becomes
// cancelled(), anything else failed() with the error's text.
template <typename Worker, typename Work>
void run_speech_work(Worker& worker, const std::atomic<bool>& stopped, Work&& work) {
    const auto report = [&](const std::exception& error, bool may_mean_cancel) {
        if (stopped || (may_mean_cancel && mentions_cancel(error))) {
            emit worker.cancelled();
        } else {
            emit worker.failed(qtext(error_text(error)));
        }
    };
    try {
        work();
    } catch (const CancelledError& error) {
        report(error, true);
    } catch (const RuntimeError& error) {
        report(error, true);
    } catch (const std::exception& error) {
        report(error, false);
    } catch (...) {
        if (stopped) {
            emit worker.cancelled();
        } else {
            emit worker.failed(QStringLiteral("Exception: unknown error"));
        }
    }
}

}  // namespace quillsong::desktop::worker_support
