/*
 * Starts the desktop program and provides the resource loaders it uses. A resource name goes
 * through desktop_resource to a path, then through a loader that applies the file to the
 * QApplication or prints why it could not. main runs the steps in a fixed order: environment and
 * display checks before the QApplication exists, settings before any window, resources before the
 * main window. The self-check calls the same loaders as a normal start, so it exercises the same
 * path. The table of overrides is shared, unlocked state.
 */
#include "quillsong/interfaces/desktop/app.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/platform.h"
#include "quillsong/config/resource_path.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"
#include "quillsong/user_data/stale_temp_files.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QMessageBox>
#include <QStringDecoder>

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

namespace quillsong::desktop {

namespace {

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The error_code overload makes an unreadable or missing path answer false instead of throwing. A
// folder also answers false.
bool resource_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialised. std::less<> lets find take a string_view without building a
// std::string.
std::map<std::string, std::filesystem::path, std::less<>>& resource_overrides() {
    static std::map<std::string, std::filesystem::path, std::less<>> overrides;
    return overrides;
}

const Logger kLog("quillsong.desktop");

}  // namespace

std::filesystem::path desktop_resource(std::string_view relative_path) {
    const auto& overrides = resource_overrides();
    if (const auto found = overrides.find(relative_path); found != overrides.end()) {
        return found->second;
    }
    return config::resource_path(relative_path);
}

// Setting the same name twice keeps the later path; removing a name that has no override does
// nothing.
void set_resource_override(std::string_view relative_path, const std::filesystem::path& path) {
    if (path.empty()) {
        resource_overrides().erase(std::string(relative_path));
    } else {
        resource_overrides()[std::string(relative_path)] = path;
    }
}

void set_default_logging_rules() {
    set_env("QT_LOGGING_RULES", kDefaultLoggingRules, false);
}

std::optional<QString> load_khmer_font(QApplication& app) {
    return load_khmer_font(app, desktop_resource(kKhmerFontResource));
}

// The application font is changed in the last step, so each early return leaves the font that was
// set before.
std::optional<QString> load_khmer_font(QApplication& app, const std::filesystem::path& font_file) {
    if (!resource_exists(font_file)) {
        std::cout << "Khmer font not found: " << font_file.string() << std::endl;
        return std::nullopt;
    }
    const int font_id = QFontDatabase::addApplicationFont(qpath(font_file));
    if (font_id == -1) {
        std::cout << "Failed to load Khmer font (addApplicationFont returned -1)" << std::endl;
        return std::nullopt;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(font_id);
    // first() must not be called on an empty list, hence this check before the two uses below.
    if (families.isEmpty()) {
        std::cout << "Loaded font but no families returned" << std::endl;
        return std::nullopt;
    }
    app.setFont(QFont(families.first(), 12));
    return families.first();
}

QString read_utf8_file(const std::filesystem::path& file) {
    QFile handle(qpath(file));
    if (!handle.open(QIODevice::ReadOnly)) {
        throw RuntimeError("Cannot read " + file.string() + ": " +
                           handle.errorString().toStdString());
    }
    const QByteArray bytes = handle.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // The decoder does not throw on invalid bytes, it puts replacement characters in the text;
    // this check turns them into an error.
    if (decoder.hasError()) {
        throw RuntimeError("Not valid UTF-8: " + file.string());
    }
    return text;
}

QString read_stylesheet(const std::filesystem::path& qss_file) {
    QString sheet = read_utf8_file(qss_file);
    // Qt resolves a relative url() against the working folder, not the sheet's own.
    const QString icons = QDir(qpath(qss_file.parent_path() / "icons")).absolutePath();
    // Matches just the double-quoted form, so the sheet has to write its icons that way. For a
    // sheet at /opt/q/styles.qss, url("icons/a.png") becomes url("/opt/q/icons/a.png"): the
    // opening part is replaced and the file name with its closing quote stays.
    sheet.replace(QStringLiteral("url(\"icons/"),
                  QStringLiteral("url(\"") + icons + QLatin1Char('/'));
    return sheet;
}

void load_stylesheet(QApplication& app) {
    load_stylesheet(app, desktop_resource(kStyleSheetResource));
}

void load_stylesheet(QApplication& app, const std::filesystem::path& qss_file) {
    if (!resource_exists(qss_file)) {
        std::cout << "styles.qss not found: " << qss_file.string() << std::endl;
        return;
    }
    // read_stylesheet throws before setStyleSheet is reached, so a sheet that cannot be read or
    // decoded leaves the current one in place.
    try {
        app.setStyleSheet(read_stylesheet(qss_file));
    } catch (const std::exception& error) {
        std::cout << "Failed to load stylesheet: " << error_text(error) << std::endl;
    }
}

std::optional<QIcon> load_app_icon(QApplication& app) {
    return load_app_icon(app, desktop_resource(kAppIconResource));
}

std::optional<QIcon> load_app_icon(QApplication& app, const std::filesystem::path& icon_file) {
    if (!resource_exists(icon_file)) {
        std::cout << "App icon not found: " << icon_file.string() << std::endl;
        return std::nullopt;
    }
    QIcon icon(qpath(icon_file));
    // QIcon is lazy: a file Qt cannot decode shows up as an icon without sizes.
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
        std::cout << "Failed to load app icon: " << icon_file.string() << std::endl;
        return std::nullopt;
    }
    // The icon is also returned, so that main can set it on the main window itself.
    app.setWindowIcon(icon);
    return icon;
}

bool display_available() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return true;
#else
    // A variable that is set but empty counts as not set.
    const auto set = [](const char* key) {
        const char* value = std::getenv(key);
        return value != nullptr && *value != '\0';
    };
    // An explicit platform is accepted without a display server, so QT_QPA_PLATFORM=offscreen
    // passes.
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#endif
}

