// Construction, layout, sidebar, secondary windows and the end of the main window.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/api_key_repository.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/widgets/combo_elider.h"
#include "quillsong/interfaces/desktop/windows/sign_in_window.h"

#include <QAudioOutput>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMediaPlayer>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#endif

#include <algorithm>
#include <exception>
#include <optional>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop");

// Groups the studio's windows under one taskbar entry and icon on Windows.
void set_app_user_model_id() {
#ifdef Q_OS_WIN
    SetCurrentProcessExplicitAppUserModelID(L"tamarind.quillsong.1.0");
#endif
}

#ifdef Q_OS_WIN
// Also when the window's module is first loaded, as the shell reads it that early.
const bool kAppUserModelIdSet = (set_app_user_model_id(), true);
#endif

QString resource(const char* relative) {
    return QString::fromStdString(desktop_resource(relative).string());
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

Quillsong::Quillsong() {
    set_app_user_model_id();

    setWindowTitle(QStringLiteral("Studio Tool"));
    setGeometry(100, 100, 1300, 800);

    if (file_exists(desktop_resource(kAppIconResource))) {
        setWindowIcon(QIcon(resource(kAppIconResource)));
    }

    // A saved key becomes the runtime key before anything that may start a run exists.
    _open_api_key_store();

    // Worker pairs and the import path start empty (their defaults).
    _open_source_stores();

    thread_pool = QThreadPool::globalInstance();
    // No update dialog, task or installer path yet; the forced-update flag is false.
    update_service = std::make_unique<UpdateService>();

    sign_in_window = std::make_unique<SignInWindow>(this);
    connect(sign_in_window.get(), &SignInWindow::sign_in_success, this,
            &Quillsong::_on_sign_in_success);
    connect(sign_in_window.get(), &SignInWindow::signed_out, this, &Quillsong::_on_signed_out);
    setting_window = std::make_unique<SettingWindow>(this);
    connect(setting_window.get(), &SettingWindow::data_path_changed, this,
            &Quillsong::_on_data_path_changed);

    const auto& constants = config::constants();
    if (constants.AUTH_AUTO_LOGIN_ENABLED) {
        QTimer::singleShot(0, this, &Quillsong::_try_auto_login);
    }

    heartbeat_timer = new QTimer(this);
    heartbeat_timer->setInterval(
        static_cast<int>(constants.AUTH_HEARTBEAT_INTERVAL_SECONDS * 1000));
    connect(heartbeat_timer, &QTimer::timeout, this, &Quillsong::_send_auth_heartbeat);

    format_guard = false;
    format_timer = new QTimer(this);
    format_timer->setSingleShot(true);
    connect(format_timer, &QTimer::timeout, this, &Quillsong::_apply_text_formatting);

    media_player = new QMediaPlayer(this);
    audio_output = new QAudioOutput(this);
    media_player->setAudioOutput(audio_output);

    pronunciation_list = clean_pronunciation_list(
        load_pronunciation_list().value_or(std::vector<std::pair<std::string, std::string>>{}));

    _build_layout();
    _fit_to_screen();
    center_on_screen();
    _restore_column_widths();
    // Kept when the user lets go of a handle (a drag moves it many times).
    column_keep_timer = new QTimer(this);
    column_keep_timer->setSingleShot(true);
    column_keep_timer->setInterval(500);
    connect(column_keep_timer, &QTimer::timeout, this, &Quillsong::_keep_column_widths);
    connect(column_splitter, &QSplitter::splitterMoved, column_keep_timer,
            qOverload<>(&QTimer::start));
    text_area->setObjectName(QStringLiteral("TextInput"));
    output_info->setObjectName(QStringLiteral("RunOutput"));
    connect(text_area, &QTextEdit::textChanged, this, &Quillsong::_schedule_auto_format);
    draft_timer = new QTimer(this);
    draft_timer->setSingleShot(true);
    draft_timer->setInterval(kDraftIntervalMs);
    connect(draft_timer, &QTimer::timeout, this, &Quillsong::_save_draft);
    connect(text_area, &QTextEdit::textChanged, this, &Quillsong::_schedule_draft_save);
    _connect_source_panels();
    connect(setting_window.get(), &SettingWindow::api_key_changed, this,
            &Quillsong::_update_first_run_hint);

    _apply_style();

    _set_idle_state();
    _refresh_source_list_from_db();
    _refresh_source_done_list_from_db();
    _update_first_run_hint();
    _restore_draft_and_choices();
    _connect_cost_estimate();
    status_label->setText(QStringLiteral("Ready."));
}

Quillsong::~Quillsong() {
    _stop_update_download();
    _shutdown_workers();
}

void Quillsong::_open_api_key_store() {
    api_key_store = std::make_unique<ApiKeyRepository>();
    if (const std::string key = api_key_store->load_key(); !key.empty()) {
        config::set_runtime_api_key(key);
    }
}

void Quillsong::center_on_screen() {
    center_on_primary_screen(this);
}

void Quillsong::_build_layout() {
    auto* central = new QWidget(this);
    auto* root = new QHBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(_build_sidebar());

    stack = new QStackedWidget(central);
    auto* editor_page = new QWidget(stack);
    auto* page = new QHBoxLayout(editor_page);
    page->setContentsMargins(6, 6, 6, 6);
    page->setSpacing(0);
    // Each column scrolls on its own when the window is lower than it, so the window fits a
    // laptop's screen; the user drags the handles between them to share the width.
    const auto scroller = [editor_page](const char* name, QWidget* content) {
        auto* area = new QScrollArea(editor_page);
        area->setObjectName(QString::fromLatin1(name));
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidget(content);
        return area;
    };
    column_splitter = new QSplitter(Qt::Horizontal, editor_page);
    column_splitter->setObjectName(QStringLiteral("ColumnSplitter"));
    column_splitter->setChildrenCollapsible(false);
    column_splitter->setHandleWidth(8);

    // A column's content is narrower than its scroll area by the vertical bar, so that it is never
    // cut at the column's least width.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    QFrame* left = _build_left();
    left->setMinimumWidth(kSourcesMinimumWidth - bar);
    sources_scroll = scroller("SourcesScroll", left);
    sources_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sources_scroll->setMinimumWidth(kSourcesMinimumWidth);

    // The centre panel holds more than a small screen's height (text, run control, player, result
    // card, output, chunks): it scrolls as a whole instead of making the window taller than the
    // screen. A window narrower than its rows gets a horizontal bar rather than cut controls.
    QFrame* center = _build_center();
    center->setMinimumHeight(kCenterMinimumHeight);
    center_scroll = scroller("CenterScroll", center);
    center_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    QFrame* right = _build_right();
    right->setMinimumWidth(kStudioMinimumWidth - bar);
    studio_scroll = scroller("StudioScroll", right);
    studio_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    studio_scroll->setMinimumWidth(kStudioMinimumWidth);

    column_splitter->addWidget(sources_scroll);
    column_splitter->addWidget(center_scroll);
    column_splitter->addWidget(studio_scroll);
    column_splitter->setStretchFactor(0, 0);
    column_splitter->setStretchFactor(1, 1);
    column_splitter->setStretchFactor(2, 0);
    page->addWidget(column_splitter);
    // Drop-down boxes show what fits, cut with "…" and whole in their tooltips and lists, so no
    // column needs more width than the window gives it.
    elide_combo_boxes(editor_page);
    elide_combo_box(url_lang_combo, 5);
    elide_combo_box(url_insert_mode_combo, 5);

    stack->addWidget(editor_page);
    _build_pages();
    root->addWidget(stack);

    setCentralWidget(central);
    setMinimumSize(kWindowMinimumWidth, kWindowMinimumHeight);
}

void Quillsong::_fit_to_screen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    QSize size(1300, 800);
    if (screen != nullptr) {
        // The frame (title bar, borders) is not known before the window is shown: leave room.
        const QRect room = screen->availableGeometry().adjusted(0, 0, -16, -40);
        size = size.boundedTo(room.size()).expandedTo(minimumSize());
    }
    resize(size);
}

