// The source panels of the main window: file imports and URL conversions through the real
// services (MuPDF for PDFs, a fake yt-dlp script, the fake Gemini server), insertion modes,
// recording into the source store, and the two lists' click, play, update and remove handlers.
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "../intake/fake_ytdlp.h"
#include "../intake/pdf_fixtures.h"
#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempFolder;
using testing::wait_until;
using testing::write_text;

QString qpath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

QStringList list_texts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) {
        out << list->item(i)->text();
    }
    return out;
}

// Base for the panel tests: a temporary home, a folder for input files and a recorder that takes
// the place of message boxes. Windows are locals of the test bodies, so they are destroyed before
// these members, which their file dialog handler refers to.
class SourcePanelsTest : public ::testing::Test {
  protected:
    // Message boxes are recorded; questions get `answer`.
    void answer(QMessageBox::StandardButton button) {
        boxes_.reset();  // the old recorder lets go of the hook before the new one takes it
        // A new recorder starts with an empty list, so after a call to `answer` the box counts
        // start again from 0.
        boxes_ = std::make_unique<MessageBoxRecorder>(button);
    }
    // The reference points into the current recorder and dangles after `answer` replaces it, so
    // call this again rather than keep the result.
    const std::vector<testing::ShownBox>& boxes() const { return boxes_->boxes(); }

    // Chooses `path` in the window's next file dialogs and records each dialog's title and filter.
    void choose_file(Quillsong& window, const fs::path& path) {
        // The handler stays installed until another one replaces it. It holds its own copy of
        // `path` but reaches `dialogs_` through `this`.
        window.set_file_dialog_handler(
            [this, path](QWidget*, const QString& title, const QString& filter) {
                dialogs_ << title + QStringLiteral(" / ") + filter;
                return qpath(path);
            });
    }

    // Imports `path` through "Add..." and waits until the import's handler has run.
    void import_file(Quillsong& window, const fs::path& path) {
        choose_file(window, path);
        window.btn_add_source->click();
        // `import_pair` is set while an import is under way and empty once it has ended, whether
        // it succeeded or failed. ASSERT macros need a function that returns void, so the helper
        // can't hand back a result.
        ASSERT_TRUE(wait_until([&] { return !window.import_pair; }, 20000));
    }

    // Worked out on each call, so it follows the home that is in force at that moment.
    static fs::path source_db() { return user_data::db_dir() / SourceRecordRepository::kFileName; }

    ScopedHome home_;
    TempFolder files_;
    QStringList dialogs_;
    // The test that expects a declined question never calls `answer`, so it relies on the default
    // recorder not answering Yes.
    std::unique_ptr<MessageBoxRecorder> boxes_ = std::make_unique<MessageBoxRecorder>();
};

TEST(SourcePanelsRules, RecordTypeBySuffixAndLanguagesByBox) {
    // Letter case is ignored and the last suffix decides, so "k.tar.ogg" is audio. A name without
    // a suffix counts as text, and so does a PDF. The table also covers suffixes the file dialog
    // doesn't offer, such as .flac and .mov.
    const std::vector<std::pair<const char*, const char*>> types = {
        {"a.PNG", "image"},     {"b.webp", "image"},  {"c.jpeg", "image"},   {"d.WEBM", "video"},
        {"e.mov", "video"},     {"f.mp4", "video"},   {"g.flac", "audio"},   {"h.M4A", "audio"},
        {"i.txt", "text"},      {"j.pdf", "text"},    {"README", "text"},    {"manual", "text"},
        {"k.tar.ogg", "audio"}, {"l.EPUB", "book"},   {"m.fb2", "book"},     {"n.html", "html"},
        {"o.xhtml", "html"},    {"p.md", "markdown"}, {"q.docx", "document"}};
    for (const auto& [path, type] : types) {
        EXPECT_EQ(Quillsong::_detect_record_type(path), type) << path;
    }

    // This test has no fixture, so it needs its own temporary home, set up before the window opens
    // its stores.
    ScopedHome home;
    Quillsong window;
    const std::vector<std::pair<const char*, std::vector<std::string>>> languages = {
        {"Khmer English", {"km", "en"}},
        {"Auto (Khmer/Thai/English)", {"km", "th", "en"}},
        {"Thai English", {"th", "en"}},
        {"English only", {"en"}}};
    EXPECT_EQ(window.url_lang_combo->currentText(), QStringLiteral("Khmer English"));
    for (const auto& [box_text, codes] : languages) {
        // On a combo box that can't be edited, a text that matches no entry leaves the choice as
        // it was. A renamed entry therefore shows up as a mismatch of the codes, whose order is
        // compared too.
        window.url_lang_combo->setCurrentText(QString::fromUtf8(box_text));
        EXPECT_EQ(window._selected_url_languages(), codes) << box_text;
    }
}

