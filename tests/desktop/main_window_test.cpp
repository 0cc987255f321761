// The main window: start-up state of its controls, category switching, control states, the
// formatting timer, Run/Stop/failure handling, the run summary and closing during work.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/api_key_repository.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::MessageBoxRecorder;
using testing::OpenPathRecorder;
using testing::QtMessageCapture;
using testing::ScopedHome;
using testing::TempFolder;
using testing::wait_until;
using testing::write_text;

// The visible texts in the order of the box, for comparing a whole list at once. Both the set and
// the order then have to match.
QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) {
        out << box->itemText(i);
    }
    return out;
}

// The preset keys of a box of preset choices (the items' data), and the selected one.
QStringList keys(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) {
        out << box->itemData(i).toString();
    }
    return out;
}

// What a run receives from a preset box is this key, not the name on display. A box without a
// selection gives an empty string.
QString key(const QComboBox* box) {
    return box->currentData().toString();
}

// Services whose speech step sets `started` and then waits until the run is cancelled.
WorkerServices speech_until_cancelled(std::atomic<bool>& started) {
    WorkerServices services;
    // The flag is captured by reference and written on the worker's thread, so the caller's atomic
    // has to outlive the run.
    services.synthesize = [&started](const SpeechRequest&, const CancelProbe& probe,
                                     const ProgressCallback&) -> TTSResult {
        started = true;
        // Checks the probe every 5 ms, so a cancel is noticed almost at once without keeping a
        // processor busy.
        while (!is_cancelled(probe)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // This exception type is what makes the worker report a cancelled run; another error would
        // be shown as a failed one.
        throw CancelledError("TTS synthesis cancelled by user");
    };
    return services;
}

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { config::set_runtime_api_key(""); }
    // The services hold lambdas that capture locals of the test by reference. They are cleared
    // here because those locals are gone by now.
    void TearDown() override {
        set_worker_services({});
        config::set_runtime_api_key("");
    }

    // Each test gets a home of its own, so the stores a window opens start out empty and the lists
    // can be compared with exact counts.
    ScopedHome home;
    MessageBoxRecorder boxes;
};

TEST_F(MainWindowTest, StartUpStateOfTheVoicePanel) {
    Quillsong w;
    EXPECT_EQ(w.category_combo->currentText(), QStringLiteral("Education"));
    // The extra parentheses keep the commas of the braced list from being read as further macro
    // arguments.
    EXPECT_EQ(items(w.category_combo), (QStringList{"Education", "Narration", "Documentary", "News",
                                                    "Storytelling", "Social"}));
    EXPECT_EQ(keys(w.voice_combo), (QStringList{"kore", "charon"}));
    // The default voice comes from the category and not from the position in the box: charon is
    // the second entry and is selected all the same.
    EXPECT_EQ(key(w.voice_combo), QStringLiteral("charon"));
    EXPECT_EQ(w.workflow_combo->currentText(), QStringLiteral("rewrite_then_tts"));
    EXPECT_EQ(key(w.pacing_combo), QStringLiteral("teacher_medium"));
    EXPECT_EQ(key(w.profile_combo), QStringLiteral("teacher_strict"));
    EXPECT_EQ(key(w.lang_combo), QStringLiteral("km_teaching"));
    EXPECT_EQ(key(w.pron_combo), QStringLiteral("km_translit"));
    EXPECT_TRUE(w.tts_model_combo->isEnabled());  // the speech model picker
    EXPECT_FALSE(w.prompt_model_combo->isEnabled());
    EXPECT_FALSE(w.check_google->isChecked());
    EXPECT_FALSE(w.check_comfyui->isChecked());
    EXPECT_EQ(w.btn_preview_voice->text(), QStringLiteral("\u25B6  Preview Voice"));
    EXPECT_EQ(w.btn_preview_voice->toolTip(),
              QStringLiteral("Synthesize a short sample with the selected voice"));
}

