#pragma once

// Start-up of the desktop studio: the Qt application with its logging rules, the Khmer font, the
// style sheet, the icon and its names, then the main window and the event loop.
//
// Resource problems never stop the start: each loader prints one line to standard output and the
// studio goes on with Qt's default for that item. Every function runs on the user-interface
// thread (the process's main thread).

#include <QIcon>
#include <QString>

#include <filesystem>
#include <optional>
#include <string_view>

class QApplication;

namespace quillsong::desktop {

inline constexpr const char* kDefaultLoggingRules =
    "qt.multimedia.ffmpeg.info=false;qt.text.font.db=false;qt.text.font.db.debug=false;"
    "qt.text.font.db.info=false;qt.text.font.db.warning=false";

inline constexpr const char* kKhmerFontResource =
    "interfaces/desktop/fonts/Noto_Sans_Khmer/NotoSansKhmer-VariableFont_wdth,wght.ttf";
inline constexpr const char* kStyleSheetResource = "interfaces/desktop/styles.qss";
inline constexpr const char* kAppIconResource =
    "interfaces/desktop/installer/installer_assets/App.ico";
inline constexpr const char* kIconsFolderResource = "interfaces/desktop/icons";

// Full path of a desktop resource (kStyleSheetResource, ...): the test override when one is set,
// else config::resource_path.
std::filesystem::path desktop_resource(std::string_view relative_path);
// Test seam: makes desktop_resource answer `path` for `relative_path` (an empty path removes the
// override). User-interface thread only.
void set_resource_override(std::string_view relative_path, const std::filesystem::path& path);

// How long the program waits, after its last window closed, for background operations that were
// still finishing; past it the process ends without tearing down objects those threads use.
inline constexpr int kExitWaitMs = 30000;

// Sets QT_LOGGING_RULES to kDefaultLoggingRules unless the environment already holds a value.
// Must run before any Qt object exists.
void set_default_logging_rules();

// Adds the Khmer font to Qt's font database and makes its first family the application font at 12
// points. Returns the family, or nothing (after printing why) when the font is missing or unusable.
// The overload without a path uses the shipped resource.
std::optional<QString> load_khmer_font(QApplication& app);
std::optional<QString> load_khmer_font(QApplication& app, const std::filesystem::path& font_file);

// Reads the style sheet as UTF-8 and sets it as the application's style sheet.
void load_stylesheet(QApplication& app);
void load_stylesheet(QApplication& app, const std::filesystem::path& qss_file);

// Reads the application icon and sets it as the application's window icon.
std::optional<QIcon> load_app_icon(QApplication& app);
std::optional<QIcon> load_app_icon(QApplication& app, const std::filesystem::path& icon_file);

// Reads a UTF-8 text resource; RuntimeError when it cannot be opened or is not valid UTF-8.
QString read_utf8_file(const std::filesystem::path& file);
// Reads the style sheet as read_utf8_file does, with each url("icons/...") made absolute (the
// icons folder beside the sheet), since Qt would look for it in the working folder.
QString read_stylesheet(const std::filesystem::path& qss_file);

// True when Qt can reach a display: a platform was chosen explicitly (QT_QPA_PLATFORM) or a
// display server is named in the environment. Always true on Windows and macOS.
bool display_available();

// The whole start-up; returns the event loop's exit code. Without a display it prints one line
// saying so and returns 1 instead of letting Qt abort. With the single argument "--self-check" it
// starts up without showing a window, checks that the Khmer font, the style sheet and the icons are
// found and load and that the main window builds, prints one line per check and returns 0 when all
// passed, 1 otherwise.
int main(int argc, char** argv);

}  // namespace quillsong::desktop
