// The centre panel: text area with Khmer-aware formatting, Run/Stop/Play Final, the synthesis
// worker's handlers, the run summary and the control states.
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"
#include "quillsong/interfaces/desktop/widgets/flow_row.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/services/run_choices.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/application/services/run_timeline.h"
#include "quillsong/interfaces/desktop/pages/runs_page.h"
#include "quillsong/interfaces/desktop/panels/chapter_list_panel.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/panels/chunk_list_panel.h"
#include "quillsong/interfaces/desktop/panels/first_run_hint.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/widgets/language_hint.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/interfaces/desktop/widgets/status_line.h"

#include <QAudioOutput>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMediaPlayer>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QSplitter>
#include <QStringDecoder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace quillsong::desktop {

namespace {

// Reads the bytes as UTF-8, which is what QString::fromStdString expects; text in another encoding
// would come out garbled.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// False for an unset optional, an empty path and a path the file system cannot look up: the
// error_code overload reports a failure instead of throwing, so button handlers and state setters
// can call this without a try. The error itself is dropped. A plain path converts to the optional
// by itself, as in on_open_prompt.
bool path_exists(const std::optional<std::filesystem::path>& path) {
    std::error_code error;
    return path && !path->empty() && std::filesystem::exists(*path, error);
}

// A null widget is skipped, so the control-state methods can run while a part of the window has
// not been built.
void set_enabled(QWidget* widget, bool enabled) {
    if (widget != nullptr) {
        widget->setEnabled(enabled);
    }
}

// The Khmer block, 128 code points from U+1780 to U+17FF. It lies wholly in the Basic Multilingual
// Plane, so _apply_text_formatting can test single UTF-16 units: a surrogate half never falls in
// this range. Spaces, Latin digits and the separate Khmer Symbols block are outside it.
bool is_khmer(char32_t code_point) {
    return code_point >= 0x1780 && code_point <= 0x17FF;
}

// A text value inside a mapping: single quotes unless the text holds a single quote and no
// double quote; backslashes and control characters escaped.
std::string quoted_text(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // For example, it's becomes "it's" in double quotes with nothing escaped. A text with both
    // kinds of quote is put in single quotes, and then only its single quotes get a backslash.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up,
    // fail the c < 0x20 test below and pass through unchanged. As signed chars they would be
    // negative and each would be written as a hex escape.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    // The escape needs five bytes: backslash, x, two hex digits and the closing
                    // zero. The byte 0x1b, for instance, is written as \x1b.
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

// Declared ahead because mapping_text and value_text call each other to follow nested values.
std::string value_text(const Json& value, bool nested);

// Writes a mapping on one line in the order the JSON object iterates its keys: an object with a =
// 1 and b = "x" gives {'a': 1, 'b': 'x'}, and an empty one gives {}. Values are passed on as
// nested, so their texts are quoted like the keys.
std::string mapping_text(const Json& mapping) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : mapping.items()) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += quoted_text(key) + ": " + value_text(item, true);
    }
    return out + "}";
}

// A metric value: at the top level a text stands as it is; inside a mapping or list it is quoted.
std::string value_text(const Json& value, bool nested) {
    if (value.is_object()) {
        return mapping_text(value);
    }
    // List items count as nested even when the list itself stands at the top level, so a list of
    // "a", true and null gives ['a', True, None].
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += (i > 0 ? ", " : "") + value_text(value[i], true);
        }
        return out + "]";
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return nested ? quoted_text(text) : text;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    if (value.is_null()) {
        return "None";
    }
    // Has to come before the dump below, so that fractions are written by repr_text and only the
    // remaining numbers by the JSON library.
    if (value.is_number_float()) {
        return repr_text(value.get<double>());
    }
    return value.dump();  // whole numbers
}

// The numbers of the rejected chunks, in the result's order.
QStringList rejected_chunk_numbers(const TTSResult& result) {
    // An empty result means that no chunk can be named, and both callers then fall back to a
    // general warning. Otherwise there is one text per entry, so the count that picks singular or
    // plural wording matches the rejected chunks.
    QStringList numbers;
    if (!result.rejected_chunks.is_array()) {
        return numbers;
    }
    for (const Json& entry : result.rejected_chunks) {
        // The is_object test comes first because value() throws on anything but an object. An
        // entry without a chunk number is kept and shown as "?" rather than dropped.
        const Json chunk = entry.is_object() ? entry.value("chunk", Json()) : Json();
        numbers << qtext(chunk.is_null() ? std::string("?") : value_text(chunk, false));
    }
    return numbers;
}