TEST_F(SourcePanelsTest, ImportsTextAndPdfFilesByInsertModeAndRecordsThem) {
    const fs::path notes = files_.path() / "notes.txt";
    // Blanks at both ends, a Windows line ending and trailing empty lines are there to show that
    // the import trims the text and turns line endings into plain newlines.
    write_text(notes, "  First line of notes.\r\nSecond line.\n\n");
    const fs::path book = files_.path() / "book.pdf";
    write_text(book, testing::make_pdf({testing::pdf_text_content("Chapter one: rivers"),
                                        testing::pdf_text_content("Chapter two: oceans")}));

    Quillsong window;
    // Cancelling the dialog starts nothing.
    window.set_file_dialog_handler(
        [](QWidget*, const QString&, const QString&) { return QString(); });
    window.btn_add_source->click();
    // Can be checked without waiting: a cancelled dialog returns an empty path, and the click
    // handler ends before it starts any work.
    EXPECT_FALSE(window.import_pair);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Ready."));

    // Empty editor, "Append": the text alone.
    import_file(window, notes);
    // 20 characters, one newline and 12 characters make the 33 characters and 2 lines of the
    // status text below.
    const QString notes_text = QStringLiteral("First line of notes.\nSecond line.");
    EXPECT_EQ(window.text_area->toPlainText(), notes_text);
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("[No 1] Imported via file. Imported 33 chars / 2 lines. Total 33 "
                             "chars / 2 lines."));
    EXPECT_TRUE(window.output_info->toPlainText().contains(
        QStringLiteral("Source DB record created: no=1, type=text")));
    // The cancelled dialog isn't counted, because the handler used for it recorded nothing.
    ASSERT_EQ(dialogs_.size(), 1);
    EXPECT_EQ(
        dialogs_[0],
        QStringLiteral("Select source file / Supported files (*.txt *.pdf *.epub *.fb2 *.html "
                       "*.htm *.xhtml *.md *.markdown *.docx *.png *.jpg *.jpeg *.bmp *.webp "
                       "*.m4a *.mp3 *.wav *.mp4);;Text (*.txt);;PDF (*.pdf);;Books (*.epub "
                       "*.fb2);;Web pages (*.html *.htm *.xhtml);;Markdown (*.md "
                       "*.markdown);;Word documents (*.docx);;Images (*.png *.jpg *.jpeg "
                       "*.bmp *.webp);;Audio (*.m4a *.mp3 *.wav);;Video (*.mp4)"));
    // Both ways of importing must be available again once the import has ended.
    EXPECT_TRUE(window.btn_add_source->isEnabled());
    EXPECT_TRUE(window.btn_convert_url->isEnabled());

    // Existing text with surrounding blanks, "Append": one empty line between old and new.
    window.text_area->setPlainText(QStringLiteral("\n  Kept words.  \n\n"));
    import_file(window, book);
    // 19 + 2 + 19 = 40 characters on 3 lines. With the 11 of "Kept words." and the empty line
    // between, the editor holds 11 + 2 + 40 = 53 characters on 5 lines.
    const QString pdf_text = QStringLiteral("Chapter one: rivers\n\nChapter two: oceans");
    EXPECT_EQ(window.text_area->toPlainText(), QStringLiteral("Kept words.\n\n") + pdf_text);
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("[No 2] Imported via file. Imported 40 chars / 3 lines. Total 53 "
                             "chars / 5 lines."));

    // "Replace" drops what was there.
    window.url_insert_mode_combo->setCurrentText(QStringLiteral("Replace"));
    import_file(window, notes);
    EXPECT_EQ(window.text_area->toPlainText(), notes_text);

    // Newest first. A title is the first 17 characters of the text, so "First line of notes." is
    // cut to "First line of not". Importing the same file twice makes two records.
    EXPECT_EQ(list_texts(window.source_list),
              QStringList({QStringLiteral("3 | text | First line of not"),
                           QStringLiteral("2 | text | Chapter one: rive"),
                           QStringLiteral("1 | text | First line of not")}));
    const auto pdf_record = window.source_store->get_record(2);
    ASSERT_TRUE(pdf_record);
    // The record holds the imported text alone, without the words that were already in the editor.
    EXPECT_EQ(pdf_record->content, pdf_text.toStdString());
    EXPECT_EQ(pdf_record->source_path, book.string());
    EXPECT_TRUE(boxes().empty());

    // A click loads a record back into the editor.
    window.source_list->setCurrentRow(1);
    // Selecting a row in code doesn't emit itemClicked, so the signal is sent by hand. Row 1 is
    // record 2, since the list runs from record 3 down to 1.
    emit window.source_list->itemClicked(window.source_list->item(1));
    EXPECT_EQ(window.text_area->toPlainText(), pdf_text);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Loaded content from source No 2."));
}

