// Run progress (percent, chunk n/N, time left), the chunk list of the run shown with its Play and
// Redo buttons, the Redo box, Resume, and what a cancelled or failed run says about resuming.
// Resumes and redos run on a StoredRunWorker through the same core functions as the
// command-line tool's narrate --resume and redo.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/application/usecases/stored_run.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/interfaces/desktop/dialogs/redo_dialog.h"
#include "quillsong/interfaces/desktop/panels/chunk_list_panel.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <exception>
#include <system_error>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// "25% · chunk 4/12 · elapsed 0:31 · left ~1:33", as the command-line bar shows it.
QString figures_text(const RunProgress& figures) {
    // Each single arg() fills the lowest-numbered marker still left, so the calls must stay in the
    // order of %1, %2 and %3; the last call fills %4 and %5 together. The bare percent sign after
    // %1 is plain text. While left_sec holds no value, the time left reads "--:--".
    return QStringLiteral("%1% \u00b7 chunk %2/%3 \u00b7 elapsed %4 \u00b7 left ~%5")
        .arg(figures.percent)
        .arg(figures.chunk)
        .arg(figures.total)
        .arg(qtext(clock_text(figures.elapsed_sec)),
             figures.left_sec ? qtext(clock_text(*figures.left_sec)) : QStringLiteral("--:--"));
}

