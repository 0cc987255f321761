/*
 * Shows the stored narration runs as a table and turns clicks on its buttons into signals, apart
 * from refreshing and deleting, which the page does itself. `refresh` reads the manifests, works
 * out a status for each and writes both into the table, so that table row, `runs_` and `statuses_`
 * share one index. The selection is turned back into a run through that index by `selected` and
 * `selected_status`, and `_update_buttons` derives the enabled buttons from them. It has to run
 * after each change of selection, busy flag or list. The table is empty until `refresh` is first
 * called, as the constructor does not read the runs.
 */
#include "quillsong/interfaces/desktop/pages/runs_page.h"

#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/interfaces/desktop/panels/batch_list.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Puts a symbol before the condition's words; incomplete and cancelled share the pause sign. The
// switch has no default, so a condition without a case falls through to the plain words.
QString state_text(RunCondition condition) {
    const QString words = qtext(run_condition_text(condition));
    switch (condition) {
        case RunCondition::DONE:
            return QStringLiteral("\u2713 ") + words;
        case RunCondition::ATTENTION:
            return QStringLiteral("\u26A0 ") + words;
        case RunCondition::INCOMPLETE:
        case RunCondition::CANCELLED:
            return QStringLiteral("\u23F8 ") + words;
        case RunCondition::FAILED:
            return QStringLiteral("\u2717 ") + words;
    }
    return words;
}

// The `error_code` overload keeps a missing or unreadable path from throwing: it simply counts as
// no file.
bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