TEST_F(SourcePanelsTest, AnImportedBooksChaptersAreRecordedAndShownWithItsRecord) {
    const fs::path notes = files_.path() / "notes.md";
    write_text(notes, "# Rivers\n\nThey flow.\n\n# Oceans\n\nThey wave.\n");
    Quillsong window;
    import_file(window, notes);
    EXPECT_EQ(window.text_area->toPlainText(),
              QStringLiteral("Rivers\n\nThey flow.\n\nOceans\n\nThey wave."));
    const auto record = window.source_store->get_record(1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, "markdown");
    EXPECT_EQ(record->chapters, (ChapterMarks{{"Rivers", 0}, {"Oceans", 20}}));

    emit window.source_list->itemClicked(window.source_list->item(0));
    EXPECT_TRUE(window.output_info->toPlainText().contains(
        QStringLiteral("Chapters of source No 1:\n  1. Rivers (at character 0)\n  2. Oceans (at "
                       "character 20)")));

    // A run of the text as imported (or loaded) keeps its chapters; an edited text runs without.
    std::mutex lock;
    // Filled by the run's worker and read by the test, hence the mutex around both accesses.
    std::vector<ChapterMarks> runs;
    WorkerServices services;
    // Takes the place of speech synthesis: it notes the chapters it was given and throws, so a run
    // ends at once without contacting a server. The three runs below leave one entry each.
    services.synthesize = [&](const SpeechRequest& request, const CancelProbe&,
                              const ProgressCallback&) -> TTSResult {
        const std::lock_guard<std::mutex> guard(lock);
        runs.push_back(request.chapters);
        throw RuntimeError("stopped by the test");
    };
    set_worker_services(services);
    struct Restore {
        // Puts the default services back on any way out of the test, including a failed ASSERT.
        // Because it is declared after `runs` and `lock`, it drops the stub before the variables
        // the stub refers to are destroyed.
        ~Restore() { set_worker_services({}); }
    } restore;
    window.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    // Waits for the end of one run before the next is started, so the entries in `runs` come in
    // the order of the calls.
    const auto run = [&] {
        window.btn_run->click();
        ASSERT_TRUE(wait_until([&] { return !window.tts_pair; }, 20000));
    };
    run();
    // A text that is no longer the imported one has no known chapter positions, so this run is
    // expected to carry none.
    window.text_area->setPlainText(QStringLiteral("Other words."));
    run();
    // "Intro." is 6 characters and the empty line adds 2, so appended chapters move by 8: "Rivers"
    // from 0 to 8 and "Oceans" from 20 to 28.
    window.text_area->setPlainText(QStringLiteral("Intro."));
    import_file(window, notes);  // appended after "Intro." and an empty line
    run();
    const std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(runs, (std::vector<ChapterMarks>{
                        {{"Rivers", 0}, {"Oceans", 20}}, {}, {{"Rivers", 8}, {"Oceans", 28}}}));
}