// Matches on the row's own index, not on its position in the list. The result is null without a
// review or a matching row; otherwise it points into the review passed in, so it must not be used
// once that review is replaced or destroyed.
const ChunkReview* chunk_of(const std::optional<RunReview>& review, int chunk) {
    if (!review) {
        return nullptr;
    }
    for (const ChunkReview& row : review->chunks) {
        if (row.index == chunk) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

void Quillsong::_build_chunk_list(QVBoxLayout* layout) {
    chunk_list = new ChunkListPanel(this);
    // About four rows; the text area above keeps the room that is left.
    chunk_list->setMinimumHeight(150);
    // The list stays hidden until _show_run_chunks has read a review for it.
    chunk_list->hide();
    layout->addWidget(chunk_list);
    connect(chunk_list, &ChunkListPanel::play_requested, this, &Quillsong::on_chunk_play);
    connect(chunk_list, &ChunkListPanel::redo_requested, this, &Quillsong::on_chunk_redo);
    connect(chunk_list, &ChunkListPanel::resume_requested, this, &Quillsong::on_resume_run);
}

// --- Progress
// -------------------------------------------------------------------------------------

void Quillsong::_reset_run_progress() {
    // A fresh clock keeps the chunk times of the previous run out of the elapsed and remaining
    // time of this one.
    run_progress_clock = RunProgressClock();
    progress->setRange(0, 0);  // busy until the first chunk starts
    progress->setTextVisible(false);
    progress_text->clear();
    progress_text->hide();
}

void Quillsong::on_run_progress(int chunk, int total) {
    const RunProgress figures = run_progress_clock.on_chunk(chunk, total);
    // Ends the busy state that _reset_run_progress set with its 0 to 0 range; setting the same
    // range again on later chunks changes nothing.
    progress->setRange(0, 100);
    progress->setValue(figures.percent);
    progress_text->setText(figures_text(figures));
    progress_text->show();
}

// --- Chunk list
// -----------------------------------------------------------------------------------

bool Quillsong::_show_run_chunks(const std::filesystem::path& run_dir) {
    std::optional<RunReview> review;
    // An empty path means there is no run to show: the read is skipped and the list is hidden
    // without a message.
    if (!run_dir.empty()) {
        try {
            review = review_run(run_dir);
        } catch (const std::exception& error) {
            output_info->append(QStringLiteral("Cannot read the run's chunks: ") +
                                qtext(error_text(error)));
        }
    }
    // Reached for an empty path and for a review that could not be read. The old rows are cleared
    // so that Play and Redo cannot act on a run that is no longer shown, and false tells
    // _tell_how_to_resume to stop there.
    if (!review) {
        chunk_list->clear();
        chunk_list->hide();
        return false;
    }
    std::optional<RunStatus> status;
    try {
        status = read_run_status(run_dir, config::settings().traces_dir());
    } catch (const std::exception&) {
        // review_run read the same manifest; a status that cannot be read shows the review alone.
    }
    chunk_list->show_review(*review, status);
    // Busy follows the two worker pairs at this moment. The handlers that end a resume or redo
    // therefore call release_pair before they come here.
    chunk_list->set_busy(tts_pair || stored_run_pair);
    chunk_list->show();
    return true;
}

void Quillsong::on_chunk_play(int chunk) {
    const ChunkReview* row = chunk_of(chunk_list->review(), chunk);
    std::error_code error;
    // The file may have gone since the review was read, so it is looked up again on each click.
    // With the error_code overload a file system error counts as "not a file" instead of throwing
    // out of the slot.
    if (row == nullptr || row->file.empty() ||
        !std::filesystem::is_regular_file(row->file, error)) {
        return;
    }
    if (_play_file(row->file, QStringLiteral("Chunk %1").arg(chunk))) {
        status_label->setText(QStringLiteral("Playing chunk %1...").arg(chunk));
    }
}

void Quillsong::on_chunk_redo(int chunk) {
    const ChunkReview* row = chunk_of(chunk_list->review(), chunk);
    // One run at a time: a redo is ignored while either worker pair is held, and so is a chunk
    // number that the shown review does not have.
    if (row == nullptr || tts_pair || stored_run_pair) {
        return;
    }
    if (redo_dialog) {
        redo_dialog->close();
    }
    // Copied now because the box does not block: by the time it is accepted, the list may show
    // another run, and the redo must still go to the run it was opened for.
    const std::string run_id = chunk_list->review()->run_id;
    auto* box = new RedoDialog(*row, this);
    // The dialog deletes itself through the event loop after closing, so box is still alive when
    // the accepted handler reads redo() from it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    redo_dialog = box;
    connect(box, &QDialog::accepted, this, [this, box, run_id] {
        // Checked a second time, since another run may have started while the box was open.
        if (!tts_pair && !stored_run_pair) {
            _start_stored_run({run_id, box->redo()});
        }
    });
    box->open();
}

void Quillsong::on_resume_run(const QString& run_id) {
    if (tts_pair || stored_run_pair || run_id.isEmpty()) {
        return;
    }
    // An empty redo is what makes the stored run a resume; the status texts and the finish handler
    // branch on it.
    _start_stored_run({run_id.toStdString(), std::nullopt});
}

// Shared start of resumes and redos. The callers have checked that no pair is held, as the
// assignment below replaces stored_run_pair. The signals are connected and the window put in its
// running state before the thread starts, so no early status, progress or failure is missed.
void Quillsong::_start_stored_run(const StoredRunParams& params) {
    stored_run_pair = start_stored_run_worker(params);
    connect(stored_run_pair.worker, &StoredRunWorker::status, this, &Quillsong::on_status);
    connect(stored_run_pair.worker, &StoredRunWorker::progress, this, &Quillsong::on_run_progress);
    connect(stored_run_pair.worker, &StoredRunWorker::finished, this,
            &Quillsong::on_stored_run_finished);
    connect(stored_run_pair.worker, &StoredRunWorker::failed, this,
            &Quillsong::on_stored_run_failed);
    connect(stored_run_pair.worker, &StoredRunWorker::cancelled, this,
            &Quillsong::on_stored_run_cancelled);
    _set_running_state();
    status_label->setText(params.redo
                              ? QStringLiteral("Redoing chunk %1...").arg(params.redo->chunk)
                              : QStringLiteral("Resuming..."));
    stored_run_pair.thread->start();
}

// --- Resume and redo outcomes
// ---------------------------------------------------------------------

void Quillsong::on_stored_run_finished(const TTSResult& result) {
    // Taken before release_pair gives up the worker, because the run id and the redo choice are
    // needed to the end of this handler. Without a worker the params are empty, which reads as a
    // resume.
    const StoredRunParams params =
        stored_run_pair.worker ? stored_run_pair.worker->params() : StoredRunParams{};
    release_pair(stored_run_pair, kReleaseWaitMs);

    last_final_path = result.final_path;
    last_trace_path = result.trace_path;
    last_output_dir = result.final_path.parent_path();
    std::error_code missing;
    if (std::filesystem::is_regular_file(result.final_path, missing)) {
        // The final was assembled again: the player shows the new file.
        player->load(result.final_path, QStringLiteral("Final audio"));
    }
    // A redo adds no record to the Source Done store. For a resume, a value here is an error text,
    // which is shown below the result and does not turn the finished run into a failed one.
    const std::optional<QString> store_error =
        params.redo ? std::nullopt : _record_resumed_run(result);

    _set_idle_state();
    _show_run_chunks(result.final_path.parent_path());

    QStringList lines = {
        params.redo ? QStringLiteral("Redid chunk %1 of run %2; the other chunks were kept.")
                          .arg(params.redo->chunk)
                          .arg(qtext(params.run_id))
                    : QStringLiteral("Resumed run %1.").arg(qtext(params.run_id)),
        QStringLiteral("Final:  ") + qpath(result.final_path),
        QStringLiteral("Trace:  ") + qpath(result.trace_path),
        QStringLiteral("Chunks: ") + QString::number(result.chunks),
    };
    if (!result.model.empty()) {
        lines << QStringLiteral("Model:  ") + qtext(result.model);
    }
    if (result.needs_attention()) {
        lines << QString() << _run_done_status(result);
    }
    if (store_error) {
        lines << *store_error;
    }
    output_info->setPlainText(lines.join(QLatin1Char('\n')));
    // A redo that needs attention gets the general done status instead of the short "redone" text,
    // so the status line does not hide the problem.
    status_label->setText(params.redo && !result.needs_attention()
                              ? QStringLiteral("Chunk %1 redone.").arg(params.redo->chunk)
                              : _run_done_status(result));
}

void Quillsong::on_stored_run_failed(const QString& error_msg) {
    const StoredRunParams params =
        stored_run_pair.worker ? stored_run_pair.worker->params() : StoredRunParams{};
    release_pair(stored_run_pair, kReleaseWaitMs);
    _set_idle_state();
    status_label->setText(QStringLiteral("Error: ") + error_msg);
    // Comes after the release and the idle state, because the chunk list it shows takes its busy
    // flag from the worker pairs. The stop is recorded before the error box is raised.
    _tell_how_to_resume(params.run_id, RunCondition::FAILED, error_msg);
    show_critical(this,
                  params.redo ? QStringLiteral("Redo Failed") : QStringLiteral("Resume Failed"),
                  error_msg);
}

void Quillsong::on_stored_run_cancelled() {
    const StoredRunParams params =
        stored_run_pair.worker ? stored_run_pair.worker->params() : StoredRunParams{};
    release_pair(stored_run_pair, kReleaseWaitMs);
    _set_idle_state();
    status_label->setText(QStringLiteral("Cancelled."));
    // Cancelling takes the same path as a failure but raises no message box, since the user asked
    // for the stop.
    _tell_how_to_resume(params.run_id, RunCondition::CANCELLED,
                        QStringLiteral("Stopped by the user."));
}

void Quillsong::_tell_how_to_resume(const std::optional<std::string>& run_id, RunCondition how,
                                    const QString& why) {
    std::optional<std::string> id = run_id;
    // Without a known id, the run is taken to be the newest one written since run_started_at. If
    // there is none, nothing was left on disk to resume and the function ends quietly.
    if (!id || id->empty()) {
        id = newest_run_written_since(config::settings().audio_dir(), run_started_at);
    }
    if (!id) {
        return;
    }
    const std::filesystem::path run_dir = config::settings().audio_dir() / *id;
    try {
        const std::optional<RunStatus> before =
            read_run_status(run_dir, config::settings().traces_dir());
        // A run that already finished keeps its status, and a run without a readable status gets
        // no stop recorded.
        if (before && !before->finished()) {
            record_run_stop(run_dir, how, why.toStdString());
        }
    } catch (const std::exception& error) {
        output_info->append(QStringLiteral("Cannot record how the run stopped: ") +
                            qtext(error_text(error)));
    }
    // Must follow record_run_stop: the list reads the status from disk again, so the headline and
    // the resumable check below see the stop just recorded. A failure to record it is reported
    // above but does not prevent this.
    if (!_show_run_chunks(run_dir)) {
        return;
    }
    const std::optional<RunStatus>& status = chunk_list->status();
    if (!status || !status->resumable()) {
        return;
    }
    // The two-argument arg() fills both places of %1 and the one of %2 in a single pass, so a
    // percent sign with a digit inside the headline is not taken for a marker.
    output_info->setPlainText(
        QStringLiteral(
            "Run %1: %2\nThe chunk files made so far are kept. Resume it with the Resume "
            "button of the chunk list below, or with: quillsong-cli narrate --resume %1")
            .arg(qtext(status->run_id), qtext(run_status_headline(*status))));
}

// Returns an error text when the store fails, and no value both when a record was added and when
// one was already there.
std::optional<QString> Quillsong::_record_resumed_run(const TTSResult& result) {
    try {
        for (const auto& row : source_done_store->list_recent(50)) {
            const auto record = source_done_store->get_record(row.no);
            // The final file's path identifies the run: a run that was recorded before it was
            // resumed is not added a second time.
            if (record && std::filesystem::path(record->final_path) == result.final_path) {
                return std::nullopt;
            }
        }
        // The run id is the name of the folder that holds the final file: a final at
        // audio/run7/final.wav gives "run7".
        const std::string run_id = result.final_path.parent_path().filename().string();
        SourceDoneInput input;
        // The text comes from the command stored with the run, not from the editor, which may hold
        // something else by now.
        input.text = stored_run_command(config::settings().audio_dir(), run_id).text;
        input.record_type = "run";
        input.content_khmer_tts_ready = input.text;
        input.source_path = "resume";
        input.trace_path = result.trace_path.string();
        input.final_path = result.final_path.string();
        source_done_store->add_record(input);
        _refresh_source_done_list_from_db();
    } catch (const std::exception& error) {
        return QStringLiteral("Source Done DB error: ") + qtext(error_text(error));
    }
    return std::nullopt;
}

}  // namespace quillsong::desktop