// Separates the three things an item carries: the name on display, the key passed to a run and the
// description in the tooltip.
TEST_F(MainWindowTest, VoicePanelShowsHumanNamesWithCatalogueDescriptions) {
    Quillsong w;
    // The boxes show names, keep the keys as data and the catalogue's description as tooltip.
    EXPECT_EQ(items(w.voice_combo), (QStringList{"Kore \u2013 female, warm, steady",
                                                 "Charon \u2013 male, calm, informative"}));
    EXPECT_EQ(w.voice_combo->toolTip(),
              QStringLiteral(
                  "Calm, informative voice. Stable cadence ideal for teaching and e-learning."));
    EXPECT_EQ(keys(w.pacing_combo),
              (QStringList{"teacher_medium", "narration_medium", "teacher_slow", "documentary_slow",
                           "news_medium", "storytelling_medium", "social_fast"}));
    EXPECT_EQ(w.pacing_combo->currentText(), QStringLiteral("Teacher, medium pace"));
    EXPECT_EQ(w.pacing_combo->toolTip(),
              QStringLiteral("Balanced educational pace; stable across chunks."));
    EXPECT_EQ(keys(w.profile_combo),
              (QStringList{"teacher_strict", "teacher_v1", "general_narration", "documentary",
                           "news", "storytelling", "social"}));
    EXPECT_EQ(w.profile_combo->currentText(), QStringLiteral("Strict teacher"));
    EXPECT_EQ(w.profile_combo->toolTip(),
              QStringLiteral("Very strict Cambodian teacher. Deterministic, stable pace & tone "
                             "across chunks."));
    EXPECT_EQ(keys(w.lang_combo), (QStringList{"km_teaching", "auto", "en_neutral"}));
    EXPECT_EQ(w.lang_combo->currentText(), QStringLiteral("Khmer teaching"));
    EXPECT_EQ(keys(w.pron_combo), (QStringList{"km_translit", "(default)", "tech_spellout"}));
    EXPECT_EQ(w.pron_combo->currentText(), QStringLiteral("Khmer transliteration"));

    // The tooltip follows the selection; a run receives the key.
    select_choice(w.lang_combo, "en_neutral");
    EXPECT_EQ(w.lang_combo->toolTip(), QStringLiteral("English-only neutral narration/teaching."));
    // A change of category refills the voice box, and the name and tooltip have to move on to the
    // new selection together.
    w.category_combo->setCurrentText(QStringLiteral("News"));
    EXPECT_EQ(w.voice_combo->currentText(),
              QStringLiteral("Zephyr \u2013 female, clear, authoritative"));
    EXPECT_EQ(w.voice_combo->toolTip(),
              QStringLiteral("Clear, authoritative voice for news delivery."));
}

TEST_F(MainWindowTest, StartUpStateOfTheNarrationPanel) {
    Quillsong w;
    EXPECT_EQ(w.text_area->placeholderText(), QStringLiteral("Paste or type text here..."));
    EXPECT_TRUE(w.text_area->toPlainText().isEmpty());
    // The window is not shown in this test, so isVisible() would be false for every control.
    // isHidden() tells whether the control itself was hidden.
    EXPECT_TRUE(w.progress->isHidden());
    // A range from 0 to 0 makes Qt draw a busy bar without a percentage.
    EXPECT_EQ(w.progress->minimum(), 0);
    EXPECT_EQ(w.progress->maximum(), 0);
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Ready."));
    EXPECT_EQ(w.btn_run->objectName(), QStringLiteral("Primary"));
    EXPECT_TRUE(w.btn_run->isEnabled());
    EXPECT_FALSE(w.btn_stop->isEnabled());
    EXPECT_FALSE(w.btn_play->isEnabled());
    EXPECT_FALSE(w.btn_open_trace->isEnabled());
    EXPECT_FALSE(w.btn_open_folder->isEnabled());
    EXPECT_FALSE(w.btn_open_prompt->isEnabled());
    EXPECT_TRUE(w.btn_preview_voice->isEnabled());
    EXPECT_TRUE(w.output_info->isReadOnly());
    EXPECT_EQ(w.output_info->height(), 200);
    EXPECT_FALSE(w.last_final_path);
    EXPECT_TRUE(w.last_prompt_paths.empty());
    EXPECT_TRUE(w.chk_allow_fallback->isChecked());
    EXPECT_EQ(w.url_lang_combo->currentText(), QStringLiteral("Khmer English"));
    EXPECT_EQ(w.url_insert_mode_combo->currentText(), QStringLiteral("Append"));
}

TEST_F(MainWindowTest, CategorySwitchingAppliesTheDefaultsButKeepsWorkflowAndPrompts) {
    Quillsong w;
    // Workflow and prompt choice are first moved away from their start-up values. Had they kept
    // those, a switch that reset them would go unnoticed.
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.check_google->setChecked(true);

    w.category_combo->setCurrentText(QStringLiteral("Narration"));
    EXPECT_EQ(keys(w.voice_combo), (QStringList{"puck", "fenris", "aoede", "charli"}));
    EXPECT_EQ(key(w.voice_combo), QStringLiteral("puck"));
    EXPECT_EQ(key(w.profile_combo), QStringLiteral("general_narration"));
    EXPECT_EQ(key(w.pacing_combo), QStringLiteral("narration_medium"));
    EXPECT_EQ(key(w.lang_combo), QStringLiteral("auto"));
    EXPECT_EQ(key(w.pron_combo), QStringLiteral("(default)"));
    EXPECT_EQ(w.workflow_combo->currentText(), QStringLiteral("direct_tts"));
    EXPECT_TRUE(w.check_google->isChecked());

    struct Expected {
        const char* category;
        const char* voice;
        const char* pacing;
    };
    // The categories are applied one after another in the same window, so each has to replace
    // whatever the one before it left behind.
    for (const Expected& e : {Expected{"Documentary", "algenib", "documentary_slow"},
                              Expected{"News", "zephyr", "news_medium"},
                              Expected{"Storytelling", "aoede_story", "storytelling_medium"},
                              Expected{"Social", "leda", "social_fast"}}) {
        w.category_combo->setCurrentText(QString::fromUtf8(e.category));
        EXPECT_EQ(key(w.voice_combo), QString::fromUtf8(e.voice)) << e.category;
        EXPECT_EQ(key(w.pacing_combo), QString::fromUtf8(e.pacing)) << e.category;
    }

    select_choice(w.pacing_combo, "social_fast");
    w.category_combo->setCurrentText(QStringLiteral("Education"));
    EXPECT_EQ(key(w.pacing_combo), QStringLiteral("teacher_medium"));
    EXPECT_EQ(key(w.voice_combo), QStringLiteral("charon"));
    EXPECT_EQ(key(w.pron_combo), QStringLiteral("km_translit"));
}