TEST_F(SourcePanelsTest, WhatAnImportLeftOutIsToldRecordedAndTakenIntoTheRun) {
    std::vector<std::string> pages;
    for (const char* body : {"One con-", "tinued", "Three"}) {
        // The same title tops all three pages, which makes it a running header, counted 3 times.
        // The first page ends in a hyphen, so its last word is joined with the start of the second
        // page.
        pages.push_back(testing::pdf_lines_content({{760, "Running Title"}, {700, body}}));
    }
    const fs::path book = files_.path() / "book.pdf";
    write_text(book, testing::make_pdf(pages));
    Quillsong window;
    import_file(window, book);
    const QString summary =
        QStringLiteral("Left out: 3 running headers. Changed: 1 hyphenated word joined.");
    // The joined word also removes the break between the first two pages; the third page still
    // starts after an empty line.
    EXPECT_EQ(window.text_area->toPlainText(), QStringLiteral("One continued\n\nThree"));
    EXPECT_TRUE(window.status_label->text().endsWith(QStringLiteral(" ") + summary))
        << window.status_label->text().toStdString();
    EXPECT_TRUE(
        window.output_info->toPlainText().contains(QStringLiteral("Import report: ") + summary));
    const auto record = window.source_store->get_record(1);
    ASSERT_TRUE(record);
    // Compared as a whole: the JSON holds just these two counts and no entries for kinds that did
    // not occur.
    EXPECT_EQ(record->report.to_json(),
              Json::parse(R"({"running_headers": 3, "hyphen_joins": 1})"));
    // The report belongs to the text and not to the window: it is given out while the text matches
    // what was imported, and comes back empty for the edited text below.
    EXPECT_EQ(window._import_report_for_run(window.text_area->toPlainText().trimmed()),
              record->report);
    EXPECT_TRUE(window._import_report_for_run(QStringLiteral("Edited.")).empty());

    // Loaded back from the source list, the text comes with its report again.
    window.text_area->setPlainText(QStringLiteral("Other words."));
    // Puts the imported text back over "Other words." and must bring the stored report along, so a
    // later run can carry it.
    emit window.source_list->itemClicked(window.source_list->item(0));
    EXPECT_TRUE(window.output_info->toPlainText().contains(
        QStringLiteral("Import report of source No 1: ") + summary));
    EXPECT_EQ(window._import_report_for_run(window.text_area->toPlainText().trimmed()),
              record->report);
}

TEST_F(SourcePanelsTest, TenthImportDropsTheOldestRecord) {
    {
        // The inner scope closes this store before the window opens the same database file.
        SourceRecordRepository store(source_db());
        for (int i = 1; i <= 9; ++i) {
            store.add_record("Older text " + std::to_string(i));
        }
    }
    // Neither the word IMAGE in the name nor the capital suffix may keep this from being recorded
    // as text.
    const fs::path picture_notes = files_.path() / "IMAGE_NOTES.TXT";
    write_text(picture_notes, "The tenth text.");
    Quillsong window;
    ASSERT_EQ(window.source_list->count(), 9);

    import_file(window, picture_notes);
    // The list stays at 9: record 10 comes in on top and record 1 goes. Numbers are not reused, so
    // the last row is now record 2.
    ASSERT_EQ(window.source_list->count(), 9);
    EXPECT_EQ(window.source_list->item(0)->text(), QStringLiteral("10 | text | The tenth text."));
    EXPECT_EQ(window.source_list->item(8)->text(), QStringLiteral("2 | text | Older text 2"));
    EXPECT_FALSE(window.source_store->get_record(1));
}

