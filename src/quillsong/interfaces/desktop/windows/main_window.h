#pragma once

// The studio's one main window: a sidebar and the editor page with three panels (sources on the
// left, text and run control in the centre, voice and style on the right). It owns the local
// stores, the background worker pairs, the media player and the two secondary windows.
//
// The class is split by concern over several files:
//   main_window.cpp            construction, layout, sidebar, secondary windows, close
//   main_window_narration.cpp  text area formatting, Run/Stop/Play, run summary, control states
//   main_window_chunks.cpp     run progress, the chunk list with Play/Redo, Resume
//   main_window_voice.cpp      voice and style panel, voice preview
//   main_window_cast.cpp       the cast table, the editor's speaker marks, a line's speaker
//   main_window_sources.cpp    source panels (lists, URL converter rows) and their stores
//   main_window_account.cpp    sign-in reactions and the session heartbeat
//   main_window_update.cpp     software update: dialog, download task, lock, installer start
//
// Threads: every member function runs on the user-interface thread. Workers report through
// queued signals; the window never blocks on a worker except when it closes.
//
// The widget members are public so that the widget tests can drive and inspect the window.

#include "quillsong/application/dto/update_metadata.h"
#include "quillsong/application/usecases/run_preparation.h"
#include "quillsong/application/usecases/run_status.h"
#include "quillsong/application/services/run_progress.h"
#include "quillsong/application/services/update_service.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/interfaces/desktop/workers/update_worker.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAudioOutput;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QMediaPlayer;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QTextEdit;
class QThreadPool;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quillsong {
class ApiKeyRepository;
class SourceRecordRepository;
class SourceDoneRepository;
}  // namespace quillsong

namespace quillsong {
struct DesignedVoice;
}

namespace quillsong::desktop {

class CastPanel;
class ChapterListPanel;
class ChunkListPanel;
class DeliveryChoice;
class FirstRunHint;
class LanguageHint;
class HeartbeatWorker;
class RedoDialog;
class PlayerWidget;
class PreviewTextDialog;
class PronunciationDialog;
class VoiceDesignDialog;
class ResultCard;
class RunsPage;
class SearchPage;
class SettingWindow;
class SignInWindow;
class UpdateDialog;

inline constexpr int kReleaseWaitMs = 3000;
inline constexpr int kFormatDelayMs = 180;
inline constexpr int kBaseFontPoints = 15;
inline constexpr int kKhmerFontPoints = 18;
inline constexpr double kPlaybackVolume = 0.9;
// The centre panel's height below which it scrolls, so the text area keeps a usable size.
inline constexpr int kCenterMinimumHeight = 1050;
// The window's smallest size: it fits a 1024 x 700 screen with its frame.
inline constexpr int kWindowMinimumWidth = 960;
inline constexpr int kWindowMinimumHeight = 640;
// The side columns' narrowest and first widths; the centre takes the rest.
inline constexpr int kSourcesMinimumWidth = 220;
inline constexpr int kStudioMinimumWidth = 215;
inline constexpr int kSourcesWidth = 250;
inline constexpr int kStudioWidth = 290;
// The key under which the column widths are kept (support/studio_settings.h).
inline constexpr const char* kColumnWidthsKey = "column_widths";
// The panel's kept choices (support/studio_settings.h) and the editor's draft in the data folder.
inline constexpr const char* kPanelChoicesKey = "panel_choices";
inline constexpr const char* kDraftFileName = "draft.txt";
// How often, at most, the draft is written while the user types.
inline constexpr int kDraftIntervalMs = 3000;
// The editor's cast (who speaks each quoted line) in the data folder, beside the draft.
inline constexpr const char* kCastFileName = "cast.json";
// The editor's speaker marks follow the text this long after the last change.
inline constexpr int kCastMarkDelayMs = 250;

// The draft file of the current data root.
std::filesystem::path draft_path();
// The cast file of the current data root.
std::filesystem::path cast_path();

// Where each line of `cast` stands in `text` (the editor's plain text), as [begin, end) positions
// of the text's UTF-16 units: at its byte offsets when the text there is still the line's,
// otherwise at the next place after the previous line where its words are found; {-1, -1} when
// they are not found.
std::vector<std::pair<int, int>> cast_line_positions(const QString& text,
                                                     const application::Cast& cast);

class Quillsong : public QMainWindow {
    Q_OBJECT