void Quillsong::_restore_column_widths() {
    // On a narrow screen the side columns start at their least widths, so the centre fits.
    const bool narrow = width() < 1200;
    const int sources = narrow ? kSourcesMinimumWidth : kSourcesWidth;
    const int studio = narrow ? kStudioMinimumWidth : kStudioWidth;
    QList<int> sizes{sources, std::max(200, width() - 60 - sources - studio - 40), studio};
    if (const std::optional<Json> kept = load_studio_choice(kColumnWidthsKey);
        kept && kept->is_array() && kept->size() == 3) {
        QList<int> read;
        for (const Json& value : *kept) {
            if (value.is_number_integer() && value.get<int>() > 0) {
                read.push_back(value.get<int>());
            }
        }
        if (read.size() == 3) {
            sizes = read;
        }
    }
    column_splitter->setSizes(sizes);
}

void Quillsong::_keep_column_widths() {
    Json widths = Json::array();
    for (const int size : column_splitter->sizes()) {
        widths.push_back(size);
    }
    try {
        save_studio_choice(kColumnWidthsKey, std::move(widths));
    } catch (const std::exception& error) {
        kLog.warning("column widths not kept: %s", error.what());
    }
}

QFrame* Quillsong::_build_sidebar() {
    sidebar = new QFrame(this);
    sidebar->setObjectName(QStringLiteral("Sidebar"));
    sidebar->setFixedWidth(60);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(5, 10, 5, 10);
    layout->setSpacing(15);

    // "Editor", "Search" and "Runs" switch the page (main_window_pages.cpp).
    btn_nav_editor = _create_nav_button(QStringLiteral("docs_icon.png"), QStringLiteral("Editor"));
    btn_nav_search =
        _create_nav_button(QStringLiteral("search_icon.png"), QStringLiteral("Search"));
    btn_nav_remote = _create_nav_button(QStringLiteral("remote_icon.png"), QStringLiteral("Runs"));
    btn_nav_editor->setChecked(true);
    btn_nav_user = _create_nav_button(QStringLiteral("user_icon.png"), QStringLiteral("User"));
    btn_nav_settings =
        _create_nav_button(QStringLiteral("settings_icon.png"), QStringLiteral("Settings"));
    connect(btn_nav_user, &QToolButton::clicked, this, &Quillsong::display_user);
    connect(btn_nav_settings, &QToolButton::clicked, this, &Quillsong::display_settings);

    layout->addWidget(btn_nav_editor);
    layout->addWidget(btn_nav_search);
    layout->addWidget(btn_nav_remote);
    layout->addStretch();
    layout->addWidget(btn_nav_user);
    layout->addWidget(btn_nav_settings);
    return sidebar;
}