TEST_F(SourcePanelsTest, FailedImportAndFailedRecordingAreReported) {
    const fs::path broken = files_.path() / "broken.pdf";
    write_text(broken, "this is not a PDF");
    Quillsong window;
    window.text_area->setPlainText(QStringLiteral("Untouched."));

    import_file(window, broken);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Import failed."));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Import Error"));
    EXPECT_TRUE(boxes()[0].text.startsWith(QStringLiteral(
        "Failed to extract text:\nRuntimeError: Cannot read the PDF file broken.pdf: it is "
        "damaged")))
        << boxes()[0].text.toStdString();
    // A failed import changes neither the editor nor the store, and the button works again
    // afterwards.
    EXPECT_EQ(window.text_area->toPlainText(), QStringLiteral("Untouched."));
    EXPECT_EQ(window.source_list->count(), 0);
    EXPECT_TRUE(window.btn_add_source->isEnabled());

    // The store fails while recording: the text still arrives, without a number.
    const fs::path notes = files_.path() / "notes.txt";
    write_text(notes, "Fresh text.");
    // SQLite can't open a folder as a database, so putting one at this path makes recording fail
    // while the import itself still succeeds.
    fs::remove(source_db());
    fs::create_directories(source_db());  // a folder where the database file was
    // Used here mainly for its fresh recorder: the error box from the broken PDF is dropped, and
    // the count below covers this import alone.
    answer(QMessageBox::No);
    window.url_insert_mode_combo->setCurrentText(QStringLiteral("Replace"));
    import_file(window, notes);
    EXPECT_EQ(window.text_area->toPlainText(), QStringLiteral("Fresh text."));
    // There is no "[No n]" at the front, because no record was made to take a number from.
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("Imported via file. Imported 11 chars / 1 lines. Total 11 chars / 1 "
                             "lines."));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, MessageKind::kWarning);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Database Warning"));
    EXPECT_TRUE(
        boxes()[0].text.startsWith(QStringLiteral("Could not record source entry: RuntimeError: ")))
        << boxes()[0].text.toStdString();
}

// A video without subtitles whose audio the fake yt-dlp can download; the fake Gemini server
// transcribes it.
class UrlConversionTest : public SourcePanelsTest {
  protected:
    // The script can only be written once the temporary folder exists, so the variable naming it
    // is set here and not in a member initializer. A window created in a test body then finds both
    // the fake downloader and the fake server.
    void SetUp() override {
        config::set_runtime_api_key("source-panels-key");
        gemini_.set_processing(0, false);
        testing::FakeYtDlpScript script;
        // Both subtitle maps are empty, so the video is found but has no transcript. That is what
        // leads to the question about audio.
        script.on_info = testing::print_json(R"({"id": "dQw4w9WgXcQ", "subtitles": {},
                                                 "automatic_captions": {}})");
        script.on_download = "printf 'audio' > \"$folder/a.m4a\"; echo \"$folder/a.m4a\"";
        ytdlp_ = std::make_unique<ScopedEnv>(
            "QUILLSONG_YTDLP", testing::write_fake_ytdlp(files_.path(), log(), script).string());
    }

    void TearDown() override { config::set_runtime_api_key(""); }

    fs::path log() const { return files_.path() / "ytdlp.log"; }
    // Counts the logged calls that carry the audio format selector, so calls that ask for video
    // information are left out. The argument is compared whole: if the converter's selector
    // changes, this returns 0 until the string here is changed too.
    int downloads() const {
        int count = 0;
        for (const auto& call : testing::read_ytdlp_calls(log())) {
            for (const auto& argument : call) {
                count += argument == "bestaudio[ext=m4a]/bestaudio/best" ? 1 : 0;
            }
        }
        return count;
    }

    fakes::FakeGeminiServer gemini_;
    // Needs the address of `gemini_`, so it must be declared after it.
    ScopedEnv base_url_{"GEMINI_API_BASE_URL", gemini_.base_url()};
    std::unique_ptr<ScopedEnv> ytdlp_;
    const QString url_ = QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ");
};