  public:
    Quillsong();
    ~Quillsong() override;

    // Moves the window so that its frame's centre lies on the centre of the primary screen's
    // available area.
    void center_on_screen();

    // Test seam for the "Add..." file dialog: the handler gets the parent, the dialog's title and
    // its filter and returns the chosen file, or an empty text when the user cancelled. An empty
    // function restores the system's file dialog.
    using FileDialogHandler =
        std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;
    void set_file_dialog_handler(FileDialogHandler handler);

    // --- Sidebar and page (main_window.cpp) ----------------------------------------------------
    QFrame* sidebar = nullptr;
    QStackedWidget* stack = nullptr;
    // The editor page's three columns (sources, text and run, studio); the user's widths are kept.
    QSplitter* column_splitter = nullptr;
    QScrollArea* center_scroll = nullptr;
    QScrollArea* studio_scroll = nullptr;
    QScrollArea* sources_scroll = nullptr;
    QTimer* column_keep_timer = nullptr;
    // Exports run `run_id` through the export dialog (windows/main_window_delivery.cpp): the one
    // path of the result card, the Runs page and Sources Done.
    void export_run(const QString& run_id);
    // The chapter list beside the editor (panels/chapter_list_panel.h), refreshed 400 ms after
    // the text changes and before each run.
    QSplitter* editor_splitter = nullptr;
    ChapterListPanel* chapter_list = nullptr;
    QTimer* chapter_timer = nullptr;
    void _refresh_chapter_list();
    // The draft of the editor and the panel's kept choices (windows/main_window_drafts.cpp).
    QTimer* draft_timer = nullptr;  // single-shot, kDraftIntervalMs
    bool restoring_choices = false;
    void _restore_draft_and_choices();
    void _schedule_draft_save();
    void _save_draft();
    void _keep_panel_choices();
    // The kept column widths, or the first ones for the window's present width.
    void _restore_column_widths();
    void _keep_column_widths();
    QToolButton* btn_nav_editor = nullptr;
    QToolButton* btn_nav_search = nullptr;
    QToolButton* btn_nav_remote = nullptr;  // "Runs"
    SearchPage* search_page = nullptr;      // page 1 of the stack
    RunsPage* runs_page = nullptr;          // page 2 of the stack
    QToolButton* btn_nav_user = nullptr;
    QToolButton* btn_nav_settings = nullptr;

    // --- Source panels (main_window_sources.cpp) ------------------------------------------------
    QListWidget* source_list = nullptr;
    QPushButton* btn_add_source = nullptr;
    QPushButton* btn_remove_source = nullptr;
    QListWidget* source_done_list = nullptr;
    QPushButton* btn_update_source_done = nullptr;
    QPushButton* btn_remove_source_done = nullptr;
    QPushButton* btn_export_done =
        nullptr;  // "Export..." of the selected run (windows/main_window_delivery.cpp)
    QLineEdit* url_input = nullptr;
    QPushButton* btn_convert_url = nullptr;
    QPushButton* btn_clear_url = nullptr;
    QComboBox* url_lang_combo = nullptr;
    QComboBox* url_insert_mode_combo = nullptr;
    QPushButton* btn_clear_imported_text = nullptr;
    QCheckBox* chk_allow_fallback = nullptr;