QToolButton* Quillsong::_create_nav_button(const QString& icon_name, const QString& tooltip) {
    auto* button = new QToolButton(sidebar);
    button->setToolTip(tooltip);
    button->setFixedSize(48, 48);
    button->setCursor(Qt::PointingHandCursor);
    button->setCheckable(true);
    button->setAutoExclusive(true);
    button->setIconSize(QSize(26, 26));
    const auto icon_file =
        desktop_resource(std::string(kIconsFolderResource) + "/" + icon_name.toStdString());
    if (file_exists(icon_file)) {
        button->setIcon(QIcon(QString::fromStdString(icon_file.string())));
    }
    return button;
}

void Quillsong::_apply_style() {
    const auto qss_file = desktop_resource(kStyleSheetResource);
    if (!file_exists(qss_file)) {
        return;
    }
    try {
        const QString sheet = read_stylesheet(qss_file);
        if (!sheet.trimmed().isEmpty()) {
            setStyleSheet(sheet);
        }
    } catch (const std::exception& error) {
        kLog.warning("style sheet not applied to the window: %s", error.what());
    }
}

void Quillsong::display_user() {
    if (setting_window->isVisible()) {
        setting_window->hide();
    }
    sign_in_window->show();
    sign_in_window->raise();
    sign_in_window->activateWindow();
}