// "- chunk 3: too_silent: ...; no_speech: ..." for one rejected chunk: its reasons, in order.
QString rejected_chunk_line(const Json& entry) {
    // Takes the same care with odd entries as rejected_chunk_numbers: a missing number shows as
    // "?", and a missing, empty or non-list "reasons" ends up as "no reason recorded".
    const Json chunk = entry.is_object() ? entry.value("chunk", Json()) : Json();
    const Json reasons = entry.is_object() ? entry.value("reasons", Json()) : Json();
    QStringList texts;
    if (reasons.is_array()) {
        for (const Json& reason : reasons) {
            texts << qtext(value_text(reason, false));
        }
    }
    // Both texts go into one arg() call, which fills the places in a single pass. With chained
    // calls, a %2 inside the first text would be taken for a place to fill.
    return QStringLiteral("- chunk %1: %2")
        .arg(qtext(chunk.is_null() ? std::string("?") : value_text(chunk, false)),
             texts.isEmpty() ? QStringLiteral("no reason recorded")
                             : texts.join(QStringLiteral("; ")));
}

}  // namespace

// --- Layout
// ---------------------------------------------------------------------------------------

QFrame* Quillsong::_build_center() {
    // Builds the centre column from top to bottom; the order of the addWidget, addLayout and
    // _build_ calls is the order on screen. Nearly every widget is kept in a member, because the
    // run handlers and control states further down reach them there, while panel owns them as
    // their Qt parent.
    auto* panel = new QFrame(this);
    auto* layout = new QVBoxLayout(panel);

    first_run_hint = new FirstRunHint(panel);
    connect(first_run_hint->btn_open_settings, &QPushButton::clicked, this,
            &Quillsong::display_settings);
    layout->addWidget(first_run_hint);

    _build_url_converter(layout);

    // The text's own actions sit on its heading row, so the run row stays narrow; the row wraps
    // in a narrow centre.
    auto* text_row = new FlowRow;
    text_row->addWidget(new QLabel(QStringLiteral("Text"), panel));
    btn_preview_text = new QPushButton(QStringLiteral("Preview Text"), panel);
    btn_preview_text->setToolTip(
        QStringLiteral("Show the text as it will be spoken, cut into chunks, with each chunk's "
                       "request. Nothing is sent."));
    btn_pronunciation = new QPushButton(QStringLiteral("Pronunciation..."), panel);
    btn_pronunciation->setToolTip(
        QStringLiteral("Terms and how to say them, applied to every run"));
    // "Clear Imported Text" sits with the text's actions, so the URL rows fit a narrow centre.
    btn_clear_imported_text = new QPushButton(QStringLiteral("Clear Imported Text"), panel);
    text_row->addWidget(btn_preview_text);
    text_row->addWidget(btn_pronunciation);
    text_row->addWidget(btn_clear_imported_text);
    layout->addLayout(text_row);
    connect(btn_preview_text, &QPushButton::clicked, this, &Quillsong::on_preview_text);
    connect(btn_pronunciation, &QPushButton::clicked, this, &Quillsong::on_edit_pronunciation);
    text_area = new QTextEdit(panel);
    text_area->setPlaceholderText(QStringLiteral("Paste or type text here..."));
    // The chapter list stands beside the editor when the text has chapters.
    editor_splitter = new QSplitter(Qt::Horizontal, panel);
    editor_splitter->setObjectName(QStringLiteral("EditorSplitter"));
    // Neither side can be dragged down to nothing, so the editor and a shown chapter list both
    // stay in sight.
    editor_splitter->setChildrenCollapsible(false);
    editor_splitter->addWidget(text_area);
    chapter_list = new ChapterListPanel(editor_splitter);
    chapter_list->setMinimumWidth(150);
    editor_splitter->addWidget(chapter_list);
    // Width gained or lost on resizing is shared three to one in favour of the editor.
    editor_splitter->setStretchFactor(0, 3);
    editor_splitter->setStretchFactor(1, 1);
    // The stretch of 1 gives the spare height of the column to the editor, the one widget added
    // here with a stretch.
    layout->addWidget(editor_splitter, 1);
    chapter_timer = new QTimer(this);
    // A single-shot timer that every text change starts anew, so the chapters are looked for once,
    // 400 ms after the last change. Changes at 0, 300 and 600 ms lead to one refresh at 1000 ms,
    // not three.
    chapter_timer->setSingleShot(true);
    chapter_timer->setInterval(400);
    connect(chapter_timer, &QTimer::timeout, this, &Quillsong::_refresh_chapter_list);
    // QTimer::start has several overloads; qOverload<>() picks the one without arguments, which
    // uses the interval set above.
    connect(text_area, &QTextEdit::textChanged, chapter_timer, qOverload<>(&QTimer::start));
    language_hint = new LanguageHint(panel);
    layout->addWidget(language_hint);
    _build_cast_panel(layout);
    // The mismatch is worked out again at the click instead of being remembered from when the hint
    // was shown, because the text or the language may have changed since. If there is none by
    // then, the language stays as it is and the hint is simply brought up to date.
    connect(language_hint, &LanguageHint::switch_requested, this, [this] {
        if (const auto mismatch =
                script_mismatch(text_area->toPlainText().toStdString(), choice_key(lang_combo))) {
            select_choice(lang_combo, mismatch->suggested_language);
        }
        _update_language_hint();
    });

    progress = new QProgressBar(panel);
    progress->setRange(0, 0);  // busy indicator
    progress->hide();
    progress_text = new QLabel(panel);
    progress_text->hide();
    auto* progress_row = new QHBoxLayout;
    progress_row->addWidget(progress, 1);
    progress_row->addWidget(progress_text);
    layout->addLayout(progress_row);

    status_label = new StatusLine(QStringLiteral("Ready."), panel);
    layout->addWidget(status_label);

    // Wraps in a narrow centre; the Delivery choice keeps its label beside it.
    auto* buttons = new FlowRow;
    btn_run = new QPushButton(QStringLiteral("Run"), panel);
    btn_run->setObjectName(QStringLiteral("Primary"));
    btn_stop = new QPushButton(QStringLiteral("Stop"), panel);
    btn_play = new QPushButton(QStringLiteral("Play Final"), panel);
    buttons->addWidget(btn_run);
    buttons->addWidget(btn_stop);
    buttons->addWidget(btn_play);
    delivery_choice = new DeliveryChoice(panel);
    buttons->addWidget(
        kept_together({new QLabel(QStringLiteral("Delivery"), panel), delivery_choice}, panel));
    layout->addLayout(buttons);
    cost_estimate = new QLabel(panel);
    cost_estimate->setObjectName(QStringLiteral("CostEstimate"));
    layout->addWidget(cost_estimate);

    // The player takes media_player and audio_output as they are at this moment, so both have to
    // be set up before the centre is built.
    player = new PlayerWidget(media_player, audio_output, panel);
    connect(player, &PlayerWidget::message, this, &Quillsong::on_status);
    layout->addWidget(player);
    connect(btn_run, &QPushButton::clicked, this, &Quillsong::on_run);
    connect(btn_stop, &QPushButton::clicked, this, &Quillsong::on_stop);
    connect(btn_play, &QPushButton::clicked, this, &Quillsong::on_play_final);

    // The card has no actions of its own here: its signals lead to the same slots as the window's
    // buttons, and its export goes straight to export_run with the run it names.
    result_card = new ResultCard(panel);
    connect(result_card, &ResultCard::play_requested, this, &Quillsong::on_play_final);
    connect(result_card, &ResultCard::open_folder_requested, this, &Quillsong::on_open_folder);
    connect(result_card, &ResultCard::message, this, &Quillsong::on_status);
    connect(result_card, &ResultCard::export_requested, this, &Quillsong::export_run);
    layout->addWidget(result_card);

    layout->addWidget(new QLabel(QStringLiteral("Run Output"), panel));
    output_info = new QTextEdit(panel);
    output_info->setReadOnly(true);
    output_info->setFixedHeight(200);
    layout->addWidget(output_info);
    _build_chunk_list(layout);
    return panel;
}