    // --- Narration panel (main_window_narration.cpp) -------------------------------------------
    FirstRunHint* first_run_hint = nullptr;  // hidden once an API key is available
    QTextEdit* text_area = nullptr;
    // Under the editor: the text's script disagrees with the language box, with a one-click
    // switch to the language that suits it.
    LanguageHint* language_hint = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    // Beside Run: "Estimate: about $0.39 · 12 requests · 0:14:05 of speech".
    QLabel* cost_estimate = nullptr;
    QTimer* estimate_timer = nullptr;  // single-shot, after the last change
    std::string last_estimate_key;     // what `last_estimate` was computed for
    Json last_estimate = nullptr;
    QPushButton* btn_run = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_play = nullptr;
    DeliveryChoice* delivery_choice = nullptr;  // "Delivery" beside Run (widgets/delivery_choice.h)
    QTextEdit* output_info = nullptr;
    PlayerWidget* player = nullptr;     // the final file, a done record's, a preview or a chunk
    ResultCard* result_card = nullptr;  // the last finished run; hidden before one
    QPushButton* btn_preview_text = nullptr;
    QPushButton* btn_pronunciation = nullptr;
    QPointer<PreviewTextDialog> preview_text_dialog;     // the open one, null when closed
    QPointer<PronunciationDialog> pronunciation_dialog;  // the open one, null when closed
    // Term -> spoken form for every run (kept in settings.json in the data folder).
    std::vector<std::pair<std::string, std::string>> pronunciation_list;

    // --- Run progress and the chunk list (main_window_chunks.cpp) -------------------------------
    // Beside the progress bar while a run's chunks are made: "25% · chunk 4/12 · elapsed 0:31 ·
    // left ~1:33".
    QLabel* progress_text = nullptr;
    ChunkListPanel* chunk_list = nullptr;  // hidden until a run is shown
    QPointer<RedoDialog> redo_dialog;      // the open Redo box, null when none
    RunProgressClock run_progress_clock;   // of the run under way
    // When the last run started: the run folder whose manifest was written since is the run a
    // cancelled or failed run left to resume.
    std::filesystem::file_time_type run_started_at{};

    // --- Voice and style panel (main_window_voice.cpp) -----------------------------------------
    QComboBox* workflow_combo = nullptr;
    QComboBox* tts_model_combo = nullptr;
    QComboBox* category_combo = nullptr;
    QComboBox* voice_combo = nullptr;
    QPushButton* btn_preview_voice = nullptr;
    QPushButton* btn_design_voice = nullptr;          // "Design a voice..."
    QPointer<VoiceDesignDialog> voice_design_dialog;  // the open one, null when closed
    QComboBox* pacing_combo = nullptr;
    QComboBox* profile_combo = nullptr;
    QComboBox* lang_combo = nullptr;
    QComboBox* pron_combo = nullptr;
    QPushButton* btn_open_trace = nullptr;
    QPushButton* btn_open_folder = nullptr;
    QCheckBox* check_google = nullptr;
    QCheckBox* check_comfyui = nullptr;
    QComboBox* prompt_model_combo = nullptr;
    QPushButton* btn_open_prompt = nullptr;

    // --- The cast (main_window_cast.cpp) -------------------------------------------------------
    // Under the editor: the cast table with Propose / Design voices; the editor marks each quoted
    // line in its speaker's colour, and a click on a marked line changes its speaker.
    CastPanel* cast_panel = nullptr;
    std::optional<application::Cast> cast;        // kept in cast_path() at each change
    std::vector<std::pair<int, int>> cast_marks;  // per cast line, in the editor (see above)
    QTimer* cast_mark_timer = nullptr;            // single-shot, kCastMarkDelayMs
    QPointer<QMenu> speaker_menu;                 // the open "Spoken by" menu, null when none
    QPoint speaker_press_at;                      // where the left button went down
    WorkerPair<CastProposeWorker> cast_propose_pair;
    WorkerPair<CastDesignWorker> cast_design_pair;
    WorkerPair<CastSampleWorker> cast_sample_pair;
    // The cast a run speaks with: the kept one, when it has characters and the box is ticked.
    std::optional<application::Cast> _cast_for_run() const;
    // The index of the cast line marked at an editor position, or -1.
    int _cast_line_at(int position) const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // --- Playback, timers, secondary windows ----------------------------------------------------
    QMediaPlayer* media_player = nullptr;
    QAudioOutput* audio_output = nullptr;
    QTimer* format_timer = nullptr;
    QTimer* heartbeat_timer = nullptr;
    WorkerPair<HeartbeatWorker> heartbeat_pair;  // the running heartbeat, empty when none
    std::unique_ptr<SignInWindow> sign_in_window;
    std::unique_ptr<SettingWindow> setting_window;
    QThreadPool* thread_pool = nullptr;