// A table of what the four state methods do to each control. A cell of -1 means the method must
// leave that control alone, which matters because an import and a run switch different sets of
// controls.
TEST_F(MainWindowTest, ControlStateTable) {
    TempFolder folder;
    Quillsong w;
    write_text(folder.path() / "final.wav", "RIFF");
    w.last_final_path = folder.path() / "final.wav";
    // This path is deliberately absent while the final WAV and the folder exist, so the idle state
    // has to look at the disk and not just at whether a path is set.
    w.last_trace_path = folder.path() / "missing_trace.json";
    w.last_output_dir = folder.path();

    // Controls in the order of the table, then each state's expected value (-1: untouched).
    struct Row {
        QWidget* widget;
        int running, idle, import_running, import_idle;
    };
    const std::vector<Row> rows = {
        {w.btn_run, 0, 1, 0, 1},
        {w.btn_stop, 1, 0, -1, -1},
        {w.btn_add_source, 0, 1, 0, 1},
        {w.btn_remove_source, 0, 1, 0, 1},
        {w.url_input, 0, 1, -1, -1},
        {w.url_lang_combo, 0, 1, 0, 1},
        {w.url_insert_mode_combo, 0, 1, 0, 1},
        {w.btn_convert_url, 0, 1, 0, 1},
        {w.btn_clear_url, 0, 1, -1, -1},
        {w.btn_clear_imported_text, 0, 1, 0, 1},
        {w.chk_allow_fallback, 0, 1, -1, -1},
        {w.btn_play, 0, 1, -1, -1},  // the final WAV exists
        {w.btn_preview_voice, 0, 1, 0, 1},
        {w.btn_open_trace, 0, 0, -1, -1},   // the trace does not exist
        {w.btn_open_folder, 0, 1, -1, -1},  // the folder exists
    };
    // The order must match the four numbers of a row, since the same index picks the method here
    // and the expected value below.
    const std::vector<std::pair<const char*, std::function<void()>>> states = {
        {"running", [&] { w._set_running_state(); }},
        {"idle", [&] { w._set_idle_state(); }},
        {"import running", [&] { w._set_import_running_state(); }},
        {"import idle", [&] { w._set_import_idle_state(); }},
    };
    for (std::size_t s = 0; s < states.size(); ++s) {
        // Put every control in the opposite of what the state should give, so "untouched" shows.
        for (const Row& row : rows) {
            // All controls start out enabled. A control marked -1 that a state switches off is
            // therefore caught by the check for untouched ones.
            row.widget->setEnabled(true);
        }
        states[s].second();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // Puts the row's four numbers into an array so that the state's index can select one.
            // For btn_stop, index 0 gives 1 and index 2 gives -1.
            const int expected = std::array{rows[r].running, rows[r].idle, rows[r].import_running,
                                            rows[r].import_idle}[s];
            if (expected >= 0) {
                EXPECT_EQ(rows[r].widget->isEnabled(), expected == 1)
                    << states[s].first << " row " << r;
            } else {
                EXPECT_TRUE(rows[r].widget->isEnabled())
                    << states[s].first << " row " << r << " was touched";
            }
        }
        // Indexes 0 and 2 are the two running states, the only ones that show the progress bar.
        const bool shown = s == 0 || s == 2;
        EXPECT_EQ(!w.progress->isHidden(), shown) << states[s].first;
    }
    // Untouched by every state.
    w.btn_open_prompt->setEnabled(false);
    w.text_area->setEnabled(true);
    // A second pass with the prompt button disabled and the text area enabled. The table could not
    // hold these two: neither may change in any of the states.
    for (const auto& state : states) {
        state.second();
        EXPECT_FALSE(w.btn_open_prompt->isEnabled());
        EXPECT_TRUE(w.text_area->isEnabled());
    }
}