// --- Automatic formatting
// -------------------------------------------------------------------------

void Quillsong::_schedule_auto_format() {
    // Setting character formats makes a QTextEdit report a text change as well. Without this guard
    // a formatting pass could schedule the next one, and so on without end.
    if (format_guard) {
        return;
    }
    // Starting a timer that is already running begins the wait again, so steady typing keeps
    // putting the formatting off until there is a pause.
    format_timer->start(kFormatDelayMs);
}

void Quillsong::_update_language_hint() {
    // Either widget may still be missing when this is called while the window is being built.
    if (language_hint == nullptr || lang_combo == nullptr) {
        return;
    }
    const auto mismatch =
        script_mismatch(text_area->toPlainText().toStdString(), choice_key(lang_combo));
    if (!mismatch) {
        language_hint->clear();
        return;
    }
    // The suggested key itself is the fallback label, so the button still names a language if the
    // key is not among language_choices().
    QString label = QString::fromStdString(mismatch->suggested_language);
    for (const PresetChoice& choice : language_choices()) {
        if (choice.key.toStdString() == mismatch->suggested_language) {
            label = choice.label;
        }
    }
    language_hint->show_mismatch(QString::fromStdString(mismatch->message),
                                 QStringLiteral("Use ") + label);
}

void Quillsong::_apply_text_formatting() {
    // Comes before the early return so that the hint also follows a text that has just been
    // emptied.
    _update_language_hint();
    if (format_guard || text_area->document()->isEmpty()) {
        return;
    }
    format_guard = true;
    QTextCursor cursor(text_area->document());
    // The edit block joins all the format changes below into one step, so a single undo takes them
    // back together and the document announces one change at the end instead of one per run.
    cursor.beginEditBlock();
    try {
        // Everything goes back to the base format first; otherwise characters that no longer
        // belong to a Khmer run would keep the Khmer size. setCharFormat replaces the format
        // rather than merging into it, so bold, colours and fonts from pasted rich text are
        // dropped here too.
        cursor.select(QTextCursor::Document);
        QTextCharFormat base;
        base.setFontPointSize(kBaseFontPoints);
        cursor.setCharFormat(base);

        // The plain text's UTF-16 indices are the document's own positions (one per UTF-16 unit,
        // one per block separator), so characters outside the Basic Multilingual Plane keep the
        // runs aligned.
        const QString text = text_area->document()->toPlainText();
        QTextCharFormat khmer;
        khmer.setFontPointSize(kKhmerFontPoints);
        // Formats the half-open range from start to end. The first setPosition drops the old
        // selection and sets the anchor, the second stretches the selection from there.
        const auto mark = [&](qsizetype start, qsizetype end) {
            cursor.setPosition(static_cast<int>(start));
            cursor.setPosition(static_cast<int>(end), QTextCursor::KeepAnchor);
            cursor.setCharFormat(khmer);
        };
        // The start of the Khmer run being read, or -1 outside one. With two Latin letters, three
        // Khmer characters and a Latin letter, it becomes 2 at i = 2, and at i = 5 mark(2, 5)
        // formats the three. A space ends a run as well, so Khmer phrases parted by spaces are
        // marked one by one.
        qsizetype run_start = -1;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (is_khmer(text.at(i).unicode())) {
                if (run_start < 0) {
                    run_start = i;
                }
            } else if (run_start >= 0) {
                mark(run_start, i);
                run_start = -1;
            }
        }
        // A run that reaches the end of the text has no later character to close it, so it is
        // marked here.
        if (run_start >= 0) {
            mark(run_start, text.size());
        }
    } catch (...) {
        // Formatting is cosmetic; the guard is cleared below whatever happened.
    }
    // Stands outside the try so that the block is closed after an exception too. It must also come
    // before the guard is cleared, because closing the block is what announces the change that the
    // guard has to catch.
    cursor.endEditBlock();
    format_guard = false;
}