    // --- Stores (opened at construction; the source stores again after a data-folder change) ----
    std::unique_ptr<ApiKeyRepository> api_key_store;
    std::unique_ptr<SourceRecordRepository> source_store;
    std::unique_ptr<SourceDoneRepository> source_done_store;

    // --- Worker pairs (each empty when idle)
    // ------------------------------------------------------
    WorkerPair<TTSWorker> tts_pair;
    WorkerPair<ImportWorker> import_pair;
    WorkerPair<UrlWorker> url_pair;
    WorkerPair<PreviewWorker> preview_pair;
    WorkerPair<VoicesWorker> voices_pair;  // reads the designed voices for the picker
    // The designed voices the picker lists under "Your voices"; why the API was not read.
    std::vector<ListedDesignedVoice> designed_voices;
    QString voices_offline_reason;
    WorkerPair<StoredRunWorker> stored_run_pair;       // a resume or a redo
    std::optional<std::filesystem::path> import_path;  // the file being imported
    // The chapters of the editor's text as an import or a loaded source record left it; a run
    // of exactly that text keeps them, an edited text runs without.
    struct EditorChapters {
        QString text;
        ChapterMarks marks;
        ImportReport report;  // what the import of the text left out or changed
    };
    std::optional<EditorChapters> editor_chapters;
    QString url_in_conversion;  // the address being converted

    // --- The last run's results
    // --------------------------------------------------------------------
    std::optional<std::filesystem::path> last_final_path;
    std::optional<std::filesystem::path> last_trace_path;
    std::optional<std::filesystem::path> last_output_dir;
    PromptPaths last_prompt_paths;

    bool format_guard = false;
    // Whether the speech model was chosen by the user (picked, or read from settings.json) rather
    // than taken from DEFAULT_MODEL; only a choice is kept in the data folder.
    bool speech_model_chosen = false;

    // --- Software update (main_window_update.cpp) ---------------------------------------------
    std::unique_ptr<UpdateService> update_service;
    QPointer<UpdateDialog> update_dialog;  // the open dialog, null when none
    UpdateTaskHandle update_task;          // the running download, empty when none
    // A download whose dialog was closed: cancelled, still ending on the pool. No new download
    // starts before it has ended, as both would write the same file.
    UpdateTaskHandle cancelled_update_task;
    std::optional<std::filesystem::path> downloaded_installer_path;
    std::optional<UpdateMetadata> update_metadata;  // what the open dialog offers
    bool force_update_active = false;               // the open dialog is a forced update

    // Status line after a finished run: "Done.", or a "needs attention" text naming the rejected
    // chunks when the result needs attention.
    static QString _run_done_status(const TTSResult& result);
    // Run summary shown in the output box after a run: the model used and, when the result needs
    // attention, a warning naming the rejected chunks with one line of reasons per chunk.
    static QString _build_run_output_text(const QString& workflow, const QString& khmer_text,
                                          const TTSResult& result, const PromptPaths& prompt_paths);
    // Whether a Gemini API key is available: one connected in the settings, or GEMINI_API_KEY.
    static bool _api_key_available();
    // A failure text for a message box: the missing-key message gets the folder-first line added
    // while no data folder is chosen (the settings' key section is disabled until then).
    QString _explain_missing_key(const QString& error_msg) const;
    // (code points, lines) of a text; see main_window_narration.cpp for the line rules.
    static std::pair<int, int> _text_stats(const QString& text);
    // The record type of an imported file, from its suffix: "image", "video", "audio" or "text".
    static std::string _detect_record_type(const std::filesystem::path& path);
    // The language codes the transcript language box selects, for imports and URL conversions.
    std::vector<std::string> _selected_url_languages() const;
    // The model picker's item text and tooltip for a speech model id, from the model catalogue:
    // "gemini-3.8-flash-tts (GA, reads text verbatim)"; an id outside it is "<id> (not in
    // catalogue)".
    static QString _speech_model_label(const std::string& model_id);
    static QString _speech_model_tooltip(const std::string& model_id);
    // The picked speech model's id; absent when the picker is empty.
    std::optional<std::string> _selected_speech_model() const;

