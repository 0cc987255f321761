/*
 * Formats printf-style messages and passes them to one process-wide destination. The Logger
 * methods all go through emit(), which picks the installed sink or, without one, standard error
 * filtered by level.
 */
#include "quillsong/common/logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace quillsong {
namespace {

// Guards g_sink and is held while the sink runs, so records come out one at a time. A sink must
// therefore not log or call set_log_sink() itself: the mutex is not recursive.
std::mutex g_sink_mutex;
LogSink g_sink;
std::atomic<int> g_level{static_cast<int>(LogLevel::kWarning)};

std::string format_message(const char* format, va_list args) {
    // The first vsnprintf uses up its argument list while measuring, so it gets a copy and the
    // second call gets the original.
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) {
        return {};
    }
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(size));
}

void emit(LogLevel level, const std::string& logger, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // An installed sink receives records of every level; g_level applies to the default output
    // alone.
    if (g_sink) {
        g_sink(level, logger, format_message(format, args));
        return;
    }
    if (static_cast<int>(level) < g_level.load()) {
        return;
    }
    const std::string message = format_message(format, args);
    std::fprintf(stderr, "%s %s: %s\n", log_level_name(level), logger.c_str(), message.c_str());
}

}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void set_log_level(LogLevel level) {
    g_level.store(static_cast<int>(level));
}

const char* log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::kDebug:
            return "DEBUG";
        case LogLevel::kInfo:
            return "INFO";
        case LogLevel::kWarning:
            return "WARNING";
        case LogLevel::kError:
            return "ERROR";
    }
    // Reached for a value outside the enumeration, such as one made by a cast.
    return "LOG";
}

// Variable arguments must be opened and closed inside the variadic function itself, so each level
// gets this same body around emit().
#define QUILLSONG_LOG_METHOD(method, level)              \
    void Logger::method(const char* format, ...) const { \
        va_list args;                                    \
        va_start(args, format);                          \
        emit(level, name_, format, args);                \
        va_end(args);                                    \
    }

QUILLSONG_LOG_METHOD(debug, LogLevel::kDebug)
QUILLSONG_LOG_METHOD(info, LogLevel::kInfo)
QUILLSONG_LOG_METHOD(warning, LogLevel::kWarning)
QUILLSONG_LOG_METHOD(error, LogLevel::kError)

#undef QUILLSONG_LOG_METHOD

}  // namespace quillsong