TEST_F(UrlConversionTest, NoTranscriptAnsweredNoCancelsAndKeepsTheFallbackBox) {
    Quillsong window;
    // With the box ticked, the audio would be allowed from the start and there would be nothing to
    // ask.
    window.chk_allow_fallback->setChecked(false);
    // The blanks around the address must not matter; the conversion still gets as far as the
    // transcript question.
    window.url_input->setText(QStringLiteral("  ") + url_ + QStringLiteral(" "));
    window.btn_convert_url->click();
    ASSERT_TRUE(wait_until([&] { return !window.url_pair; }, 20000));

    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, MessageKind::kQuestion);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Transcript Unavailable"));
    EXPECT_EQ(boxes()[0].text,
              QStringLiteral("No transcript was found for this video.\n\nWould you like to retry "
                             "using audio fallback?\n(Audio will be downloaded and transcribed "
                             "via Gemini.)"));
    EXPECT_EQ(window.status_label->text(), QStringLiteral("URL conversion cancelled."));
    EXPECT_FALSE(window.chk_allow_fallback->isChecked());
    // The question comes before any download, so declining it costs no audio traffic and leaves no
    // record.
    EXPECT_EQ(downloads(), 0);
    EXPECT_EQ(window.source_list->count(), 0);
    EXPECT_TRUE(window.text_area->toPlainText().isEmpty());
}

TEST_F(UrlConversionTest, NoTranscriptAnsweredYesRetriesOnceWithTheAudio) {
    answer(QMessageBox::Yes);
    Quillsong window;
    window.url_lang_combo->setCurrentText(QStringLiteral("Auto (Khmer/Thai/English)"));
    window.chk_allow_fallback->setChecked(false);
    window.text_area->setPlainText(QStringLiteral("Earlier text."));
    window.url_input->setText(url_);
    window.btn_convert_url->click();
    // An empty `url_pair` alone could be the end of the first attempt, before the retry. The box
    // starts unticked and is ticked by the Yes, so asking for both keeps the wait from ending on
    // the first attempt without an answer.
    ASSERT_TRUE(wait_until(
        [&] { return !window.url_pair && window.chk_allow_fallback->isChecked(); }, 20000));
    // Waits once more for the conversion to be over before its results are read.
    ASSERT_TRUE(wait_until([&] { return !window.url_pair; }, 20000));

    ASSERT_EQ(boxes().size(), 1u);  // the question only
    EXPECT_TRUE(window.chk_allow_fallback->isChecked());
    // One question and one download show that the Yes led to a single retry, not a loop.
    EXPECT_EQ(downloads(), 1);
    const QString transcription =
        QStringLiteral("This is the transcription made by the fake Gemini server.");
    // 13 characters of earlier text, 2 for the empty line and 57 of transcription give the 72
    // characters on 3 lines in the status text.
    EXPECT_EQ(window.text_area->toPlainText(), QStringLiteral("Earlier text.\n\n") + transcription);
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("[No 1] Converted via audio fallback. Imported 57 chars / 1 lines. "
                             "Total 72 chars / 3 lines."));
    const auto record = window.source_store->get_record(1);
    ASSERT_TRUE(record);
    // The record is typed by where it came from, so it is "url" although the text was made from
    // audio, and its path is the address itself.
    EXPECT_EQ(record->type, "url");
    EXPECT_EQ(record->source_path, url_.toStdString());
    EXPECT_TRUE(window.output_info->toPlainText().contains(
        QStringLiteral("Source DB record created: no=1, type=url")));
}

TEST_F(SourcePanelsTest, UrlRowButtons) {
    Quillsong window;
    // An address made of blanks counts as missing, and the warning comes before any conversion is
    // started.
    window.url_input->setText(QStringLiteral("   "));
    window.btn_convert_url->click();
    EXPECT_FALSE(window.url_pair);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, MessageKind::kWarning);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Missing URL"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Please enter a YouTube or Facebook video URL."));

    window.url_input->setText(QStringLiteral("https://youtu.be/dQw4w9WgXcQ"));
    window.btn_clear_url->click();
    EXPECT_TRUE(window.url_input->text().isEmpty());
    EXPECT_EQ(window.status_label->text(), QStringLiteral("URL input cleared."));

    window.text_area->setPlainText(QStringLiteral("Imported words."));
    window.btn_clear_imported_text->click();
    EXPECT_TRUE(window.text_area->toPlainText().isEmpty());
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Imported text cleared."));
}