  public slots:
    void display_user();
    void display_settings();
    void _on_data_path_changed();

    // Narration panel and run control.
    void on_run();
    void on_stop();
    void on_play_final();
    void on_status(const QString& message);
    void on_failed(const QString& error_msg);
    void on_cancelled();
    void on_finished(const quillsong::desktop::RunOutcome& payload);
    void on_open_trace();
    void on_open_folder();
    void on_open_prompt();
    void _set_running_state();
    void _set_idle_state();
    void _set_import_running_state();
    void _set_import_idle_state();
    void _schedule_auto_format();
    void _apply_text_formatting();
    // Shows or hides the language hint for the editor's text and the language box's key.
    void _update_language_hint();
    // Ticks the first-run steps done and hides the hint once a key is available.
    void _update_first_run_hint();
    // The sidebar's pages (main_window_pages.cpp): 0 editor, 1 search, 2 runs.
    void show_page(int index);
    // Opens a search hit in the editor: a source or done record, or a run folder's text.
    void _open_search_hit(const QString& kind, const QString& key);
    // "Preview Text": the dry run of the editor's text with the panel's choices and the
    // pronunciation list, shown in its dialog (computed on a worker).
    void on_preview_text();
    // --- What a run costs (main_window_cost.cpp) --------------------------------------------
    // The dry run's request for `text` with the panel's choices and the pronunciation list.
    RunPreparationRequest _preparation_request(const QString& text) const;
    // Keeps the estimate beside Run up to date with the text and the choices.
    void _connect_cost_estimate();
    // Computes the estimate of the editor's text on a worker, then shows it.
    void _refresh_cost_estimate();
    void _show_cost_estimate(const Json& estimate);
    // True when a run of `text` may start: its estimate is at most CONFIRM_COST_USD, or the user
    // said Yes to starting it anyway.
    bool _confirm_run_cost(const QString& text);
    // "Pronunciation...": opens the list's editor; its "Save" keeps the list.
    void on_edit_pronunciation();
    // Keeps the list for the next runs and in the data folder; a failure to write is said in the
    // status line, and the list still holds for this session.
    void _save_pronunciation_list(const std::vector<std::pair<std::string, std::string>>& list);

    // Run progress, the chunk list, Redo and Resume.
    void on_run_progress(int chunk, int total);
    void on_chunk_play(int chunk);
    void on_chunk_redo(int chunk);
    void on_resume_run(const QString& run_id);
    void on_stored_run_finished(const quillsong::TTSResult& result);
    void on_stored_run_failed(const QString& error_msg);
    void on_stored_run_cancelled();
    // Shows the run of `run_dir` in the chunk list; false (list hidden) when it has no manifest.
    bool _show_run_chunks(const std::filesystem::path& run_dir);

    // Voice and style panel.
    void _populate_voice_combo();
    // Reads the designed voices on a worker; the picker is filled again when they arrive.
    void refresh_voice_list();
    // Opens "Design a voice"; its sample plays in the studio's player, a saved voice is picked.
    void on_design_voice();
    void _on_designed_voice_saved(const quillsong::DesignedVoice& voice);
    void _on_voices_listed(const QList<ListedDesignedVoice>& voices, const QString& offline_reason);
    // Fills the model picker from the catalogue and selects the kept choice, else DEFAULT_MODEL.
    void _populate_speech_model_combo();
    void _on_speech_model_changed(int index);
    // The picker's tooltip: the picked item's whole text and what the model does.
    void _show_speech_model_tooltip();
    // Writes the picked model to settings.json in the current data folder; a failure is shown in
    // the status line and the pick still holds for this session.
    void _save_speech_model_choice();
    void _on_category_changed(int index);
    void on_preview_voice();
    void _on_preview_finished(const QString& wav_path);
    void _on_preview_failed(const QString& error_msg);