// --- Run control
// ----------------------------------------------------------------------------------

void Quillsong::_refresh_chapter_list() {
    // on_run calls this directly, so a refresh still waiting on the timer is dropped as no longer
    // needed.
    chapter_timer->stop();
    // Trimmed exactly as in on_run, which hands these chapters to select_chapters together with
    // its own trimmed text. If only one side were trimmed, the two could disagree about where a
    // chapter lies.
    const QString text = text_area->toPlainText().trimmed();
    // Chapters already known for this text win; the headings are searched only when there are
    // none.
    ChapterMarks marks = _chapters_for_run(text);
    if (marks.empty()) {
        marks = detect_chapters(text.toStdString());  // the text's own headings
    }
    // An unchanged list is left alone, so neither typing inside a chapter nor the refresh at the
    // start of a run touches what has been ticked.
    if (marks != chapter_list->chapters()) {
        chapter_list->show_chapters(marks);
    }
}

// Gathers the panel's choices into RunParams, narrows the text to the ticked chapters, has the
// cost confirmed and only then creates the worker. Each early return comes before tts_pair is set,
// so a refused run leaves the controls as they were.
void Quillsong::on_run() {
    if (tts_pair || stored_run_pair) {
        return;  // one run at a time
    }
    const QString text = text_area->toPlainText().trimmed();
    if (text.isEmpty()) {
        show_warning(this, QStringLiteral("Missing text"),
                     QStringLiteral("Please enter text to synthesize."));
        return;
    }
    RunParams params;
    params.text = text.toStdString();
    params.voice = choice_key(voice_combo);
    params.pacing = choice_key(pacing_combo);
    params.profile = choice_key(profile_combo);
    params.language = choice_key(lang_combo);
    // "(default)" stands for no explicit choice, so params.pronunciation is then left as it was
    // constructed.
    if (std::string pronunciation = choice_key(pron_combo); pronunciation != "(default)") {
        params.pronunciation = std::move(pronunciation);
    }
    // The workflow is passed on by its displayed text, unlike the choices above, which go by their
    // key. Rewording an entry of that box therefore changes what the run receives.
    params.workflow = workflow_combo->currentText().toStdString();
    if (check_google->isChecked()) {
        params.prompt_targets.emplace_back("google_flow");
    }
    if (check_comfyui->isChecked()) {
        params.prompt_targets.emplace_back("comfy_ui");
    }
    params.model = _selected_speech_model();
    params.chapters = _chapters_for_run(text);
    params.import_report = _import_report_for_run(text);
    // A selection of chapters narrates those chapters alone, and the run keeps them.
    _refresh_chapter_list();
    // With every chapter ticked, or none found, the whole text and the chapters set above stay in
    // place. Only a partial selection is cut out, and selecting nothing stops the run with a
    // warning.
    if (!chapter_list->chapters().empty() && !chapter_list->all_chosen()) {
        if (chapter_list->chosen_count() == 0) {
            show_warning(this, QStringLiteral("No chapter chosen"),
                         QStringLiteral("Tick the chapters to narrate in the chapter list."));
            return;
        }
        const auto [chosen_text, chosen_marks] =
            select_chapters(text, chapter_list->chapters(), chapter_list->chosen());
        // Text and marks are replaced together, because the returned marks belong to the shortened
        // text and would not fit the full one.
        params.text = chosen_text.toStdString();
        params.chapters = chosen_marks;
    }
    params.delivery_target = delivery_choice->target();
    params.say = pronunciation_list;
    params.cast = _cast_for_run();
    // Has to follow the chapter selection: asked earlier, it would be given the whole text
    // although only some chapters are to be narrated.
    if (!_confirm_run_cost(QString::fromStdString(params.text))) {
        status_label->setText(QStringLiteral("Run not started."));
        return;
    }

    // The thread is started last, after the signals are connected and the controls switched.
    // Started sooner, a run that fails at once could report before on_failed is listening, or have
    // its idle state overwritten by the running one.
    tts_pair = start_worker(params);
    connect(tts_pair.worker, &TTSWorker::status, this, &Quillsong::on_status);
    connect(tts_pair.worker, &TTSWorker::progress, this, &Quillsong::on_run_progress);
    connect(tts_pair.worker, &TTSWorker::failed, this, &Quillsong::on_failed);
    connect(tts_pair.worker, &TTSWorker::cancelled, this, &Quillsong::on_cancelled);
    connect(tts_pair.worker, &TTSWorker::finished, this, &Quillsong::on_finished);
    _set_running_state();
    status_label->setText(QStringLiteral("Running..."));
    // Taken from the file system's own clock just before the thread starts, so it can be compared
    // directly with the write times of files.
    run_started_at = std::filesystem::file_time_type::clock::now();
    tts_pair.thread->start();
}