TEST_F(MainWindowTest, FormattingRunsOnceAfterTheLastChangeWithKhmerRunsLarger) {
    Quillsong w;
    // Attached before the first character is typed, so a timeout that came too early, between two
    // characters, would be counted as well.
    QSignalSpy formatted(w.format_timer, &QTimer::timeout);
    // Mixes Latin, an emoji, a Khmer cluster with a subscript, a line break and a line that starts
    // in Khmer and goes on in Latin, so runs of both sizes meet within a line.
    const QString text = QStringLiteral("Hi \U0001F600\u1781\u17D2\u1789\u17BB\u17C6 ok\n\u1780x");
    // The loop goes by UTF-16 units, so the emoji arrives as two halves in separate insertions.
    // The later comparison of the text shows that they join up again.
    for (const QChar c : text) {
        w.text_area->insertPlainText(QString(c));
        // The pause is shorter than the timer's delay, so each insertion has to start the wait
        // afresh; otherwise more than one timeout would be counted.
        QTest::qWait(20);
    }
    ASSERT_TRUE(wait_until([&] { return formatted.count() >= 1; }, 3000));
    // Gives a second timeout the time to happen before the count is taken.
    QTest::qWait(400);
    EXPECT_EQ(formatted.count(), 1);

    // The formatting's own changes do not start the timer again.
    EXPECT_FALSE(w.format_timer->isActive());
    QTextDocument* doc = w.text_area->document();
    const QString plain = doc->toPlainText();
    // The loop uses positions in the text as positions in the document, which holds only if both
    // have the same content.
    ASSERT_EQ(plain, text);
    for (int i = 0; i < plain.size(); ++i) {
        QTextCursor cursor(doc);
        cursor.setPosition(i + 1);  // the format of the character before the cursor
        const char16_t unit = plain.at(i).unicode();
        // A line break separates two blocks and has no glyph whose size could be checked.
        if (unit == u'\n') {
            continue;
        }
        // The Khmer block of Unicode runs from U+1780 to U+17FF. Both halves of the emoji lie
        // outside it and are expected at the ordinary size of 15.
        const bool khmer = unit >= 0x1780 && unit <= 0x17FF;
        EXPECT_EQ(cursor.charFormat().fontPointSize(), khmer ? 18.0 : 15.0) << "position " << i;
    }
    // One undo step removes the formatting.
    EXPECT_TRUE(doc->isUndoAvailable());
}

TEST_F(MainWindowTest, EmptyTextAreaIsNotFormattedAndBlankTextDoesNotRun) {
    Quillsong w;
    // Called directly, without the timer, to show that formatting copes with a document that has
    // no characters.
    w._apply_text_formatting();
    EXPECT_TRUE(w.text_area->toPlainText().isEmpty());

    // Atomic because the service would run on the worker's thread while the test reads the count
    // on its own.
    std::atomic<int> calls{0};
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest&, const CancelProbe&, const ProgressCallback&) {
        ++calls;
        return TTSResult{};
    };
    set_worker_services(services);
    // Spaces, a tab and line breaks only: the text is not empty, but it counts as missing all the
    // same.
    w.text_area->setPlainText(QStringLiteral("  \n\t \n "));
    w.btn_run->click();
    // The box appears within the click, before a worker is made, so there is nothing to wait for.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kWarning);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("Missing text"));
    EXPECT_EQ(boxes.boxes()[0].text, QStringLiteral("Please enter text to synthesize."));
    EXPECT_FALSE(w.tts_pair);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(MainWindowTest, TextStats) {
    struct Case {
        QString text;
        int chars;
        int lines;
    };
    // Characters are counted as code points and include line breaks, so the emoji with x gives 2.
    // "\r\n" is two characters but one break; a lone "\r" and U+2028 also end a line. A break at
    // the very end opens no further line: "a\nb\n" has 2 lines, "a\n\nb" has 3.
    for (const Case& c :
         {Case{QStringLiteral("a\nb\n"), 4, 2}, Case{QString(), 0, 0},
          Case{QStringLiteral("a\r\nb"), 4, 2}, Case{QStringLiteral("a\rb\u2028c"), 5, 3},
          Case{QStringLiteral("\U0001F600x"), 2, 1}, Case{QStringLiteral("\n"), 1, 1},
          Case{QStringLiteral("a\n\nb"), 4, 3}}) {
        EXPECT_EQ(Quillsong::_text_stats(c.text), std::make_pair(c.chars, c.lines))
            << c.text.toStdString();
    }
}