    // The cast table and the marked editor (main_window_cast.cpp).
    void on_propose_cast();
    void _on_cast_proposed(const QString& cast_json, const QString& note);
    void _on_cast_propose_failed(const QString& error_msg);
    void on_design_cast_voices();
    void _on_cast_voice_ready(const QString& character, const QString& voice, bool designed,
                              const QString& cast_json);
    void _on_cast_voices_designed(const QString& cast_json, int designed);
    void _on_cast_voices_failed(const QString& error_msg, const QString& cast_json);
    void _on_cast_voice_changed(const QString& speaker, const QString& voice);
    void on_cast_sample(const QString& speaker);
    void _on_cast_sample_finished(const QString& wav_path);
    void _on_cast_sample_failed(const QString& error_msg);
    // Gives the cast line `line` to `speaker` ("narrator" or a character) and keeps the cast.
    void _set_line_speaker(int line, const QString& speaker);
    // Opens the "Spoken by" menu of a cast line at a screen position.
    void _show_speaker_menu(int line, const QPoint& global_pos);
    // Marks the cast's lines in the editor (extra selections: the text itself is not changed).
    void _mark_cast_lines();
    // Reads the data folder's cast (none when it has no file or it cannot be read).
    void _load_cast();
    // Writes the cast to the data folder; a failure is said in the status line.
    void _save_cast();
    // Shows the cast in the table and marks the editor.
    void _show_cast();

    // Source panels: imports, URL conversions and the two lists.
    void on_add_source();
    void on_import_finished(const QString& text, const QString& method_label,
                            const QString& chapters_json = QString(),
                            const QString& report_json = QString());
    void on_import_failed(const QString& error_msg);
    void on_convert_url();
    void _start_url_worker(const QString& url, bool allow_fallback);
    void on_url_finished(const QString& text, const QString& method_label);
    void on_url_failed(const QString& error_msg);
    void on_url_no_transcript(const QString& error_msg);
    void on_clear_url();
    void on_clear_imported_text();
    void on_source_clicked(QListWidgetItem* item);
    void on_remove_source();
    void on_source_done_clicked(QListWidgetItem* item);
    void on_source_done_double_clicked(QListWidgetItem* item);
    void on_update_source_done();
    void on_remove_source_done();
    // "Export...": the selected done run as MP3/M4B/Opus/FLAC (main_window_delivery.cpp).
    void on_export_done();
    // Puts an imported text into the text area by the insert mode ("Append" or "Replace"); its
    // chapters, when it has some, become the editor's (shifted past any text before it), and so
    // does its import report.
    void _insert_imported_text(const QString& text, const ChapterMarks& chapters = {},
                               const ImportReport& report = {});
    // The editor's chapters for a run of `text` (the editor's trimmed text), or none.
    ChapterMarks _chapters_for_run(const QString& text) const;
    // The import report of the editor's text for a run of `text`, or none (as the chapters).
    ImportReport _import_report_for_run(const QString& text) const;
    // Records an imported text in the source store: (record number, warning), exactly one set.
    std::pair<std::optional<std::int64_t>, std::optional<QString>> _record_source_entry(
        const QString& text, const std::string& record_type = "text",
        const std::string& source_path = "manual", const ChapterMarks& chapters = {},
        const ImportReport& report = {});
    // Source lists (refilled at start, after a run and after a data-folder change).
    void _refresh_source_list_from_db();
    void _refresh_source_done_list_from_db();

    // Sign-in reactions and the session heartbeat.
    void _on_sign_in_success(const QVariantMap& profile);
    void _on_signed_out();
    void _try_auto_login();
    void _start_auth_heartbeat();
    void _stop_auth_heartbeat();
    void _send_auth_heartbeat();
    void _on_heartbeat_revoked(const QString& code, const QString& detail);
    void _on_auth_heartbeat_update(const QVariantMap& result);
    void _on_heartbeat_error(const QString& message);

