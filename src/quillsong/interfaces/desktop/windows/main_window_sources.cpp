// Source panels: the "Sources" and "Sources Done" lists on the left and the URL converter rows at
// the top of the centre panel, with the stores behind them: file imports and URL conversions on
// their workers, recording imported texts, and loading, playing, updating and removing records.
//
// The stores are called only from here, on the user-interface thread; every store call that can
// fail is caught in its handler and shown (status line, run output box or message box).
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/widgets/flow_row.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <string>
#include <vector>

namespace quillsong::desktop {

namespace {

// The most rows a refresh asks a store for. Older records stay in the store but have no item in
// the list.
constexpr int kListLimit = 50;

// Qt separates the filters with ";;" and starts with the first one. A new file type belongs both
// in that first filter and in its own group, and in _detect_record_type unless "text" is the right
// type for it.
const char* const kSourceFileFilter =
    "Supported files (*.txt *.pdf *.epub *.fb2 *.html *.htm *.xhtml *.md *.markdown *.docx *.png "
    "*.jpg *.jpeg *.bmp *.webp *.m4a *.mp3 *.wav *.mp4);;"
    "Text (*.txt);;PDF (*.pdf);;Books (*.epub *.fb2);;Web pages (*.html *.htm *.xhtml);;"
    "Markdown (*.md *.markdown);;Word documents (*.docx);;"
    "Images (*.png *.jpg *.jpeg *.bmp *.webp);;Audio (*.m4a *.mp3 *.wav);;Video (*.mp4)";

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing. An empty path, as in a record without audio, is false as well.
bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

bool folder_exists(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

// The number as written at the start of a list item's text ("12 | url | title"): the text
// before the first "|", trimmed.
QString record_number_text(const QListWidgetItem* item) {
    const QString text = item->text();
    // Without a "|" indexOf gives -1, and left(-1) returns the whole text, so an item that is just
    // a number still works.
    return text.left(text.indexOf(QLatin1Char('|'))).trimmed();
}

// That text read as a whole number.
std::int64_t record_number_of(const QListWidgetItem* item) {
    const std::string head = record_number_text(item).toStdString();
    std::int64_t number = 0;
    const char* first = head.data();
    const char* last = head.data() + head.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over first: "+12"
    // reads as 12.
    if (!head.empty() && *first == '+') {
        ++first;
    }
    // from_chars stops at the first character that does not fit, so "12a" would give 12. Comparing
    // end with last rejects such text; an empty head and a number too large for 64 bits are
    // refused too. The click, update and remove handlers catch the exception and show it.
    const auto [end, error] = std::from_chars(first, last, number);
    if (head.empty() || error != std::errc() || end != last) {
        throw InvalidArgumentError("invalid record number: '" + head + "'");
    }
    return number;
}

QString with_reason(const char* lead, const std::exception& error) {
    return QString::fromUtf8(lead) + QLatin1Char('\n') + QString::fromUtf8(error.what());
}

QLabel* section_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(QFont(QStringLiteral("Arial"), 14, QFont::Bold));
    return label;
}

}  // namespace

// Builds the left column and fills the list and button members. Apart from the export button, the
// signals are connected later in _connect_source_panels, which needs these widgets to exist.
QFrame* Quillsong::_build_left() {
    auto* panel = new QFrame(this);
    auto* layout = new QVBoxLayout(panel);

    layout->addWidget(section_title(QStringLiteral("Sources"), panel));
    source_list = new QListWidget(panel);
    // The lists share the column's height; on a low screen the column scrolls below 140 each.
    source_list->setMinimumHeight(140);
    layout->addWidget(source_list, 1);
    auto* source_row = new QHBoxLayout;
    btn_add_source = new QPushButton(QStringLiteral("Add..."), panel);
    btn_remove_source = new QPushButton(QStringLiteral("Remove"), panel);
    source_row->addWidget(btn_add_source);
    source_row->addWidget(btn_remove_source);
    layout->addLayout(source_row);

    layout->addWidget(section_title(QStringLiteral("Sources Done"), panel));
    source_done_list = new QListWidget(panel);
    source_done_list->setMinimumHeight(140);
    layout->addWidget(source_done_list, 1);
    auto* done_row = new QHBoxLayout;
    btn_update_source_done = new QPushButton(QStringLiteral("Update..."), panel);
    btn_remove_source_done = new QPushButton(QStringLiteral("Remove"), panel);
    done_row->addWidget(btn_update_source_done);
    done_row->addWidget(btn_remove_source_done);
    layout->addLayout(done_row);
    // A row of its own: three buttons side by side do not fit the panel's width.
    btn_export_done = new QPushButton(QStringLiteral("Export\u2026"), panel);
    btn_export_done->setObjectName(QStringLiteral("ExportRun"));
    layout->addWidget(btn_export_done);
    connect(btn_export_done, &QPushButton::clicked, this, &Quillsong::on_export_done);
    return panel;
}

// The layout must already belong to a widget, because the new controls take that widget as their
// parent. The language and insert mode chosen here also apply to file imports, not just to URLs.
void Quillsong::_build_url_converter(QVBoxLayout* layout) {
    auto* parent = layout->parentWidget();
    layout->addWidget(
        new QLabel(QStringLiteral("URL to Text Converter (YouTube / Facebook)"), parent));

    auto* url_row = new QHBoxLayout;
    url_input = new QLineEdit(parent);
    url_input->setPlaceholderText(
        QStringLiteral("https://www.youtube.com/watch?v=VIDEO_ID  or  "
                       "https://www.facebook.com/watch/?v=VIDEO_ID"));
    btn_convert_url = new QPushButton(QStringLiteral("Convert URL"), parent);
    btn_clear_url = new QPushButton(QStringLiteral("Clear URL"), parent);
    url_row->addWidget(url_input, 1);
    url_row->addWidget(btn_convert_url);
    url_row->addWidget(btn_clear_url);
    layout->addLayout(url_row);

    // The options wrap in a narrow centre, each label beside its choice.
    auto* options_row = new FlowRow;
    url_lang_combo = new QComboBox(parent);
    // _selected_url_languages compares these texts word for word. A text changed here alone falls
    // through to its last case, which asks for all three languages.
    url_lang_combo->addItems({QStringLiteral("Khmer English"),
                              QStringLiteral("Auto (Khmer/Thai/English)"),
                              QStringLiteral("Thai English"), QStringLiteral("English only")});
    options_row->addWidget(kept_together(
        {new QLabel(QStringLiteral("Transcript language"), parent), url_lang_combo}, parent));
    url_insert_mode_combo = new QComboBox(parent);
    // _insert_imported_text looks for the exact text "Append"; any other choice replaces the
    // editor's text.
    url_insert_mode_combo->addItems({QStringLiteral("Append"), QStringLiteral("Replace")});
    options_row->addWidget(kept_together(
        {new QLabel(QStringLiteral("Insert mode"), parent), url_insert_mode_combo}, parent));
    layout->addLayout(options_row);

    auto* fallback_row = new FlowRow;
    chk_allow_fallback = new QCheckBox(QStringLiteral("Allow audio fallback"), parent);
    chk_allow_fallback->setToolTip(
        QStringLiteral("When a video has no transcript, download its audio and transcribe it"));
    chk_allow_fallback->setChecked(true);
    fallback_row->addWidget(chk_allow_fallback);
    fallback_row->addWidget(
        new QLabel(QStringLiteral("(download and transcribe if no transcript)"), parent));
    layout->addLayout(fallback_row);
}

void Quillsong::_open_source_stores() {
    // Both bind to the database files of the data root of this moment; either both are replaced
    // or, when one cannot be opened, neither.
    auto sources = std::make_unique<SourceRecordRepository>();
    auto done = std::make_unique<SourceDoneRepository>();
    // Both constructors have returned by now, and moving a unique_ptr cannot throw, so the pair
    // changes as a whole. The former repositories are destroyed by these assignments.
    source_store = std::move(sources);
    source_done_store = std::move(done);
}

namespace {

// Refills a list from a store's newest rows; on failure the list keeps its items and the reason
// goes to the run output box.
template <typename Store>
void refill_list(QListWidget* list, const Store* store, QTextEdit* output,
                 const char* error_prefix) {
    // A refresh asked for before the list is built or the store is opened does nothing.
    if (list == nullptr || store == nullptr) {
        return;
    }
    std::vector<SourceSummary> rows;
    try {
        rows = store->list_recent(kListLimit);
    } catch (const std::exception& error) {
        output->append(QString::fromUtf8(error_prefix) + QString::fromStdString(error_text(error)));
        return;
    }
    // The list is emptied after the read has succeeded, which is what keeps the old items on a
    // failure. Clearing deletes the items, so a QListWidgetItem pointer taken before a refresh
    // must not be used after it.
    list->clear();
    for (const auto& row : rows) {
        // The number has to stay first and be followed by "|". The click handlers and the search
        // page's lookup read it back from this text, as there is no other link from an item to its
        // record.
        list->addItem(
            QString::fromStdString(std::to_string(row.no) + " | " + row.type + " | " + row.title));
    }
}

}  // namespace

void Quillsong::_refresh_source_list_from_db() {
    refill_list(source_list, source_store.get(), output_info, "Source DB read error: ");
}

void Quillsong::_refresh_source_done_list_from_db() {
    refill_list(source_done_list, source_done_store.get(), output_info,
                "Source Done DB read error: ");
}

// Must run after the panels are built, since it connects their widgets. A double click on a done
// record is preceded by an ordinary click, so on_source_done_clicked has already loaded the record
// when the double-click handler plays it.
void Quillsong::_connect_source_panels() {
    connect(btn_add_source, &QPushButton::clicked, this, &Quillsong::on_add_source);
    connect(btn_remove_source, &QPushButton::clicked, this, &Quillsong::on_remove_source);
    connect(btn_update_source_done, &QPushButton::clicked, this, &Quillsong::on_update_source_done);
    connect(btn_remove_source_done, &QPushButton::clicked, this, &Quillsong::on_remove_source_done);
    connect(source_list, &QListWidget::itemClicked, this, &Quillsong::on_source_clicked);
    connect(source_done_list, &QListWidget::itemClicked, this, &Quillsong::on_source_done_clicked);
    connect(source_done_list, &QListWidget::itemDoubleClicked, this,
            &Quillsong::on_source_done_double_clicked);
    connect(btn_convert_url, &QPushButton::clicked, this, &Quillsong::on_convert_url);
    connect(btn_clear_url, &QPushButton::clicked, this, &Quillsong::on_clear_url);
    connect(btn_clear_imported_text, &QPushButton::clicked, this,
            &Quillsong::on_clear_imported_text);
}

// Puts a function in place of the system's file dialog; an empty handler brings the dialog back.
void Quillsong::set_file_dialog_handler(FileDialogHandler handler) {
    file_dialog_ = std::move(handler);
}

// An empty string means that nothing was chosen, and on_add_source then stops without a message.
QString Quillsong::_choose_source_file() {
    const QString title = QStringLiteral("Select source file");
    const QString filter = QString::fromUtf8(kSourceFileFilter);
    if (file_dialog_) {
        return file_dialog_(this, title, filter);
    }
    return QFileDialog::getOpenFileName(this, title, QString(), filter);
}

// Goes by the file name's suffix alone, without opening the file. The suffix is put in lower case
// first, so "Photo.JPG" becomes ".jpg" and gives "image".
std::string Quillsong::_detect_record_type(const std::filesystem::path& path) {
    std::string suffix = path.extension().string();
    // std::tolower is undefined for negative values, and a plain char can be negative for bytes
    // outside ASCII, hence the unsigned char parameter.
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto among = [&](std::initializer_list<const char*> suffixes) {
        return std::any_of(suffixes.begin(), suffixes.end(),
                           [&](const char* s) { return suffix == s; });
    };
    if (among({".bmp", ".jpg", ".png", ".jpeg", ".webp"})) {
        return "image";
    }
    if (among({".mov", ".mp4", ".webm"})) {
        return "video";
    }
    if (among({".m4a", ".mp3", ".ogg", ".wav", ".flac"})) {
        return "audio";
    }
    if (among({".epub", ".fb2"})) {
        return "book";
    }
    if (among({".html", ".htm", ".xhtml"})) {
        return "html";
    }
    if (among({".md", ".markdown"})) {
        return "markdown";
    }
    if (among({".docx"})) {
        return "document";
    }
    // Covers .txt and .pdf, names without a suffix and suffixes not listed above.
    return "text";
}

// Turns the combo's text into language codes, for file imports and URL conversions alike.
std::vector<std::string> Quillsong::_selected_url_languages() const {
    const QString choice = url_lang_combo->currentText();
    if (choice == QStringLiteral("Khmer English")) {
        return {"km", "en"};
    }
    if (choice == QStringLiteral("Thai English")) {
        return {"th", "en"};
    }
    if (choice == QStringLiteral("English only")) {
        return {"en"};
    }
    // Reached for "Auto (Khmer/Thai/English)" and for a text that matches none of the cases above.
    return {"km", "th", "en"};
}

// --- File imports
// ---------------------------------------------------------------------------------

void Quillsong::on_add_source() {
    // Tested before the file dialog opens, so the user is not asked for a file that could not be
    // imported yet.
    if (import_pair || url_pair) {
        return;  // one import or conversion at a time
    }
    const QString chosen = _choose_source_file();
    if (chosen.isEmpty()) {
        return;
    }
    status_label->setText(QStringLiteral("Importing ") + QFileInfo(chosen).fileName() +
                          QStringLiteral("..."));
    // The finished signal does not carry the path, so it is kept here until on_import_finished
    // needs it for the record.
    import_path = std::filesystem::path(chosen.toStdString());
    import_pair = start_import_worker(ImportParams{*import_path, _selected_url_languages()});
    // The signals are connected before the thread starts, so a worker that ends at once cannot
    // finish unheard.
    connect(import_pair.worker, &ImportWorker::status, this, &Quillsong::on_status);
    connect(import_pair.worker, &ImportWorker::finished, this, &Quillsong::on_import_finished);
    connect(import_pair.worker, &ImportWorker::failed, this, &Quillsong::on_import_failed);
    _set_import_running_state();
    import_pair.thread->start();
}

void Quillsong::on_import_finished(const QString& text, const QString& method_label,
                                   const QString& chapters_json, const QString& report_json) {
    // The path is copied out before the member is reset. Without one the record gets the path
    // "manual", which has no suffix and so the type "text".
    const std::filesystem::path path = import_path.value_or(std::filesystem::path("manual"));
    import_path.reset();
    // The worker is released and the controls return to idle before the text is handled, because
    // the reporting below can open a message box.
    release_pair(import_pair, kReleaseWaitMs);
    _set_import_idle_state();
    ChapterMarks chapters;
    // An empty string stands for "no chapters" and must not reach the parser, since it is not
    // valid JSON. The report below follows the same rule.
    if (!chapters_json.isEmpty()) {
        chapters = chapter_marks_from_json(Json::parse(chapters_json.toStdString()));
    }
    ImportReport report;
    if (!report_json.isEmpty()) {
        report = ImportReport::from_json(Json::parse(report_json.toStdString()));
    }
    // The text goes in before the report is made: _report_imported_text takes its totals from the
    // text area, which must already hold the import.
    _insert_imported_text(text, chapters, report);
    _report_imported_text(QStringLiteral("Imported via "), text, method_label,
                          _detect_record_type(path), path.string(), chapters, report);
}

// A failed import leaves the text area alone and records nothing; the worker is released and the
// controls are idle before the message box opens.
void Quillsong::on_import_failed(const QString& error_msg) {
    import_path.reset();
    release_pair(import_pair, kReleaseWaitMs);
    _set_import_idle_state();
    status_label->setText(QStringLiteral("Import failed."));
    show_critical(this, QStringLiteral("Import Error"),
                  QStringLiteral("Failed to extract text:\n") + _explain_missing_key(error_msg));
}

// The common end of file imports and URL conversions: stores the text as a source record, then
// builds the status line from the record number and the character and line counts.
void Quillsong::_report_imported_text(const QString& verb, const QString& text,
                                      const QString& method_label, const std::string& record_type,
                                      const std::string& source_path, const ChapterMarks& chapters,
                                      const ImportReport& report) {
    // One of the two is set: the record number on success, the warning on failure. A failed store
    // call does not undo the import, as the text is already in the editor.
    const auto [record_no, warning] =
        _record_source_entry(text, record_type, source_path, chapters, report);
    // The first pair counts the imported text, the second the whole text area. In Append mode they
    // differ by the earlier text and the blank line between the two.
    const auto [imported_chars, imported_lines] = _text_stats(text);
    const auto [total_chars, total_lines] = _text_stats(text_area->toPlainText());
    const QString no_label =
        record_no ? QStringLiteral("[No ") + QString::number(*record_no) + QStringLiteral("] ")
                  : QString();
    // With record 12 the line starts "[No 12] Imported via ..."; without a record number the
    // bracketed part is left out.
    status_label->setText(QStringLiteral("%1%2%3. Imported %4 chars / %5 lines. Total %6 chars / "
                                         "%7 lines.")
                              .arg(no_label, verb, method_label)
                              .arg(imported_chars)
                              .arg(imported_lines)
                              .arg(total_chars)
                              .arg(total_lines));
    if (!report.empty()) {
        // Nothing is left out silently: the status line and the output panel say what was.
        const QString summary = qtext(report.summary());
        status_label->setText(status_label->text() + QStringLiteral(" ") + summary);
        output_info->append(QStringLiteral("Import report: ") + summary);
    }
    // The warning comes last, so the status line and the output panel are already complete behind
    // the message box.
    if (warning) {
        show_warning(this, QStringLiteral("Database Warning"), *warning);
    }
}

// --- URL conversions
// ------------------------------------------------------------------------------

void Quillsong::on_convert_url() {
    // Refuses an empty field with a message, then returns quietly while another import or
    // conversion holds a worker.
    const QString url = url_input->text().trimmed();
    if (url.isEmpty()) {
        show_warning(this, QStringLiteral("Missing URL"),
                     QStringLiteral("Please enter a YouTube or Facebook video URL."));
        return;
    }
    if (import_pair || url_pair) {
        return;
    }
    status_label->setText(QStringLiteral("Converting URL to text..."));
    _start_url_worker(url, chk_allow_fallback->isChecked());
}

// Used for the first attempt and for the retry with audio. It does not check for a running worker:
// on_convert_url does that beforehand, and on_url_no_transcript releases its pair first.
void Quillsong::_start_url_worker(const QString& url, bool allow_fallback) {
    url_in_conversion = url;
    url_pair =
        start_url_worker(UrlParams{url.toStdString(), _selected_url_languages(), allow_fallback});
    // Connected before the thread starts, so that none of the three possible endings is missed.
    connect(url_pair.worker, &UrlWorker::finished, this, &Quillsong::on_url_finished);
    connect(url_pair.worker, &UrlWorker::failed, this, &Quillsong::on_url_failed);
    connect(url_pair.worker, &UrlWorker::no_transcript, this, &Quillsong::on_url_no_transcript);
    _set_import_running_state();
    url_pair.thread->start();
}

void Quillsong::on_url_finished(const QString& text, const QString& method_label) {
    // The address that was converted, even if the field was edited meanwhile.
    const QString url = url_in_conversion;
    url_in_conversion.clear();
    release_pair(url_pair, kReleaseWaitMs);
    _set_import_idle_state();
    // A conversion brings no chapter marks and no import report, so the defaults are used, and
    // marks kept from an earlier import are dropped with the former text.
    _insert_imported_text(text);
    _report_imported_text(QStringLiteral("Converted via "), text, method_label, "url",
                          url.toStdString());
}

// Clears the remembered address, releases the worker and sets the controls to idle before the
// message box opens, as on_import_failed does. The editor's text stays as it is.
void Quillsong::on_url_failed(const QString& error_msg) {
    url_in_conversion.clear();
    release_pair(url_pair, kReleaseWaitMs);
    _set_import_idle_state();
    status_label->setText(QStringLiteral("URL conversion failed."));
    show_critical(this, QStringLiteral("URL Import Error"), _explain_missing_key(error_msg));
}

// A video without a transcript is a separate ending from a failure, because the user can still
// choose to have the audio transcribed.
void Quillsong::on_url_no_transcript(const QString& /*error_msg*/) {
    url_in_conversion.clear();
    release_pair(url_pair, kReleaseWaitMs);
    _set_import_idle_state();
    // The pair has been released before this question is asked, so a "yes" can start a new worker
    // straight away.
    const bool retry = ask_yes_no(
        this, QStringLiteral("Transcript Unavailable"),
        QStringLiteral("No transcript was found for this video.\n\nWould you like to retry using "
                       "audio fallback?\n(Audio will be downloaded and transcribed via Gemini.)"));
    if (!retry) {
        status_label->setText(QStringLiteral("URL conversion cancelled."));
        return;
    }
    // Ticking the box makes it agree with the retry. It stays ticked, so later conversions allow
    // the fallback too unless the user clears it.
    chk_allow_fallback->setChecked(true);
    status_label->setText(QStringLiteral("Retrying via audio fallback..."));
    _start_url_worker(url_input->text().trimmed(), true);
}

// Clears the field alone. A conversion under way has its own copy of the address and goes on.
void Quillsong::on_clear_url() {
    url_input->clear();
    status_label->setText(QStringLiteral("URL input cleared."));
}

void Quillsong::on_clear_imported_text() {
    text_area->clear();
    status_label->setText(QStringLiteral("Imported text cleared."));
}

// --- Text area and source store
// -------------------------------------------------------------------

void Quillsong::_insert_imported_text(const QString& text, const ChapterMarks& chapters,
                                      const ImportReport& report) {
    // Trimming the existing text means that exactly one blank line separates it from the import.
    // If nothing but white space was there, Append acts like Replace.
    const QString existing = text_area->toPlainText().trimmed();
    // How far the imported text lies from the start of the text area. Chapter offsets count from
    // the start of the import, so each must move by this much.
    std::size_t shift = 0;
    if (!existing.isEmpty() && url_insert_mode_combo->currentText() == QStringLiteral("Append")) {
        text_area->setPlainText(existing + QStringLiteral("\n\n") + text);
        // The 2 is for the two line breaks. After 100 existing characters the shift is 102, and a
        // chapter at offset 50 lands at 152. The length is measured with utf8::length, as in
        // _chapters_for_run; QString's own size counts UTF-16 units and could differ.
        shift = utf8::length(existing.toStdString()) + 2;
    } else {
        text_area->setPlainText(text);
    }
    // The former marks belong to the former text, so they go even when the import brings none.
    editor_chapters.reset();
    if (!chapters.empty() || !report.empty()) {
        ChapterMarks marks;
        for (const ChapterMark& mark : chapters) {
            marks.push_back(ChapterMark{mark.title, mark.offset + shift, mark.level});
        }
        // The text is read back from the widget instead of being joined again here. The widget may
        // change line endings, and later comparisons are made with what it returns.
        editor_chapters = EditorChapters{text_area->toPlainText(), std::move(marks), report};
    }
    _refresh_chapter_list();
}

// Gives the marks for a run, provided the text is still the one they were made for. The caller
// must pass trimmed text. After an edit the offsets could point to the wrong places, so the result
// is then empty.
ChapterMarks Quillsong::_chapters_for_run(const QString& text) const {
    if (!editor_chapters || editor_chapters->text.trimmed() != text) {
        return {};
    }
    // The run takes the trimmed text: the marks move back by what the trimming took off.
    const std::string whole = editor_chapters->text.toStdString();
    // With two line breaks in front this is 2, so a mark at 52 becomes 50 in the trimmed text.
    // Trailing white space does not move a mark and is not counted.
    const std::size_t trimmed = utf8::length(whole) - utf8::length(utf8::trim_left(whole));
    ChapterMarks marks;
    for (const ChapterMark& mark : editor_chapters->marks) {
        // A mark inside the white space that was cut off has no place in the trimmed text;
        // subtracting would take it below zero.
        if (mark.offset >= trimmed) {
            marks.push_back(ChapterMark{mark.title, mark.offset - trimmed, mark.level});
        }
    }
    return marks;
}

// Uses the same test as _chapters_for_run, so a run gets the marks and the report of the same
// import or neither.
ImportReport Quillsong::_import_report_for_run(const QString& text) const {
    if (!editor_chapters || editor_chapters->text.trimmed() != text) {
        return {};
    }
    return editor_chapters->report;
}

std::pair<std::optional<std::int64_t>, std::optional<QString>> Quillsong::_record_source_entry(
    const QString& text, const std::string& record_type, const std::string& source_path,
    const ChapterMarks& chapters, const ImportReport& report) {
    // Turns a store failure into a warning text, so that the caller can carry on after the import.
    // On success the list is refreshed to show the new row.
    std::int64_t record_no = 0;
    try {
        record_no = source_store->add_record(text.toStdString(), record_type, source_path, chapters,
                                             report);
    } catch (const std::exception& error) {
        return {std::nullopt,
                QStringLiteral("Could not record source entry: ") + qtext(error_text(error))};
    }
    output_info->append(qtext("Source DB record created: no=" + std::to_string(record_no) +
                              ", type=" + record_type));
    _refresh_source_list_from_db();
    return {record_no, std::nullopt};
}

// Has three outcomes: a missing record leaves the text area alone, a record with text replaces
// what is there whatever the insert mode, and a record with empty text clears it. Store errors are
// not caught here; the click handlers do that.
void Quillsong::_load_record_into_text_area(std::int64_t record_no, RecordStore store,
                                            const QString& label) {
    std::optional<std::string> content;
    ChapterMarks chapters;
    ImportReport report;
    // Chapters and the import report are taken from source records alone. For a done record both
    // stay empty, and the steps below that depend on them are skipped.
    if (store == RecordStore::kSource) {
        if (auto record = source_store->get_record(record_no)) {
            content = std::move(record->content);
            chapters = std::move(record->chapters);
            report = record->report;
        }
    } else if (auto record = source_done_store->get_record(record_no)) {
        content = std::move(record->content);
    }
    const QString number = QString::number(record_no);
    if (!content) {
        status_label->setText(label + QStringLiteral(" record No ") + number +
                              QStringLiteral(" not found."));
    } else if (!content->empty()) {
        text_area->setPlainText(qtext(*content));
        // Marks left from the text shown before must go even if this record has none.
        editor_chapters.reset();
        if (!chapters.empty() || !report.empty()) {
            // The marks go in without a shift, because the record's text fills the area from its
            // first character.
            editor_chapters = EditorChapters{text_area->toPlainText(), chapters, report};
        }
        if (!report.empty()) {
            output_info->append(QStringLiteral("Import report of ") + label +
                                QStringLiteral(" No ") + number + QStringLiteral(": ") +
                                qtext(report.summary()));
        }
        status_label->setText(QStringLiteral("Loaded content from ") + label +
                              QStringLiteral(" No ") + number + QStringLiteral("."));
        if (!chapters.empty()) {
            QString list = QStringLiteral("Chapters of ") + label + QStringLiteral(" No ") +
                           number + QStringLiteral(":");
            for (std::size_t i = 0; i < chapters.size(); ++i) {
                list += QStringLiteral("\n  %1. %2 (at character %3)")
                            .arg(i + 1)
                            .arg(qtext(chapters[i].title))
                            .arg(chapters[i].offset);
            }
            output_info->append(list);
        }
    } else {
        // Here the record exists but holds an empty text, unlike the missing record above, so the
        // editor is emptied to match it.
        text_area->clear();
        status_label->setText(label + QStringLiteral(" No ") + number +
                              QStringLiteral(" has no content."));
    }
}

// --- Source list
// ----------------------------------------------------------------------------------

void Quillsong::on_source_clicked(QListWidgetItem* item) {
    // The try block covers both reading the number from the item and the store call, so either
    // failure ends in the status line.
    try {
        _load_record_into_text_area(record_number_of(item), RecordStore::kSource,
                                    QStringLiteral("source"));
    } catch (const std::exception& error) {
        status_label->setText(QStringLiteral("Failed to load source: ") +
                              QString::fromUtf8(error.what()));
    }
}

// Removes the selected record at once, without a question. With nothing selected it does nothing.
void Quillsong::on_remove_source() {
    QListWidgetItem* item = source_list->currentItem();
    if (item == nullptr) {
        return;
    }
    try {
        // The number is copied before the refresh, which deletes the item it was read from; the
        // status text below needs it afterwards.
        const std::int64_t record_no = record_number_of(item);
        source_store->delete_record(record_no);
        _refresh_source_list_from_db();
        status_label->setText(QStringLiteral("Removed source record No ") +
                              QString::number(record_no) + QStringLiteral("."));
    } catch (const std::exception& error) {
        show_critical(this, QStringLiteral("Remove Error"),
                      with_reason("Failed to remove source record:", error));
    }
}

// --- Done list
// ------------------------------------------------------------------------------------

void Quillsong::on_source_done_clicked(QListWidgetItem* item) {
    // Loads the record's text, then reads the record again for its file paths, which the loader
    // does not return. The paths decide what the trace, play and folder buttons can do.
    try {
        const std::int64_t record_no = record_number_of(item);
        _load_record_into_text_area(record_no, RecordStore::kDone, QStringLiteral("done source"));
        if (const auto record = source_done_store->get_record(record_no)) {
            const std::filesystem::path trace(record->trace_path);
            const std::filesystem::path final_wav(record->final_path);
            // A path is kept if the file exists at this moment. Audio or a trace deleted since the
            // run becomes nullopt, and its button is disabled below.
            last_trace_path = file_exists(trace) ? std::optional(trace) : std::nullopt;
            last_final_path = file_exists(final_wav) ? std::optional(final_wav) : std::nullopt;
            // The output folder is derived from the final audio, so a record whose audio is gone
            // has no folder to open either.
            last_output_dir =
                last_final_path ? std::optional(last_final_path->parent_path()) : std::nullopt;
            // The run's folder is taken from the recorded path, not from last_final_path, so the
            // chunks can still be looked up when the final audio file is missing.
            _show_run_chunks(record->final_path.empty() ? std::filesystem::path()
                                                        : final_wav.parent_path());
        }
        btn_open_trace->setEnabled(last_trace_path.has_value());
        btn_play->setEnabled(last_final_path.has_value());
        if (last_final_path) {
            player->load(*last_final_path, QStringLiteral("Record No ") + record_number_text(item));
        }
        // The optional is tested first, since it may be empty when dereferenced. The folder must
        // also exist on disk.
        btn_open_folder->setEnabled(last_output_dir && folder_exists(*last_output_dir));
    } catch (const std::exception& error) {
        status_label->setText(QStringLiteral("Failed to load done source: ") +
                              QString::fromUtf8(error.what()));
    }
}

// Reads the record from the store again instead of relying on what the single click left in
// last_final_path. A missing record and a missing file each get their own message.
void Quillsong::on_source_done_double_clicked(QListWidgetItem* item) {
    const QString no_text = record_number_text(item);
    try {
        const auto record = source_done_store->get_record(record_number_of(item));
        if (!record) {
            status_label->setText(QStringLiteral("Record No ") + no_text +
                                  QStringLiteral(" not found."));
            return;
        }
        const std::filesystem::path final_wav(record->final_path);
        if (!file_exists(final_wav)) {
            status_label->setText(QStringLiteral("No final audio for record No ") + no_text +
                                  QStringLiteral("."));
            return;
        }
        // The "Playing" message appears if _play_file reports success; otherwise the status line
        // is left as it is.
        if (_play_file(final_wav, QStringLiteral("Record No ") + no_text)) {
            status_label->setText(QStringLiteral("Playing final audio for record No ") + no_text +
                                  QStringLiteral("..."));
        }
    } catch (const std::exception& error) {
        status_label->setText(QStringLiteral("Failed to play audio: ") +
                              QString::fromUtf8(error.what()));
    }
}

// Replaces a done record's text with the editor's. It checks the selection and the text before
// asking for confirmation, so the question is not put for an update that cannot happen.
void Quillsong::on_update_source_done() {
    QListWidgetItem* item = source_done_list->currentItem();
    if (item == nullptr) {
        show_information(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select a done source to update."));
        return;
    }
    // The trimmed text is what gets stored, so white space at either end is not kept, and a text
    // of nothing but white space counts as empty.
    const QString text = text_area->toPlainText().trimmed();
    if (text.isEmpty()) {
        show_warning(this, QStringLiteral("Empty Text"),
                     QStringLiteral("Text area is empty. Nothing to update."));
        return;
    }
    try {
        // The number is read before the question opens and the item is not used after that,
        // because the refresh below deletes it.
        const std::int64_t record_no = record_number_of(item);
        const QString number = QString::number(record_no);
        if (!ask_yes_no(this, QStringLiteral("Confirm Update"),
                        QStringLiteral("Update done source record No ") + number +
                            QStringLiteral(" with the current text area content?"))) {
            return;
        }
        source_done_store->update_content(record_no, text.toStdString());
        _refresh_source_done_list_from_db();
        status_label->setText(QStringLiteral("Updated done source record No ") + number +
                              QStringLiteral("."));
    } catch (const std::exception& error) {
        show_critical(this, QStringLiteral("Update Error"),
                      with_reason("Failed to update done source record:", error));
    }
}

// Works like on_remove_source, but tells the user when nothing is selected and asks before
// deleting.
void Quillsong::on_remove_source_done() {
    QListWidgetItem* item = source_done_list->currentItem();
    if (item == nullptr) {
        show_information(this, QStringLiteral("No Selection"),
                         QStringLiteral("Please select a done source to remove."));
        return;
    }
    try {
        // An item whose number cannot be read throws here, before the question, and ends in the
        // error box below.
        const std::int64_t record_no = record_number_of(item);
        const QString number = QString::number(record_no);
        if (!ask_yes_no(
                this, QStringLiteral("Confirm Remove"),
                QStringLiteral("Remove done source record No ") + number + QStringLiteral("?"))) {
            return;
        }
        // The refresh follows the deletion, so the list shows what the store now holds. If the
        // deletion throws, the refresh is skipped and the row stays.
        source_done_store->delete_record(record_no);
        _refresh_source_done_list_from_db();
        status_label->setText(QStringLiteral("Removed done source record No ") + number +
                              QStringLiteral("."));
    } catch (const std::exception& error) {
        show_critical(this, QStringLiteral("Remove Error"),
                      with_reason("Failed to remove done source record:", error));
    }
}

}  // namespace quillsong::desktop