// One prompt file exists and the other does not. The first is listed with its path and content,
// the second with its path alone, and the missing file causes no error.
TEST_F(MainWindowTest, RunSummaryWithMetricsAndPrompts) {
    TempFolder folder;
    write_text(folder.path() / "prompt_google_flow.txt", "A calm classroom.\nSoft light.");
    const PromptPaths prompts = {
        {"google_flow", (folder.path() / "prompt_google_flow.txt").string()},
        {"comfy_ui", (folder.path() / "missing.txt").string()}};
    Json metrics = Json::object();
    // These values show how nested metrics are written: in Python's style, with single quotes,
    // double quotes around a name that contains an apostrophe, and True for a boolean.
    metrics["runtime"] =
        Json{{"duration_sec", 12.37}, {"ratio", 1.0}, {"name", "a'b"}, {"ok", true}};
    // Added after runtime although it would sort before it. The expected text keeps the order of
    // insertion.
    metrics["chunks_ok"] = 3;
    metrics["voice"] = "charon";
    metrics["tiny"] = 1e-05;
    const TTSResult result{2, "/data/audio/run/final.wav", "/data/traces/run.json", metrics};
    const QString text =
        Quillsong::_build_run_output_text("direct_tts", QStringLiteral("សួស្តី"), result, prompts);
    // Both paths are filled in by a single call, so a percent sign with a digit inside the first
    // path is not taken for the place of the second.
    const QString expected =
        QStringLiteral(
            "Workflow: direct_tts\nFinal:  /data/audio/run/final.wav\nTrace:  "
            "/data/traces/run.json\nChunks: 2\n\n"
            "Khmer TTS-ready text:\nសួស្តី\n\nMetrics:\n"
            "- runtime: {'duration_sec': 12.37, 'ratio': 1.0, 'name': \"a'b\", 'ok': True}\n"
            "- chunks_ok: 3\n- voice: charon\n- tiny: 1e-05\n\nVideo Prompts:\n- google_flow: %1\n"
            "A calm classroom.\nSoft light.\n\n- comfy_ui: %2")
            .arg(QString::fromStdString(prompts[0].second),
                 QString::fromStdString(prompts[1].second));
    EXPECT_EQ(text, expected);

    // Empty metrics must drop the heading as well, not leave it standing over nothing.
    const TTSResult plain{1, "/f.wav", "/t.json", Json::object()};
    EXPECT_FALSE(
        Quillsong::_build_run_output_text("rewrite_then_tts", "x", plain, {}).contains("Metrics:"));
}

// A synthesis service that writes a final WAV into the data folder and reports two chunks.
TTSResult write_fake_run(const std::filesystem::path& root) {
    // The run's folder lies one level below audio, while the trace is written outside it. The
    // folder button can thus be checked to open the folder of the final and not that of the trace.
    const auto run_dir = root / "audio" / "run_1";
    std::filesystem::create_directories(run_dir);
    // Four bytes are enough for the file to exist, which is what enables the Play button; it holds
    // no audio that could be played.
    write_text(run_dir / "final.wav", "RIFF");
    write_text(root / "trace.json", "{}");
    return TTSResult{2, run_dir / "final.wav", root / "trace.json",
                     Json{{"runtime", {{"duration_sec", 1.5}}}}};
}