    // Software update. open_force_update_dialog is the entry point of an update demand (the
    // session heartbeat's "UPDATE_REQUIRED"); it opens no dialog when the versions do not justify
    // an update, or when a forced update has no usable address.
    void open_force_update_dialog(const quillsong::UpdateMetadata& metadata);
    void start_force_update_download(const quillsong::UpdateMetadata& metadata);
    void pause_force_update_download();
    void on_update_progress(qint64 downloaded, qint64 total, double speed, qint64 eta, int percent);
    void on_update_state_changed(const QString& state, const QString& message);
    void on_update_paused();
    void on_update_failed(const QString& message);
    void on_update_finished(const QString& path);
    void install_downloaded_update();
    void _set_app_locked_for_update(bool locked);
    void enable_main_features_after_update();
    void _on_update_dialog_closed();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QToolButton* _create_nav_button(const QString& icon_name, const QString& tooltip);
    void _apply_style();
    void _build_layout();
    // The first size: 1300 x 800, or the screen's available area when that is smaller.
    void _fit_to_screen();
    QFrame* _build_sidebar();
    void _build_pages();
    QFrame* _build_left();
    QFrame* _build_center();
    // The cast table under the editor, and the editor's speaker marks and menu.
    void _build_cast_panel(QVBoxLayout* layout);
    QFrame* _build_right();
    void _build_url_converter(QVBoxLayout* layout);
    void _build_chunk_list(QVBoxLayout* layout);
    // The progress bar back to a busy indicator, the run's clock to zero.
    void _reset_run_progress();
    // After a cancelled or failed run: shows the run it left in the chunk list and says in the
    // output box how to resume it. `run_id`: the run when known (a resume or a redo), else the
    // newest run written since the run started.
    // After a run, resume or redo that stopped (`how` CANCELLED or FAILED, `why` the error text):
    // records how the run stopped when it is not finished, shows its chunks and, when it can be
    // resumed, how. The run is `run_id`, or the newest written since the run started.
    void _tell_how_to_resume(const std::optional<std::string>& run_id, RunCondition how,
                             const QString& why = {});
    void _start_stored_run(const StoredRunParams& params);
    // Adds a resumed run to the done store unless a record already names its final file.
    std::optional<QString> _record_resumed_run(const TTSResult& result);
    void _connect_source_panels();
    // Which store _load_record_into_text_area reads.
    enum class RecordStore { kSource, kDone };
    void _load_record_into_text_area(std::int64_t record_no, RecordStore store,
                                     const QString& label);
    // The status line after an import or a conversion ("Imported via" or "Converted via").
    void _report_imported_text(const QString& verb, const QString& text,
                               const QString& method_label, const std::string& record_type,
                               const std::string& source_path, const ChapterMarks& chapters = {},
                               const ImportReport& report = {});
    QString _choose_source_file();
    void _open_api_key_store();
    void _open_source_stores();
    void _release_heartbeat_pair();
    // Whether a signal of a download task concerns the open dialog; forgets the task on its
    // terminal signal (`terminal`). Logs and ignores late signals.
    bool _accept_update_signal(bool terminal, const char* what);
    // Pauses a running download (its partial file stays for the next start); used at the end.
    void _stop_update_download();
    // Loads the file into the player (unless it is loaded) and plays it; false without an audio
    // device, which the player reports in the status line.
    bool _play_file(const std::filesystem::path& path, const QString& title);
    // Opens a file or folder with the system's handler; a failure is said in the status line.
    void _open_in_system(const QString& path);
    // Adds a finished run to the done store and refills the done list; the error line on failure.
    std::optional<QString> _record_done_run(const RunOutcome& outcome);
    // Cancels a run, stops listening to every worker and lets each thread end on its own; used
    // by closeEvent and the destructor.
    void _shutdown_workers();

    FileDialogHandler file_dialog_;
};

}  // namespace quillsong::desktop