// Only asks the worker to stop; a run for stored_run_pair is looked for first. The controls stay
// in their running state until the worker reports back, which for tts_pair happens in
// on_cancelled, on_failed or on_finished.
void Quillsong::on_stop() {
    if (stored_run_pair.worker) {
        stored_run_pair.worker->cancel();
        status_label->setText(QStringLiteral("Stopping..."));
        return;
    }
    if (!tts_pair.worker) {
        return;
    }
    tts_pair.worker->cancel();
    status_label->setText(QStringLiteral("Stopping..."));
}

void Quillsong::on_status(const QString& message) {
    status_label->setText(message);
}

void Quillsong::on_failed(const QString& error_msg) {
    // The pair is released before the controls change, because _set_idle_state reads tts_pair to
    // decide whether the Runs page is busy, and on_run refuses to start while it is set.
    // on_cancelled and on_finished keep the same order.
    release_pair(tts_pair, kReleaseWaitMs);
    _set_idle_state();
    status_label->setText(QStringLiteral("Error: ") + error_msg);
    _tell_how_to_resume(std::nullopt, RunCondition::FAILED, error_msg);
    // The dialog comes last, when the controls and the status line already show the failure behind
    // it. Only the dialog gets the longer text of _explain_missing_key; the status line keeps the
    // plain message.
    show_critical(this, QStringLiteral("TTS Failed"), _explain_missing_key(error_msg));
}

bool Quillsong::_api_key_available() {
    // Either source is enough. A key in the settings that consists of blanks counts as none.
    return !config::get_runtime_api_key().empty() ||
           !utf8::trim(config::settings().gemini_api_key).empty();
}

QString Quillsong::_explain_missing_key(const QString& error_msg) const {
    // Searches within the message rather than comparing it whole, so the advice is also added when
    // the missing-key text is wrapped in a longer error.
    if (!error_msg.contains(QString::fromUtf8(config::kMissingApiKeyMessage)) ||
        setting_window->data_folder_chosen()) {
        return error_msg;
    }
    // The key section of the settings stays disabled until a folder is chosen.
    return error_msg + QStringLiteral("\n\n") +
           QString::fromLatin1(SettingWindow::kFolderFirstText);
}

void Quillsong::_update_first_run_hint() {
    first_run_hint->set_steps(setting_window->data_folder_chosen(), _api_key_available());
}

// Ends like on_failed but without a dialog, since the stop was asked for.
void Quillsong::on_cancelled() {
    release_pair(tts_pair, kReleaseWaitMs);
    _set_idle_state();
    status_label->setText(QStringLiteral("Cancelled."));
    _tell_how_to_resume(std::nullopt, RunCondition::CANCELLED,
                        QStringLiteral("Stopped by the user."));
}