// Every check runs even after one has failed, so a single run lists all the missing resources;
// `ok` turns false at the first failure and stays so.
int self_check(QApplication& app) {
    bool ok = true;
    const auto report = [&ok](const char* what, bool found, const std::filesystem::path& path) {
        std::cout << "self-check: " << what << (found ? " ok: " : " MISSING: ") << path.string()
                  << std::endl;
        ok = ok && found;
    };
    const auto font = desktop_resource(kKhmerFontResource);
    report("Khmer font", load_khmer_font(app).has_value(), font);
    const auto qss = desktop_resource(kStyleSheetResource);
    load_stylesheet(app);
    // load_stylesheet returns nothing, so success is read from the application: the file exists
    // and a non-empty sheet was set. This relies on no other sheet having been set before.
    report("style sheet", resource_exists(qss) && !app.styleSheet().isEmpty(), qss);
    report("application icon", load_app_icon(app).has_value(), desktop_resource(kAppIconResource));
    for (const char* name : {"docs_icon.png", "search_icon.png", "remote_icon.png", "user_icon.png",
                             "settings_icon.png"}) {
        const auto icon = desktop_resource(kIconsFolderResource) / name;
        report("sidebar icon", resource_exists(icon) && !QIcon(qpath(icon)).isNull(), icon);
    }
    // The main window must build with these resources; it is never shown.
    { const Quillsong window; }
    std::cout << "self-check: " << (ok ? "passed" : "failed") << std::endl;
    return ok ? 0 : 1;
}

// Returns 1 without a display, 2 for refused settings, otherwise the result of the self-check or
// of the event loop. The display check comes before the QApplication because Qt aborts the process
// when it cannot reach one; the settings problems are reported after it because a message box
// needs it.
int main(int argc, char** argv) {
    set_default_logging_rules();
    // The flag counts only as the sole argument; with a second argument beside it the program
    // starts normally.
    const bool checking = argc == 2 && std::string_view(argv[1]) == "--self-check";
    if (!display_available()) {
        std::cout << "Quillsong needs a graphical display and none was found (DISPLAY is not set); "
                     "run it in a desktop session, as `xvfb-run scripts/run`, or use quillsong-cli."
                  << std::endl;
        return 1;
    }
    const config::Settings& settings = config::settings();  // before any window
    user_data::remove_stale_temp_files();  // what interrupted writes of earlier runs left behind

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillsong"));
    QApplication::setOrganizationName(QStringLiteral("Quillsong"));
    if (!settings.setting_problems.empty()) {
        // A setting outside its range is refused before anything runs with it.
        QString text = QStringLiteral(
            "Quillsong cannot start with these settings (from the "
            "environment or the .env file):\n");
        for (const std::string& problem : settings.setting_problems) {
            text += QStringLiteral("\n") + QString::fromStdString(problem);
            std::cout << "setting refused: " << problem << std::endl;
        }
        // A self-check has nobody to close a modal box, so it gets the printed lines alone.
        if (!checking) {
            QMessageBox::critical(nullptr, QStringLiteral("Quillsong"), text);
        }
        return 2;
    }
    register_worker_types();
    if (checking) {
        return self_check(app);
    }

    // The result is ignored on purpose: without the font the start goes on with the one already
    // set.
    load_khmer_font(app);
    load_stylesheet(app);
    const std::optional<QIcon> icon = load_app_icon(app);

    // Declared after `app`, so on a normal return it is destroyed first; widgets must not outlive
    // the QApplication.
    Quillsong window;
    if (icon) {
        window.setWindowIcon(*icon);
    }
    window.show();
    const int exit_code = QApplication::exec();
    // A closed window cancels its run and stops listening to its workers; an import or
    // transcription cannot be cancelled and may still be finishing. It must not meet a torn-down
    // application, so the process waits for it, and past the limit ends without tearing down.
    if (!wait_for_worker_threads(kExitWaitMs)) {
        kLog.warning("background operations still running at exit; ending without clean-up");
        // _Exit runs no destructors and need not flush streams, so the output is flushed by hand.
        // `window` and `app` stay intact for the threads still running.
        std::cout.flush();
        std::_Exit(exit_code);
    }
    return exit_code;
}

}  // namespace quillsong::desktop