RunsPage::RunsPage(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("RunsPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    auto* heading = new QLabel(QStringLiteral("Runs"), this);
    heading->setObjectName(QStringLiteral("PageTitle"));
    layout->addWidget(heading);
    summary = new QLabel(this);
    summary->setObjectName(QStringLiteral("PageSummary"));
    layout->addWidget(summary);

    // `kColumns` is the last enumerator of `Column` and so equals the number of real columns.
    // Sorting stays off, as it is by default: a sorted table would no longer match the order of
    // `runs_`, and a row would lead to the wrong run.
    table = new QTableWidget(0, kColumns, this);
    table->setHorizontalHeaderLabels({QStringLiteral("Run"), QStringLiteral("State"),
                                      QStringLiteral("Progress"), QStringLiteral("Model"),
                                      QStringLiteral("Created"), QStringLiteral("Audio")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the call above, which sets the mode of all columns and would undo this exception
    // for the run id.
    table->horizontalHeader()->setSectionResizeMode(kRun, QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table, 1);

    auto* buttons = new QHBoxLayout;
    btn_refresh = new QPushButton(QStringLiteral("Refresh"), this);
    btn_resume = new QPushButton(QStringLiteral("Resume"), this);
    btn_resume->setObjectName(QStringLiteral("Primary"));
    btn_open = new QPushButton(QStringLiteral("Open Folder"), this);
    btn_export = new QPushButton(QStringLiteral("Export"), this);
    btn_delete = new QPushButton(QStringLiteral("Delete"), this);
    btn_delete->setObjectName(QStringLiteral("Danger"));
    buttons->addWidget(btn_refresh);
    buttons->addStretch();
    for (QPushButton* button : {btn_resume, btn_open, btn_export, btn_delete}) {
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    batches = new BatchList(this);
    layout->addWidget(batches);

    connect(btn_export, &QPushButton::clicked, this, [this] {
        // The selection is looked up at the moment of the click, and the signal carries the id as
        // text, so receivers hold no pointer into `runs_`.
        if (const RunManifest* run = selected()) {
            emit export_requested(qtext(run->run_id));
        }
    });
    connect(btn_refresh, &QPushButton::clicked, this, &RunsPage::refresh);
    connect(btn_resume, &QPushButton::clicked, this, [this] {
        if (const RunManifest* run = selected()) {
            emit resume_requested(qtext(run->run_id));
        }
    });
    connect(btn_open, &QPushButton::clicked, this, [this] {
        if (const RunManifest* run = selected()) {
            emit open_requested(QString::fromStdString(_folder_of(*run).string()));
        }
    });
    connect(btn_delete, &QPushButton::clicked, this, &RunsPage::delete_selected);
    connect(table, &QTableWidget::itemSelectionChanged, this, &RunsPage::_update_buttons);
    // Sets the initial state: with no run selected, Resume, Open, Export and Delete all start
    // disabled.
    _update_buttons();
}

// Uses the folder remembered by the last `refresh`, not the current setting, so a listed run keeps
// pointing to where it was read even if the setting has changed since. The result is also what
// `delete_selected` removes recursively, which is why an id must pass `is_run_id` before its run
// is listed.
std::filesystem::path RunsPage::_folder_of(const RunManifest& run) const {
    return audio_dir_ / run.run_id;
}

void RunsPage::refresh() {
    // The id is copied before `runs_` is cleared, since `selected` returns a pointer into that
    // vector. The row number would not do, because a new run shifts the rows.
    const QString keep = selected() != nullptr ? qtext(selected()->run_id) : QString();
    audio_dir_ = config::settings().audio_dir();
    runs_.clear();
    statuses_.clear();
    // Only folders of our own naming: a run id is also a path below the audio folder.
    for (RunManifest& run : list_run_manifests(audio_dir_)) {
        if (is_run_id(run.run_id)) {
            runs_.push_back(std::move(run));
        }
    }
    std::reverse(runs_.begin(), runs_.end());  // newest first
    const std::filesystem::path traces = config::settings().traces_dir();
    // Runs after the reversal and in the same order, so `statuses_[i]` belongs to `runs_[i]`.
    for (const RunManifest& run : runs_) {
        statuses_.push_back(run_status(run, _folder_of(run), traces));
    }
    // Both vectors are complete before the table is touched. Changing the rows can emit
    // `itemSelectionChanged`, and `_update_buttons` then indexes `runs_` and `statuses_` at once.
    table->setRowCount(static_cast<int>(runs_.size()));
    for (int row = 0; row < static_cast<int>(runs_.size()); ++row) {
        const RunManifest& run = runs_[static_cast<std::size_t>(row)];
        const RunStatus& status = statuses_[static_cast<std::size_t>(row)];
        // The progress is the run state's, as the State column and the tooltip are.
        const int percent =
            status.chunks_total > 0 ? status.chunks_done * 100 / status.chunks_total : 0;
        // The entries must follow the order of `Column` and of the header labels. With 7 of 9
        // chunks done the progress reads "7/9 chunks (77%)": multiplying first gives 700 / 9, cut
        // to 77, while dividing first would give 0. A total of 0 shows 0%.
        const QString cells[kColumns] = {
            qtext(run.run_id),
            state_text(status.condition),
            QStringLiteral("%1/%2 chunks (%3%)")
                .arg(status.chunks_done)
                .arg(status.chunks_total)
                .arg(percent),
            qtext(run.settings.value("model", std::string())),
            qtext(run.created_at).replace(QLatin1Char('T'), QLatin1Char(' ')),
            duration_text(status.duration_sec),
        };
        for (int column = 0; column < kColumns; ++column) {
            // `setItem` hands the item to the table, which deletes the one that was in the cell
            // before.
            auto* item = new QTableWidgetItem(cells[column]);
            // What the state concerns (which chunks, which targets, why) on the row's tooltip.
            item->setToolTip(qtext(run_status_headline(status)));
            table->setItem(row, column, item);
        }
    }
    const auto count = [this](RunCondition condition) {
        return std::count_if(statuses_.begin(), statuses_.end(), [condition](const RunStatus& run) {
            return run.condition == condition;
        });
    };
    summary->setText(runs_.empty() ? QStringLiteral("No runs yet. A run from the editor or from "
                                                    "quillsong-cli narrate appears here.")
                                   : QStringLiteral("%1 run(s): %2 done, %3 need attention, %4 "
                                                    "incomplete, %5 cancelled, %6 failed.")
                                         .arg(runs_.size())
                                         .arg(count(RunCondition::DONE))
                                         .arg(count(RunCondition::ATTENTION))
                                         .arg(count(RunCondition::INCOMPLETE))
                                         .arg(count(RunCondition::CANCELLED))
                                         .arg(count(RunCondition::FAILED)));
    // If the run is gone from the new list, `select_run` finds no match and changes nothing.
    if (!keep.isEmpty()) {
        select_run(keep);
    }
    // Called even when the selection did not change, because the same run may now have another
    // status or a final file.
    _update_buttons();
    batches->refresh();
}

void RunsPage::set_busy(bool busy) {
    busy_ = busy;
    _update_buttons();
}

// The pointer is valid only until the next `refresh`, which rebuilds `runs_`.
const RunManifest* RunsPage::selected() const {
    const int row = table->currentRow();
    // A table can keep a current row after its selection was cleared, so the row number alone does
    // not prove that a run is selected. The upper bound covers the table having more rows than
    // `runs_`.
    if (row < 0 || row >= static_cast<int>(runs_.size()) || table->selectedItems().isEmpty()) {
        return nullptr;
    }
    return &runs_[static_cast<std::size_t>(row)];
}

const RunStatus* RunsPage::selected_status() const {
    const RunManifest* run = selected();
    // The distance from the start of `runs_` is the row: a run at `runs_.data() + 2` gets
    // `statuses_[2]`.
    return run == nullptr ? nullptr : &statuses_[static_cast<std::size_t>(run - runs_.data())];
}

void RunsPage::select_run(const QString& run_id) {
    for (int row = 0; row < static_cast<int>(runs_.size()); ++row) {
        if (qtext(runs_[static_cast<std::size_t>(row)].run_id) == run_id) {
            table->selectRow(row);
            return;
        }
    }
}

void RunsPage::_update_buttons() {
    const RunManifest* run = selected();
    const RunStatus* status = selected_status();
    // The null test comes first in each chain, as the status is dereferenced after it. Open and
    // Export ignore `busy_`; only Resume and Delete wait for the window to be idle.
    btn_resume->setEnabled(status != nullptr && !busy_ && status->resumable());
    btn_open->setEnabled(run != nullptr);
    // A run that needs attention has a final too, and exports as a done one does.
    btn_export->setEnabled(status != nullptr && status->finished() && is_file(status->final_file));
    btn_delete->setEnabled(run != nullptr && !busy_);
}

bool RunsPage::delete_selected() {
    const RunManifest* run = selected();
    // The busy test is repeated here because the method is public and can be called without going
    // through the disabled button.
    if (run == nullptr || busy_) {
        return false;
    }
    const QString id = qtext(run->run_id);
    if (!ask_yes_no(
            this, QStringLiteral("Delete Run"),
            QStringLiteral("Delete run %1 with its chunk files and final audio?").arg(id))) {
        return false;
    }
    std::error_code error;
    // With an `error_code` a failure is reported and not thrown. A folder that no longer exists is
    // no error, so that case ends as deleted.
    std::filesystem::remove_all(_folder_of(*run), error);
    if (error) {
        emit message(QStringLiteral("Could not delete run %1: %2")
                         .arg(id, QString::fromStdString(error.message())));
        // Removal can fail after some files are already gone, so the list is read again to show
        // what is left of the run.
        refresh();
        return false;
    }
    emit message(QStringLiteral("Deleted run %1.").arg(id));
    refresh();
    return true;
}

}  // namespace quillsong::desktop
