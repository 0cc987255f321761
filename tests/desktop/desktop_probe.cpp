// A probe of the studio's start: builds the application and main window the way the program does,
// shows the window, and prints one JSON line with the time from process launch to the window
// shown and the resident memory after start. With --shots <folder> it also saves PNG pictures of
// the window at start, during a run and after it, the run going to a fake Gemini server, and of
// the filled source lists after three file imports and the finished run's record clicked.
//
//   xvfb-run build/bin/quillsong_desktop_probe --shots /tmp/shots
//   xvfb-run -s '-screen 0 1366x768x24' build/bin/quillsong_desktop_probe --shots /tmp/s --screen
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"
#include "quillsong/tools/fake_gemini_server.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QPushButton>
#include <QTextEdit>
#include <QThread>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Seconds since this process was launched, from the kernel's record of its start.
double seconds_since_launch() {
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    // Field 3 is the first after the command name; the start time is field 22.
    for (int i = 3; i < 22; ++i) {
        fields >> field;
    }
    unsigned long long start_ticks = 0;
    fields >> start_ticks;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double now_s = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    return now_s - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// With --screen the pictures are of the whole screen (the window as placed on it), otherwise of
// the window alone.
bool whole_screen = false;

void save(QWidget& window, const std::string& folder, const char* name) {
    QCoreApplication::processEvents();
    const QString path = QString::fromStdString(folder + "/" + name);
    const QPixmap picture =
        whole_screen ? QGuiApplication::primaryScreen()->grabWindow(0) : window.grab();
    if (!picture.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string shots;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--shots") {
            shots = argv[i + 1];
        }
    }
    for (int i = 1; i < argc; ++i) {
        whole_screen = whole_screen || std::string(argv[i]) == "--screen";
    }
    using namespace quillsong;
    desktop::set_default_logging_rules();
    config::settings();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillsong"));
    QApplication::setOrganizationName(QStringLiteral("Quillsong"));
    desktop::register_worker_types();
    desktop::load_khmer_font(app);
    desktop::load_stylesheet(app);
    const auto icon = desktop::load_app_icon(app);
    desktop::Quillsong window;
    if (icon) {
        window.setWindowIcon(*icon);
    }
    window.show();
    wait_for([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); },
             10000);
    QCoreApplication::processEvents();
    const double startup_s = seconds_since_launch();
    const long rss_kb = resident_kb();

    if (!shots.empty()) {
        save(window, shots, "01_start.png");

        fakes::FakeGeminiServer server;
        server.set_latency(0.4);
        setenv("GEMINI_API_BASE_URL", server.base_url().c_str(), 1);
        config::set_runtime_api_key("probe-key");
        window.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        window.text_area->setPlainText(QString::fromUtf8(
            "សួស្តីអ្នកទាំងអស់គ្នា។ ថ្ងៃនេះយើងនឹងរៀនអំពី Python និង API ជាមួយគ្នា។\n\n"
            "មេរៀននេះពន្យល់ពីរបៀបសរសេរកម្មវិធីតូចមួយ ដែលអានឯកសារ ហើយបង្ហាញលទ្ធផលនៅលើអេក្រង់។\n\n"
            "Welcome to the lesson: we will read a file and print what it holds."));
        wait_for([] { return false; }, 400);  // the editor's formatting
        window.btn_run->click();
        wait_for(
            [&] {
                return window.status_label->text().startsWith(QStringLiteral("Synthesizing chunk"));
            },
            20000);
        save(window, shots, "02_running.png");
        wait_for([&] { return !window.tts_pair; }, 120000);
        save(window, shots, "03_done.png");

        // Three imports through "Add..." and one converted address, then the run's record.
        const std::string folder = shots + "/imports";
        std::filesystem::create_directories(folder);
        const std::vector<std::pair<std::string, std::string>> imports = {
            {"lesson_notes.txt", "Lesson notes: variables, loops and functions in Python."},
            {"មេរៀនទី១.txt", "មេរៀនទី១៖ ការណែនាំអំពីកម្មវិធីកុំព្យូទ័រ និងរបៀបសរសេរកូដ។"},
            {"reading_list.txt", "Reading list for the second week of the course."}};
        for (const auto& [name, text] : imports) {
            std::ofstream(folder + "/" + name) << text;
            window.set_file_dialog_handler([&](QWidget*, const QString&, const QString&) {
                return QString::fromStdString(folder + "/" + name);
            });
            window.btn_add_source->click();
            wait_for([&] { return !window.import_pair; }, 20000);
        }
        window.source_store->add_record("Transcript: how rivers shape the land around them.", "url",
                                        "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
        window._refresh_source_list_from_db();
        window.source_done_list->setCurrentRow(0);
        emit window.source_done_list->itemClicked(window.source_done_list->item(0));
        save(window, shots, "04_sources.png");
        window.close();
    }
    std::printf("{\"startup_ms\": %.0f, \"rss_kb\": %ld}\n", startup_s * 1000.0, rss_kb);
    return 0;
}