void Quillsong::on_finished(const RunOutcome& payload) {
    release_pair(tts_pair, kReleaseWaitMs);

    // The paths have to be set before _set_idle_state below, which enables Play Final and the
    // buttons for the trace and the folder according to whether these exist.
    last_final_path = payload.result.final_path;
    last_trace_path = payload.result.trace_path;
    last_output_dir = payload.result.final_path.parent_path();
    last_prompt_paths = payload.prompt_paths;
    if (path_exists(last_final_path)) {
        player->load(*last_final_path, QStringLiteral("Final audio"));
    }

    // A failure to record the run comes back as text and does not end the handler: the audio
    // exists, so the summary is still shown. The text is kept until the summary is built, because
    // setPlainText below replaces everything in the output box.
    const std::optional<QString> store_error = _record_done_run(payload);

    _set_idle_state();
    // Set here because _set_idle_state does not touch this button.
    btn_open_prompt->setEnabled(!last_prompt_paths.empty());

    QString summary = _build_run_output_text(qtext(payload.workflow), qtext(payload.khmer_text),
                                             payload.result, payload.prompt_paths);
    if (payload.result.cast.is_object() && payload.result.cast.contains("lines")) {
        // A rewrite may reword a line: only the lines found word for word keep their voice.
        const int lines = payload.result.cast.value("lines", 0);
        const int kept = payload.result.cast.value("kept", 0);
        summary +=
            QStringLiteral("\n\nCast: %1 of %2 line(s) kept their speaker").arg(kept).arg(lines);
        // With 12 lines of which 9 were kept, the summary reads "Cast: 9 of 12 line(s) kept their
        // speaker" and goes on to say that 3 went to the narrator. When all were kept, the second
        // part is left out.
        if (kept < lines) {
            summary += QStringLiteral(
                           "; %1 not found word for word in the narrated text went to "
                           "the narrator")
                           .arg(lines - kept);
        }
    }
    if (store_error) {
        summary += QLatin1Char('\n') + *store_error;
    }
    output_info->setPlainText(summary);
    result_card->show_run(read_run_facts(payload.result));
    _show_run_chunks(payload.result.final_path.parent_path());
    status_label->setText(_run_done_status(payload.result));
}

QString Quillsong::_run_done_status(const TTSResult& result) {
    // The run's one status, as the card, the chunk list and the Runs page say it.
    try {
        // A result without a trace path falls back to the traces folder of the settings. This
        // stands inside the try, so a failure to read the settings also leads to the wording
        // below.
        const std::filesystem::path traces = result.trace_path.empty()
                                                 ? config::settings().traces_dir()
                                                 : result.trace_path.parent_path();
        if (const std::optional<RunStatus> status =
                read_run_status(result.final_path.parent_path(), traces)) {
            return qtext(run_status_headline(*status));
        }
    } catch (const std::exception&) {
        // A damaged manifest: say what the result says.
    }
    // Reached when no stored status was found or reading it threw. The result alone then decides:
    // "Done.", a general warning when no chunk can be named, or the rejected chunks by number,
    // such as "chunks 3, 7 were rejected".
    if (!result.needs_attention()) {
        return QStringLiteral("Done.");
    }
    const QStringList numbers = rejected_chunk_numbers(result);
    if (numbers.isEmpty()) {
        return QStringLiteral("Done, but the final audio needs attention (see Run Output).");
    }
    return numbers.size() == 1
               ? QStringLiteral("Done, but the final audio needs attention: chunk %1 was rejected.")
                     .arg(numbers[0])
               : QStringLiteral(
                     "Done, but the final audio needs attention: chunks %1 were rejected.")
                     .arg(numbers.join(QStringLiteral(", ")));
}

std::optional<QString> Quillsong::_record_done_run(const RunOutcome& outcome) {
    // Finds the path for one target, or an empty text when the run made no such prompt. The names
    // asked for below must be spelled as on_run puts them into prompt_targets, or the path is
    // silently recorded as empty.
    const auto prompt_for = [&](const char* target) {
        for (const auto& [key, path] : outcome.prompt_paths) {
            if (key == target) {
                return path;
            }
        }
        return std::string();
    };
    try {
        SourceDoneInput input;
        // This is the editor's whole text, even when the run narrated only some of its chapters;
        // the text the run returned is kept beside it in content_khmer_tts_ready.
        input.text = text_area->toPlainText().trimmed().toStdString();
        input.record_type = "run";
        input.content_khmer_tts_ready = outcome.khmer_text;
        input.source_path = "text_area";
        input.trace_path = outcome.result.trace_path.string();
        input.final_path = outcome.result.final_path.string();
        input.prompt_flow_veo_path = prompt_for("google_flow");
        input.prompt_comfy_ui_path = prompt_for("comfy_ui");
        source_done_store->add_record(input);
        // Inside the try as well, so an error while reading the list again is reported in the same
        // way as one while adding the record.
        _refresh_source_done_list_from_db();
    } catch (const std::exception& error) {
        return QStringLiteral("Source Done DB error: ") + qtext(error_text(error));
    }
    return std::nullopt;
}

