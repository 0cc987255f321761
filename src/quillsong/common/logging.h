#pragma once

// One named logger per module ("quillsong.chunking", "quillsong.gemini", ...), with printf-style
// format strings. Levels:
//   debug   - details for developers chasing a fault (off by default)
//   info    - milestones of normal work (a run started, a chunk accepted)
//   warning - something went wrong but work goes on (a retry, a fallback)
//   error   - an operation failed
// By default only warnings and errors reach standard error. A program may replace the sink (the
// desktop forwards records to its own log view). Token values and keys are never logged.
// Loggers are safe to use from any thread.

#include <functional>
#include <string>
#include <string_view>

// MinGW's formatting (with __USE_MINGW_ANSI_STDIO) is GNU printf, whose %zu the checks should know.
#ifdef __MINGW32__
#define QUILLSONG_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define QUILLSONG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace quillsong {

enum class LogLevel { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

using LogSink =
    std::function<void(LogLevel level, std::string_view logger, std::string_view message)>;

// Replaces the process-wide sink; an empty function restores the default stderr sink.
void set_log_sink(LogSink sink);
// Lowest level the default sink prints (kWarning unless changed).
void set_log_level(LogLevel level);
const char* log_level_name(LogLevel level);

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void debug(const char* format, ...) const QUILLSONG_PRINTF_FORMAT(2, 3);
    void info(const char* format, ...) const QUILLSONG_PRINTF_FORMAT(2, 3);
    void warning(const char* format, ...) const QUILLSONG_PRINTF_FORMAT(2, 3);
    void error(const char* format, ...) const QUILLSONG_PRINTF_FORMAT(2, 3);

  private:
    std::string name_;
};

}  // namespace quillsong