TEST_F(MainWindowTest, WholeRunFromTheWindowToTheSummaryAndTheDoneStore) {
    TempFolder data;
    std::optional<RunParams> seen;
    WorkerServices services;
    // Runs on the worker's thread. Reporting one chunk of two first sends a progress signal
    // through the window before the result arrives.
    services.synthesize = [&](const SpeechRequest&, const CancelProbe&,
                              const ProgressCallback& progress) {
        progress(1, 2);
        return write_fake_run(data.path());
    };
    // Writes a file named after its target into the folder it is given, so the paths in the record
    // and in the opened list can be predicted.
    services.generate_video_prompt = [](const std::string&, const std::string& target,
                                        const std::filesystem::path& folder, const CancelProbe&,
                                        const std::shared_ptr<UsageLedger>&) {
        const auto file = folder / ("prompt_" + target + ".txt");
        write_text(file, "prompt for " + target);
        return file;
    };
    // Sends the prompts to the temporary folder instead of the folder of the data root.
    services.prompts_dir = [&] { return data.path(); };
    set_worker_services(services);
    // Takes the paths that the Open buttons pass on, so no program of the system is started.
    OpenPathRecorder opened;

    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    // The entry "(default)" is not a preset to look up: the run's parameters must hold no
    // pronunciation at all, as checked below.
    select_choice(w.pron_combo, "(default)");
    // Checked before google on purpose of order: the targets still come out with google_flow
    // first, so they follow a fixed order and not that of the clicks.
    w.check_comfyui->setChecked(true);
    w.check_google->setChecked(true);
    // The blanks around the text must be gone in the worker's parameters and in the stored record.
    w.text_area->setPlainText(QStringLiteral("  សួស្តី ពិភពលោក  \n"));
    w.btn_run->click();
    // The pair is filled within the click. It can be inspected here because the end of the run
    // reaches the window only once events are processed again.
    ASSERT_TRUE(w.tts_pair);
    EXPECT_EQ(w.tts_pair.worker->params().pronunciation, std::nullopt);
    EXPECT_EQ(w.tts_pair.worker->params().text, "សួស្តី ពិភពលោក");
    EXPECT_EQ(w.tts_pair.worker->params().prompt_targets,
              (std::vector<std::string>{"google_flow", "comfy_ui"}));
    EXPECT_FALSE(w.btn_run->isEnabled());
    EXPECT_TRUE(w.btn_stop->isEnabled());

    // By the time the status says Done, the pair must already be released and the buttons set
    // back, so the checks that follow do not wait again.
    ASSERT_TRUE(wait_until([&] { return w.status_label->text() == QStringLiteral("Done."); }));
    EXPECT_FALSE(w.tts_pair);
    EXPECT_TRUE(w.btn_run->isEnabled());
    EXPECT_FALSE(w.btn_stop->isEnabled());
    EXPECT_TRUE(w.btn_play->isEnabled());
    EXPECT_TRUE(w.btn_open_trace->isEnabled());
    EXPECT_TRUE(w.btn_open_folder->isEnabled());
    EXPECT_TRUE(w.btn_open_prompt->isEnabled());
    EXPECT_TRUE(w.progress->isHidden());
    const QString summary = w.output_info->toPlainText();
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Workflow: direct_tts\nFinal:  ")))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("- runtime: {'duration_sec': 1.5}")));
    EXPECT_TRUE(summary.contains(QStringLiteral("Video Prompts:\n- google_flow: ")));
    EXPECT_LT(summary.indexOf("google_flow"), summary.indexOf("comfy_ui"));
    EXPECT_TRUE(boxes.boxes().empty());

    SourceDoneRepository done;
    const auto rows = done.list_recent(5);
    ASSERT_EQ(rows.size(), 1u);
    const auto record = done.get_record(rows[0].no);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, "run");
    EXPECT_EQ(record->content, "សួស្តី ពិភពលោក");
    // Nothing is rewritten in the direct workflow, so the Khmer text ready for speech is the
    // source text itself.
    EXPECT_EQ(record->content_khmer_tts_ready, "សួស្តី ពិភពលោក");
    EXPECT_EQ(record->source_path, "text_area");
    EXPECT_EQ(record->final_path, (data.path() / "audio" / "run_1" / "final.wav").string());
    // The google_flow prompt is stored in the field named prompt_flow_veo_path; the two names
    // differ and belong together.
    EXPECT_EQ(record->prompt_flow_veo_path, (data.path() / "prompt_google_flow.txt").string());
    EXPECT_EQ(record->prompt_comfy_ui_path, (data.path() / "prompt_comfy_ui.txt").string());
    ASSERT_EQ(w.source_done_list->count(), 1);
    // An entry begins with the record's number and type, so record 1 would start with "1 | run |
    // ".
    EXPECT_TRUE(
        w.source_done_list->item(0)->text().startsWith(QString::number(rows[0].no) + " | run | "));

    // With two prompts saved, the button opens the first one. The three clicks come in the same
    // order as the expected paths.
    w.btn_open_prompt->click();
    w.btn_open_trace->click();
    w.btn_open_folder->click();
    EXPECT_EQ(
        opened.paths(),
        (QStringList{QString::fromStdString((data.path() / "prompt_google_flow.txt").string()),
                     QString::fromStdString((data.path() / "trace.json").string()),
                     QString::fromStdString((data.path() / "audio" / "run_1").string())}));

    // Playback runs without a sound server and is not reported (a device is said to exist).
    set_audio_device_probe([] { return true; });
    w.btn_play->click();
    set_audio_device_probe({});
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Playing final audio..."));
    // Keeps events running for a moment, so that playback is under way before the window is
    // destroyed.
    wait_until([] { return false; }, 300);
}

// Covers Stop without a run, Stop during one, and Stop pressed twice; only the middle case may
// change the outcome.
TEST_F(MainWindowTest, StopDuringARunEndsOnceWithCancelled) {
    std::atomic<bool> started{false};
    set_worker_services(speech_until_cancelled(started));
    Quillsong w;
    w.btn_stop->setEnabled(true);
    w.on_stop();  // no run: nothing changes
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Ready."));

    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("text"));
    w.btn_run->click();
    // Waits until the speech step is really running. An earlier Stop could end the run before the
    // service had polled its probe.
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    // The spy has to be attached now, while the pair still holds the worker; after the run has
    // ended there is none to attach to.
    QSignalSpy cancelled(w.tts_pair.worker.data(), &TTSWorker::cancelled);
    w.btn_stop->click();
    // The second stop calls the slot itself, so it gets through whatever state the button is in
    // after the first.
    w.on_stop();
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Stopping..."));
    ASSERT_TRUE(wait_until([&] { return w.status_label->text() == QStringLiteral("Cancelled."); }));
    // Two requests to stop must still give a single signal, otherwise the window would handle the
    // end of the run twice.
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_FALSE(w.tts_pair);
    EXPECT_TRUE(w.btn_run->isEnabled());
    EXPECT_TRUE(boxes.boxes().empty());
    SourceDoneRepository done;
    EXPECT_TRUE(done.list_recent(5).empty());
}