void Quillsong::display_settings() {
    if (sign_in_window->isVisible()) {
        sign_in_window->hide();
    }
    setting_window->show();
    setting_window->raise();
    setting_window->activateWindow();
}

void Quillsong::_on_data_path_changed() {
    _update_first_run_hint();
    // A model the user chose goes along to the new folder, as the stored key does; a model that
    // only came from DEFAULT_MODEL is not written anywhere.
    if (speech_model_chosen) {
        _save_speech_model_choice();
    }
    // The new folder's pronunciation list, when it has one; otherwise the current list goes along.
    if (auto kept = load_pronunciation_list()) {
        pronunciation_list = clean_pronunciation_list(*kept);
    } else if (!pronunciation_list.empty()) {
        try {
            save_pronunciation_list(pronunciation_list);
        } catch (const std::exception& error) {
            status_label->setText(QStringLiteral("Could not keep the pronunciation list: ") +
                                  QString::fromStdString(error_text(error)));
        }
    }
    // A folder whose stores cannot be opened leaves the lists on the stores they show.
    try {
        _open_source_stores();
    } catch (const std::exception& error) {
        output_info->append(QStringLiteral("Source DB open error: ") +
                            QString::fromStdString(error_text(error)));
        return;
    }
    _refresh_source_list_from_db();
    _refresh_source_done_list_from_db();
    // The new folder's cast, when it has one.
    _load_cast();
    _show_cast();
}

void Quillsong::showEvent(QShowEvent* event) {
    center_on_screen();
    QMainWindow::showEvent(event);
}

void Quillsong::closeEvent(QCloseEvent* event) {
    if (draft_timer != nullptr && draft_timer->isActive()) {
        _save_draft();  // the last keystrokes too
    }
    heartbeat_timer->stop();
    _release_heartbeat_pair();
    sign_in_window->_shutdown_threads();
    // Runs, imports, URL conversions and previews must not outlive their threads' owners: a run is
    // cancelled, and every worker thread is asked to end and is never destroyed while it runs.
    _shutdown_workers();
    QMainWindow::closeEvent(event);
}

void Quillsong::_shutdown_workers() {
    if (format_timer != nullptr) {
        format_timer->stop();
    }
    if (media_player != nullptr) {
        media_player->stop();
    }
    if (tts_pair.worker) {
        tts_pair.worker->cancel();
    }
    if (stored_run_pair.worker) {
        stored_run_pair.worker->cancel();
    }
    if (voices_pair.worker) {
        voices_pair.worker->cancel();
    }
    if (cast_design_pair.worker) {
        cast_design_pair.worker->cancel();
    }
    // The window no longer listens: a late result must not open a box over a closed window.
    const auto detach = [this](QObject* worker) {
        if (worker != nullptr) {
            disconnect(worker, nullptr, this, nullptr);
        }
    };
    detach(tts_pair.worker);
    detach(import_pair.worker);
    detach(url_pair.worker);
    detach(preview_pair.worker);
    detach(voices_pair.worker);
    detach(stored_run_pair.worker);
    detach(cast_propose_pair.worker);
    detach(cast_design_pair.worker);
    detach(cast_sample_pair.worker);
    release_pair(tts_pair, kReleaseWaitMs);
    release_pair(stored_run_pair, kReleaseWaitMs);
    release_pair(import_pair, kReleaseWaitMs);
    release_pair(url_pair, kReleaseWaitMs);
    release_pair(preview_pair, kReleaseWaitMs);
    release_pair(voices_pair, kReleaseWaitMs);
    release_pair(cast_propose_pair, kReleaseWaitMs);
    release_pair(cast_design_pair, kReleaseWaitMs);
    release_pair(cast_sample_pair, kReleaseWaitMs);
    if (const int left = running_worker_threads(); left > 0) {
        kLog.info("%d background operation(s) still finishing after the window closed", left);
    }
}

}  // namespace quillsong::desktop