// --- The lists
// ------------------------------------------------------------------------------------

TEST_F(SourcePanelsTest, DoneRecordClickEnablesPlayFinalOnlyWhenTheWavExists) {
    const fs::path run = files_.path() / "run1";
    fs::create_directories(run);
    // Not a playable file: the Play button depends on whether the file exists, not on what is in
    // it.
    write_text(run / "final.wav", "RIFF");
    write_text(run / "trace.json", "{}");
    {
        SourceDoneRepository store(user_data::db_dir() / SourceDoneRepository::kFileName);
        SourceDoneInput kept{"Narrated text one", "run", "Narrated text one", "text_area"};
        kept.trace_path = (run / "trace.json").string();
        kept.final_path = (run / "final.wav").string();
        store.add_record(kept);
        SourceDoneInput gone{"Narrated text two", "run", "Narrated text two", "text_area"};
        // This path was never created, so the second record names a final file that isn't there.
        gone.final_path = (files_.path() / "deleted" / "final.wav").string();
        store.add_record(gone);
    }
    Quillsong window;
    ASSERT_EQ(list_texts(window.source_done_list),
              QStringList({QStringLiteral("2 | run | Narrated text two"),
                           QStringLiteral("1 | run | Narrated text one")}));
    EXPECT_FALSE(window.btn_play->isEnabled());

    // The newest record comes first, so row 1 is record 1. The pointer is used until the end of
    // the test, which works as long as the list isn't refilled.
    QListWidgetItem* with_wav = window.source_done_list->item(1);
    emit window.source_done_list->itemClicked(with_wav);
    EXPECT_EQ(window.text_area->toPlainText(), QStringLiteral("Narrated text one"));
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Loaded content from done source No 1."));
    EXPECT_TRUE(window.btn_play->isEnabled());
    EXPECT_TRUE(window.btn_open_trace->isEnabled());
    EXPECT_TRUE(window.btn_open_folder->isEnabled());
    // Loading a finished record also points the window at that run's folder.
    EXPECT_EQ(window.last_output_dir, run);
    // Claims there is an audio device, so playback is attempted on machines without one too. The
    // probe is reset right after the double click.
    set_audio_device_probe([] { return true; });
    emit window.source_done_list->itemDoubleClicked(with_wav);
    set_audio_device_probe({});
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("Playing final audio for record No 1..."));

    QListWidgetItem* without_wav = window.source_done_list->item(0);
    emit window.source_done_list->itemClicked(without_wav);
    // The buttons were enabled by the record loaded before, so this also shows that they are
    // switched off again and not left over.
    EXPECT_FALSE(window.btn_play->isEnabled());
    EXPECT_FALSE(window.btn_open_trace->isEnabled());
    EXPECT_FALSE(window.btn_open_folder->isEnabled());
    emit window.source_done_list->itemDoubleClicked(without_wav);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("No final audio for record No 2."));

    // A record removed behind the list's back, and an item that does not start with a number.
    window.source_done_store->delete_record(1);
    emit window.source_done_list->itemClicked(with_wav);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("done source record No 1 not found."));
    emit window.source_done_list->itemDoubleClicked(with_wav);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Record No 1 not found."));
    // The number is read from the front of the item's text. "x1" can't be read as one, and that
    // error must end up in the status line, not in a message box.
    window.source_list->addItem(QStringLiteral("x1 | text | odd"));
    emit window.source_list->itemClicked(window.source_list->item(0));
    EXPECT_TRUE(window.status_label->text().startsWith(QStringLiteral("Failed to load source: ")));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(SourcePanelsTest, RemovingAndUpdatingRecords) {
    {
        SourceRecordRepository(source_db()).add_record("Source text");
        SourceDoneRepository done(source_db().parent_path() / SourceDoneRepository::kFileName);
        done.add_record(SourceDoneInput{"Done text", "run", "Done text", "text_area"});
        // A record without text, added last, so it is number 2 and stands in the top row.
        done.add_record(SourceDoneInput{"", "run", "", "text_area"});
    }
    Quillsong window;

    // Without a selection.
    window.btn_remove_source->click();
    window.btn_update_source_done->click();
    window.btn_remove_source_done->click();
    // Three clicks give two boxes: removing from the source list with nothing selected is silent,
    // while the done list asks for a selection.
    ASSERT_EQ(boxes().size(), 2u);
    EXPECT_EQ(boxes()[0].kind, MessageKind::kInformation);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("No Selection"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Please select a done source to update."));
    EXPECT_EQ(boxes()[1].text, QStringLiteral("Please select a done source to remove."));

    // The source list removes at once, without a question.
    answer(QMessageBox::No);
    window.source_list->setCurrentRow(0);
    window.btn_remove_source->click();
    // Had a question been shown, it would have been recorded here and the No would have kept the
    // record.
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(window.source_list->count(), 0);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Removed source record No 1."));

    // An empty done record clears the editor when loaded.
    window.text_area->setPlainText(QStringLiteral("Something"));
    window.source_done_list->setCurrentRow(0);
    emit window.source_done_list->itemClicked(window.source_done_list->item(0));
    EXPECT_TRUE(window.text_area->toPlainText().isEmpty());
    EXPECT_EQ(window.status_label->text(), QStringLiteral("done source No 2 has no content."));
    // The editor was emptied by loading the record. The update notices that before it asks for
    // confirmation, so this box is the only one.
    window.btn_update_source_done->click();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Empty Text"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("Text area is empty. Nothing to update."));

    // Questions answered No change nothing.
    window.text_area->setPlainText(QStringLiteral("  Rewritten narration  "));
    answer(QMessageBox::No);
    window.btn_update_source_done->click();
    window.btn_remove_source_done->click();
    ASSERT_EQ(boxes().size(), 2u);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Confirm Update"));
    EXPECT_EQ(boxes()[0].text,
              QStringLiteral("Update done source record No 2 with the current text area content?"));
    EXPECT_EQ(boxes()[1].title, QStringLiteral("Confirm Remove"));
    EXPECT_EQ(boxes()[1].text, QStringLiteral("Remove done source record No 2?"));
    // Still two records, although both an update and a removal were asked for.
    EXPECT_EQ(window.source_done_list->count(), 2);

    // Answered Yes: the record takes the trimmed text and a new title, then goes.
    answer(QMessageBox::Yes);
    window.btn_update_source_done->click();
    // The blanks around the new text are gone, and the title in the list is made again from its
    // first 17 characters.
    EXPECT_EQ(window.source_done_store->get_record(2)->content, "Rewritten narration");
    EXPECT_EQ(window.source_done_list->item(0)->text(),
              QStringLiteral("2 | run | Rewritten narrati"));
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Updated done source record No 2."));
    // Selected again so that the removal doesn't depend on whether the update kept the selection.
    window.source_done_list->setCurrentRow(0);
    window.btn_remove_source_done->click();
    EXPECT_EQ(list_texts(window.source_done_list),
              QStringList({QStringLiteral("1 | run | Done text")}));
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Removed done source record No 2."));

    // A store that fails shows the reason in a critical box.
    answer(QMessageBox::Yes);
    // A folder takes the database's place, as in the failed recording test. The list still shows
    // the remaining record, so there is a row to select and a question to answer before the store
    // fails.
    fs::remove(source_db().parent_path() / SourceDoneRepository::kFileName);
    fs::create_directories(source_db().parent_path() / SourceDoneRepository::kFileName);
    window.source_done_list->setCurrentRow(0);
    window.btn_remove_source_done->click();
    ASSERT_EQ(boxes().size(), 2u);  // the question, then the error
    EXPECT_EQ(boxes()[1].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes()[1].title, QStringLiteral("Remove Error"));
    // Only the beginning is compared, since the reason after it comes from the failure itself.
    EXPECT_TRUE(
        boxes()[1].text.startsWith(QStringLiteral("Failed to remove done source record:\n")));
}

}  // namespace
}  // namespace quillsong::desktop