TEST_F(MainWindowTest, FailingRunShowsTheErrorBoxAndKeepsTheLastResults) {
    WorkerServices services;
    services.synthesize = [](const SpeechRequest&, const CancelProbe&,
                             const ProgressCallback&) -> TTSResult {
        config::settings().require_api_key();
        return {};
    };
    set_worker_services(services);
    Quillsong w;
    // Planted as the result of an earlier run. The file need not exist, since the test only asks
    // whether a failure leaves the path alone.
    w.last_final_path = "/earlier/final.wav";
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("text"));
    {
        // Neither the environment nor the runtime holds a key.
        testing::ScopedEnv no_key("GEMINI_API_KEY", std::nullopt);
        if (!config::settings().gemini_api_key.empty()) {
            GTEST_SKIP() << "a key is configured in the environment of this test run";
        }
        w.btn_run->click();
        // The wait stays inside the block: the variable comes back at its end, and the run has to
        // have failed before that.
        ASSERT_TRUE(wait_until([&] { return !boxes.boxes().empty(); }));
    }
    const QString expected =
        QStringLiteral("RuntimeError: ") + QString::fromUtf8(config::kMissingApiKeyMessage);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("TTS Failed"));
    // No data folder is chosen: the box adds why the key cannot be entered yet.
    EXPECT_EQ(
        boxes.boxes()[0].text,
        expected + QStringLiteral("\n\nChoose a data folder first: the key is stored there."));
    // The status line repeats the error alone; the advice about the data folder belongs to the
    // box.
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Error: ") + expected);
    EXPECT_TRUE(w.btn_run->isEnabled());
    EXPECT_FALSE(w.btn_stop->isEnabled());
    EXPECT_EQ(w.last_final_path, std::filesystem::path("/earlier/final.wav"));
}

TEST_F(MainWindowTest, SavedApiKeyIsTheRuntimeKeyForARunStartedAtOnce) {
    // Stored before the window is built. SetUp has emptied the runtime key, so the value seen
    // right after construction can only come from the store.
    ApiKeyRepository().save_key("saved-key-1234");
    std::string key_seen;
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest&, const CancelProbe&, const ProgressCallback&) {
        // Read on the worker's thread during the run, which shows that the key is in place there
        // and not just in the window. The test reads key_seen only after the pair is gone.
        key_seen = config::settings().require_api_key();
        return TTSResult{};
    };
    set_worker_services(services);
    Quillsong w;
    EXPECT_EQ(config::get_runtime_api_key(), "saved-key-1234");
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("text"));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }));
    EXPECT_EQ(key_seen, "saved-key-1234");
}

TEST_F(MainWindowTest, PreviewUsesTheVoicesSampleAndReportsFailure) {
    std::optional<SpeechRequest> seen;
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest& request, const CancelProbe&,
                              const ProgressCallback&) -> TTSResult {
        // The request is kept before the error is thrown, so one run checks both what a preview
        // asks for and how its failure is shown.
        seen = request;
        throw RuntimeError("speech model unavailable");
    };
    set_worker_services(services);
    Quillsong w;
    w.category_combo->setCurrentText(QStringLiteral("Storytelling"));
    ASSERT_EQ(key(w.voice_combo), QStringLiteral("aoede_story"));
    w.btn_preview_voice->click();
    // The button is switched off within the click, so a second preview cannot be started while the
    // first is under way.
    EXPECT_FALSE(w.btn_preview_voice->isEnabled());
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Generating preview for aoede_story..."));
    ASSERT_TRUE(wait_until([&] { return !boxes.boxes().empty(); }));
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("Preview Error"));
    EXPECT_EQ(
        boxes.boxes()[0].text,
        QStringLiteral("Failed to generate preview:\nRuntimeError: speech model unavailable"));
    // The status line stays short; the cause of the failure is told in the box only.
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Voice preview failed."));
    EXPECT_TRUE(w.btn_preview_voice->isEnabled());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->voice, "aoede_story");
    // The Storytelling category selects storytelling_medium, yet the request carries
    // teacher_medium: a preview takes the voice from the panel but not the pacing.
    EXPECT_EQ(seen->pacing, "teacher_medium");
    // U+17D4 is the Khmer full stop, so the sample is a complete Khmer sentence.
    EXPECT_TRUE(QString::fromStdString(seen->text).endsWith(QStringLiteral("\u17D4")));
}