QString Quillsong::_build_run_output_text(const QString& workflow, const QString& khmer_text,
                                          const TTSResult& result,
                                          const PromptPaths& prompt_paths) {
    QStringList lines = {
        QStringLiteral("Workflow: ") + workflow,
        QStringLiteral("Final:  ") + qpath(result.final_path),
        QStringLiteral("Trace:  ") + qpath(result.trace_path),
        QStringLiteral("Chunks: ") + QString::number(result.chunks),
    };
    if (!result.model.empty()) {
        lines << QStringLiteral("Model:  ") + qtext(result.model);
    }

    if (result.needs_attention()) {
        // Before the text, so that it is in sight without scrolling the output box.
        const QStringList numbers = rejected_chunk_numbers(result);
        lines << QString();
        // The run needs attention but names no chunk, so the warning gives the run's status
        // instead, and the loop below then adds no lines.
        if (numbers.isEmpty()) {
            lines << QStringLiteral(
                         "Warning: the run ended as %1; the final audio needs attention.")
                         .arg(qtext(result.status));
        } else if (numbers.size() == 1) {
            lines << QStringLiteral(
                         "Warning: chunk %1 had no take that passed its checks; the final audio "
                         "needs attention.")
                         .arg(numbers[0]);
        } else {
            lines << QStringLiteral(
                         "Warning: chunks %1 had no take that passed their checks; the final "
                         "audio needs attention.")
                         .arg(numbers.join(QStringLiteral(", ")));
        }
        for (const Json& entry : result.rejected_chunks) {
            lines << rejected_chunk_line(entry);
        }
    }
    lines << QString() << QStringLiteral("Khmer TTS-ready text:") << khmer_text;
    if (const QString loudness = delivery_summary_line(result); !loudness.isEmpty()) {
        lines << QString() << loudness;
    }
    if (result.metrics.is_object() && !result.metrics.empty()) {
        lines << QString() << QStringLiteral("Metrics:");
        for (const auto& [key, value] : result.metrics.items()) {
            // Top-level values are not nested, so a text metric appears without quotes while texts
            // inside a list or mapping have them.
            lines << qtext("- " + key + ": " + value_text(value, false));
        }
    }
    if (!prompt_paths.empty()) {
        lines << QString() << QStringLiteral("Video Prompts:");
        for (const auto& [target, path] : prompt_paths) {
            // The path is listed before the file is opened, so a prompt that cannot be read, or is
            // not valid UTF-8, still shows where it is; only its content is left out.
            lines << qtext("- " + target + ": " + path);
            QFile file(qtext(path));
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            QStringDecoder decoder(QStringDecoder::Utf8);
            // The result must be taken as a QString here: decode() returns a lazy object that
            // converts only when it is turned into a string. With auto, hasError() below would be
            // asked before anything had been decoded.
            const QString content = decoder.decode(file.readAll());
            if (decoder.hasError()) {
                continue;
            }
            lines << content << QString();
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// Returns the number of code points and of lines. Counting after toUcs4 makes a character outside
// the Basic Multilingual Plane count once, where QString::size() would count two. Line ends are
// among the code points: "a", CR, LF, "b" gives 4 and 2.
std::pair<int, int> Quillsong::_text_stats(const QString& text) {
    const auto code_points = text.toUcs4();
    int lines = 0;
    bool open_line = false;  // characters seen since the last line end
    for (qsizetype i = 0; i < code_points.size(); ++i) {
        const char32_t c = code_points[i];
        // Besides CR and LF, this takes vertical tab, form feed, three of the ASCII separators,
        // NEL and the Unicode line and paragraph separators as line ends. The neighbouring 0x1F is
        // not among them and counts as an ordinary character.
        const bool line_end = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C ||
                              c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!line_end) {
            open_line = true;
            continue;
        }
        if (c == U'\r' && i + 1 < code_points.size() && code_points[i + 1] == U'\n') {
            ++i;  // CR LF ends one line
        }
        ++lines;
        open_line = false;
    }
    // A last line without a line end still counts, while a final line end opens no further line:
    // "a" and "a" with LF are both one line, two LFs are two, and an empty text has none.
    if (open_line) {
        ++lines;
    }
    return {static_cast<int>(code_points.size()), lines};
}

// --- Playback and opening results
// -----------------------------------------------------------------

bool Quillsong::_play_file(const std::filesystem::path& path, const QString& title) {
    // A file the player already holds is not loaded again. on_finished loads the final audio when
    // it exists, so Play Final then only has to start it.
    if (player->file() != path) {
        player->load(path, title);
    }
    // Without an audio device the player says so through its message (the status line).
    return player->play();
}

void Quillsong::on_play_final() {
    // Checked again at the click, because the file may have been moved or deleted since the button
    // was enabled.
    if (!path_exists(last_final_path)) {
        return;
    }
    // The status is written only when playback started; otherwise it would cover the message the
    // player has just sent to the same line.
    if (_play_file(*last_final_path, QStringLiteral("Final audio"))) {
        status_label->setText(QStringLiteral("Playing final audio..."));
    }
}

void Quillsong::_open_in_system(const QString& path) {
    // The window may be gone when a slow opener reports.
    QPointer<QLabel> status = status_label;
    open_path(path, [status](const QString& message) {
        if (status) {
            status->setText(message);
        }
    });
}

void Quillsong::on_open_trace() {
    if (path_exists(last_trace_path)) {
        _open_in_system(qpath(*last_trace_path));
    }
}

void Quillsong::on_open_folder() {
    if (path_exists(last_output_dir)) {
        _open_in_system(qpath(*last_output_dir));
    }
}

void Quillsong::on_open_prompt() {
    // Opens the first prompt file that still exists, in the order the run returned them, and no
    // more than that one. If all of them are gone, nothing happens.
    for (const auto& [target, path] : last_prompt_paths) {
        if (path_exists(std::filesystem::path(path))) {
            _open_in_system(qtext(path));
            return;
        }
    }
}

// --- Control states
// -------------------------------------------------------------------------------

void Quillsong::_set_running_state() {
    // Each control switched here is switched back in _set_idle_state. One added to this list alone
    // would stay disabled after the first run.
    _reset_run_progress();
    progress->show();
    set_enabled(btn_run, false);
    set_enabled(btn_stop, true);
    set_enabled(btn_add_source, false);
    set_enabled(btn_remove_source, false);
    set_enabled(url_input, false);
    set_enabled(url_lang_combo, false);
    set_enabled(url_insert_mode_combo, false);
    set_enabled(btn_convert_url, false);
    set_enabled(btn_clear_url, false);
    set_enabled(btn_clear_imported_text, false);
    set_enabled(chk_allow_fallback, false);
    set_enabled(btn_play, false);
    set_enabled(btn_preview_voice, false);
    set_enabled(btn_open_trace, false);
    set_enabled(btn_open_folder, false);
    if (chunk_list != nullptr) {
        chunk_list->set_busy(true);
    }
    if (runs_page != nullptr) {
        runs_page->set_busy(true);
    }
}

// Run by on_failed, on_cancelled and on_finished alike, so it relies on nothing from the run that
// ended. Buttons that need a file follow the last known paths, which after a failed or cancelled
// run are still those of an earlier one.
void Quillsong::_set_idle_state() {
    progress->hide();
    set_enabled(btn_run, true);
    set_enabled(btn_stop, false);
    set_enabled(btn_add_source, true);
    set_enabled(btn_remove_source, true);
    set_enabled(url_input, true);
    set_enabled(url_lang_combo, true);
    set_enabled(url_insert_mode_combo, true);
    set_enabled(btn_convert_url, true);
    set_enabled(btn_clear_url, true);
    set_enabled(btn_clear_imported_text, true);
    set_enabled(chk_allow_fallback, true);
    // Enabled only if there is something to play: before the first finished run the path is unset,
    // and the file may have been deleted since.
    set_enabled(btn_play, path_exists(last_final_path));
    // A running preview keeps its button disabled, so only one preview runs at a time.
    set_enabled(btn_preview_voice, !preview_pair);
    set_enabled(btn_open_trace, path_exists(last_trace_path));
    set_enabled(btn_open_folder, path_exists(last_output_dir));
    if (chunk_list != nullptr) {
        chunk_list->set_busy(false);
    }
    if (runs_page != nullptr) {
        // A run that just ended shows its new state on the Runs page.
        runs_page->set_busy(tts_pair || stored_run_pair);
        // The list is read again only while the Runs page is the one on show.
        if (stack->currentWidget() == runs_page) {
            runs_page->refresh();
        }
    }
    progress_text->hide();
}

// Locks less than a run does: the playback and open buttons, the URL field and its Clear button
// are left as they are, and Stop is not enabled. Run is disabled, so no narration can be started
// from that button while the import is at work.
void Quillsong::_set_import_running_state() {
    progress->show();
    set_enabled(btn_run, false);
    set_enabled(btn_add_source, false);
    set_enabled(btn_remove_source, false);
    set_enabled(url_lang_combo, false);
    set_enabled(url_insert_mode_combo, false);
    set_enabled(btn_convert_url, false);
    set_enabled(btn_clear_imported_text, false);
    set_enabled(btn_preview_voice, false);
}

// Undoes exactly what _set_import_running_state disabled, so the two lists have to be changed
// together. As after a run, the voice preview button stays off while a preview is still going.
void Quillsong::_set_import_idle_state() {
    progress->hide();
    set_enabled(btn_run, true);
    set_enabled(btn_add_source, true);
    set_enabled(btn_remove_source, true);
    set_enabled(url_lang_combo, true);
    set_enabled(url_insert_mode_combo, true);
    set_enabled(btn_convert_url, true);
    set_enabled(btn_clear_imported_text, true);
    set_enabled(btn_preview_voice, !preview_pair);
}

}  // namespace quillsong::desktop