TEST_F(MainWindowTest, ClosingDuringARunCancelsItAndEndsCleanly) {
    // Built before the window and outside its block, so it also catches what Qt prints while the
    // window is being destroyed.
    QtMessageCapture qt_messages;
    std::atomic<bool> started{false};
    set_worker_services(speech_until_cancelled(started));
    {
        Quillsong w;
        w.show();
        w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        w.text_area->setPlainText(QStringLiteral("text"));
        w.btn_run->click();
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        EXPECT_TRUE(w.close());
        // No thread may be left as soon as close() returns, so closing has to cancel the run and
        // also wait for its thread.
        EXPECT_EQ(running_worker_threads(), 0);
    }
    // Lets signals that were still queued be delivered, so a box shown after the window has gone
    // would be recorded.
    wait_until([] { return false; }, 100);
    EXPECT_FALSE(qt_messages.contains(QStringLiteral("Destroyed while thread")));
    EXPECT_TRUE(boxes.boxes().empty());
}

// The opposite case to a run: the preview does not react to a cancel, so closing gives up waiting
// after a time. The thread must then finish by itself without touching the destroyed window.
TEST_F(MainWindowTest, ClosingDuringAPreviewThatOutlastsTheWaitLeavesItToFinish) {
    QtMessageCapture qt_messages;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    WorkerServices services;
    services.synthesize = [&](const SpeechRequest&, const CancelProbe&, const ProgressCallback&) {
        started = true;
        while (!release) {  // a preview cannot be cancelled
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return TTSResult{1, "/tmp/preview/final.wav", "/tmp/preview/trace.json", Json::object()};
    };
    set_worker_services(services);
    {
        Quillsong w;
        w.show();
        w.btn_preview_voice->click();
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        // Let the preview go on a little after the close's 3000 ms wait.
        std::thread releaser([&] {
            // The close waits for 3000 ms, so 3300 ms leaves the preview running for about 300 ms
            // beyond it. Much less, and the thread might end within the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(3300));
            release = true;
        });
        EXPECT_TRUE(w.close());
        // A std::thread that is destroyed without being joined ends the program, so this must come
        // before the end of the block.
        releaser.join();
    }  // the window is gone while the preview thread may still be finishing
    // The service still refers to the two flags above, so its thread has to be finished before the
    // test returns and they disappear.
    EXPECT_TRUE(wait_for_worker_threads(5000));
    wait_until([] { return false; }, 200);
    EXPECT_FALSE(qt_messages.contains(QStringLiteral("Destroyed while thread")));
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(MainWindowTest, DataFolderChangeRefillsTheListsFromTheNewStores) {
    Quillsong w;
    EXPECT_EQ(w.source_done_list->count(), 0);
    TempFolder other;
    // Creates the folders of a data root, among them the db folder in which the next statement
    // opens a store.
    user_data::ensure_structure(other.path());
    SourceDoneRepository(other.path() / "db" / SourceDoneRepository::kFileName)
        .add_record(SourceDoneInput{"hello", "run", "hello", "text_area"});
    user_data::set_data_root(other.path());
    // Changing the root alone does not refill the list. The signal makes the window open the
    // stores of the new root.
    emit w.setting_window->data_path_changed();
    // Put back before the assertions, so a failing one cannot leave the process pointing at a
    // folder that is about to be removed.
    user_data::reset_data_root();
    ASSERT_EQ(w.source_done_list->count(), 1);
    EXPECT_TRUE(w.source_done_list->item(0)->text().endsWith(QStringLiteral(" | run | hello")));
}

TEST_F(MainWindowTest, DataFolderWhoseStoresCannotOpenKeepsTheLists) {
    Quillsong w;
    SourceDoneRepository(w.source_done_store->db_path())
        .add_record(SourceDoneInput{"kept", "run", "kept", "text_area"});
    // The record was added through another repository object, so the window's list must be read
    // again before it shows the row.
    w._refresh_source_done_list_from_db();
    TempFolder other;
    user_data::ensure_structure(other.path());
    // A folder with the name of the database file: it exists but cannot be opened as a database,
    // so the failure comes about on any machine.
    std::filesystem::create_directories(other.path() / "db" / "source_area.db");
    user_data::set_data_root(other.path());
    emit w.setting_window->data_path_changed();
    user_data::reset_data_root();
    EXPECT_TRUE(w.output_info->toPlainText().startsWith(
        QStringLiteral("Source DB open error: RuntimeError: ")));
    // The row from before the change is still listed, so the old list is not cleared before the
    // new stores have opened.
    ASSERT_EQ(w.source_done_list->count(), 1);
    // The window must go on using its earlier store. Taking the new path after a failed opening
    // would leave it without a working one.
    EXPECT_NE(w.source_store->db_path().parent_path(), other.path() / "db");
}

}  // namespace
}  // namespace quillsong::desktop
