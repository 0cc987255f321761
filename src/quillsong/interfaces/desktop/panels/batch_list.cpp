/*
 * Reads the batch folders from disk and shows their progress in a table, with the selected batch's
 * failures below it. refresh rebuilds entries_ and then the table from it, so a table row is also
 * an index into entries_. batch_figures turns a manifest's summary into the texts for both the
 * cells and the failure label. A selection change and the end of refresh both lead to
 * _show_failures, which looks up the current row in entries_.
 */
#include "quillsong/interfaces/desktop/panels/batch_list.h"

#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/batch_folder.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"

#include <QHeaderView>
#include <QLabel>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

namespace quillsong::desktop {

namespace fs = std::filesystem;

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Pure formatting, with no access to widgets or disk. Running and attention counts are added only
// when above zero, so 3 of 5 done with 2 needing attention reads "3/5 done, 2 need attention".
BatchFigures batch_figures(const BatchSummary& summary) {
    BatchFigures out;
    out.documents = QStringLiteral("%1/%2 done").arg(summary.done).arg(summary.total);
    if (summary.running > 0) {
        out.documents += QStringLiteral(", %1 running").arg(summary.running);
    }
    if (summary.needs_attention > 0) {
        out.documents += QStringLiteral(", %1 need attention").arg(summary.needs_attention);
    }
    // Dividing by 3600.0 keeps the fraction: 5400 seconds give "1.50 h", followed by the same time
    // from duration_text.
    out.narrated = QStringLiteral("%1 h (%2)")
                       .arg(summary.narrated_sec / 3600.0, 0, 'f', 2)
                       .arg(duration_text(summary.narrated_sec));
    // The test on total keeps a batch without documents (0 of 0) from reading "finished". A
    // complete batch says "finished" even if an estimate is still present.
    if (summary.total > 0 && summary.done == summary.total) {
        out.left = QStringLiteral("finished");
    } else if (summary.eta_sec) {
        out.left = QStringLiteral("~") + duration_text(*summary.eta_sec);
    } else {
        out.left = QStringLiteral("--");
    }
    out.failures = summary.failed == 0 ? QStringLiteral("none")
                                       : QStringLiteral("%1 failed").arg(summary.failed);
    QStringList lines;
    for (const auto& [title, error] : summary.failures) {
        lines << qtext(title) + QStringLiteral(": ") + qtext(error);
    }
    // Joining leaves no trailing line break, and no failures give an empty text, which
    // _show_failures tests for.
    out.failure_list = lines.join(QLatin1Char('\n'));
    return out;
}

BatchList::BatchList(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("BatchList"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    heading = new QLabel(QStringLiteral("Batches"), this);
    heading->setObjectName(QStringLiteral("SectionTitle"));
    layout->addWidget(heading);

    table = new QTableWidget(0, kColumns, this);
    table->setHorizontalHeaderLabels({QStringLiteral("Batch"), QStringLiteral("Documents"),
                                      QStringLiteral("Narrated"), QStringLiteral("Time Left"),
                                      QStringLiteral("Failures")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the line above, which sets the mode of all columns at once and would undo this
    // one.
    table->horizontalHeader()->setSectionResizeMode(kBatch, QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table, 1);

    failures = new QLabel(this);
    failures->setObjectName(QStringLiteral("BatchFailures"));
    failures->setWordWrap(true);
    failures->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(failures);

    connect(table, &QTableWidget::itemSelectionChanged, this, &BatchList::_show_failures);
}

// Asks the settings at each call, so a refresh after a change of data folder reads the new place.
fs::path BatchList::batches_dir() {
    return config::settings().artifacts_dir() / "batches";
}

void BatchList::refresh() {
    // Taken before entries_ is cleared, while row numbers still match it. The folder is remembered
    // rather than the row, because a new batch can shift the rows: with "a" and "c" listed and "c"
    // selected, a new "b" moves "c" from row 1 to row 2.
    const int kept = table->currentRow();
    const fs::path keep = kept >= 0 && kept < static_cast<int>(entries_.size())
                              ? entries_[static_cast<std::size_t>(kept)].folder
                              : fs::path();
    entries_.clear();
    std::error_code error;
    const fs::path root = batches_dir();
    // With an error code a missing folder simply gives false instead of throwing, and the list
    // ends up empty.
    if (fs::is_directory(root, error)) {
        for (const fs::directory_entry& item : fs::directory_iterator(root, error)) {
            std::error_code kind;
            // A folder without a manifest file is no batch and is skipped silently; only one whose
            // manifest exists but fails to read gets a row with a problem.
            if (!item.is_directory(kind) ||
                !fs::is_regular_file(item.path() / kBatchManifestFileName, kind)) {
                continue;
            }
            Entry entry{.folder = item.path(), .manifest = std::nullopt, .problem = {}};
            try {
                entry.manifest = read_batch_manifest(item.path());
            } catch (const std::exception& bad) {
                // A damaged or half-copied batch is shown with its reason, not left out.
                entry.problem = QString::fromStdString(error_text(bad));
            }
            entries_.push_back(std::move(entry));
        }
    }
    // Directory iteration has no guaranteed order. The folders share one parent, so comparing
    // paths sorts them by name.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.folder < b.folder; });

    // Changing the rows can already trigger _show_failures through the selection signal, which is
    // why that method checks the row against entries_.
    table->setRowCount(static_cast<int>(entries_.size()));
    int select = -1;
    for (int row = 0; row < static_cast<int>(entries_.size()); ++row) {
        const Entry& entry = entries_[static_cast<std::size_t>(row)];
        // Only the name is filled in; the remaining cells start empty and stay so for an
        // unreadable batch, apart from "unreadable" under Documents.
        QString cells[kColumns] = {qtext(entry.folder.filename().string())};
        if (entry.manifest) {
            const BatchFigures figures = batch_figures(entry.manifest->summary());
            cells[kDocuments] = figures.documents;
            cells[kNarrated] = figures.narrated;
            cells[kLeft] = figures.left;
            cells[kFailures] = figures.failures;
        } else {
            cells[kDocuments] = QStringLiteral("unreadable");
        }
        for (int column = 0; column < kColumns; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            item->setToolTip(column == kBatch ? qtext(entry.folder.string()) : cells[column]);
            // The table takes ownership of the item and deletes the one it replaces.
            table->setItem(row, column, item);
        }
        if (entry.folder == keep) {
            select = row;
        }
    }
    // With no batches the whole list disappears, heading included.
    setVisible(!entries_.empty());
    // When nothing was selected, or the selected batch is gone, the first row is taken.
    if (select < 0 && !entries_.empty()) {
        select = 0;
    }
    if (select >= 0) {
        table->selectRow(select);
    }
    // Called directly because selecting a row that is already selected sends no signal, although
    // the batch's figures may have changed. It also clears the label when the list is empty.
    _show_failures();
}

void BatchList::_show_failures() {
    const int row = table->currentRow();
    if (row < 0 || row >= static_cast<int>(entries_.size())) {
        failures->clear();
        return;
    }
    const Entry& entry = entries_[static_cast<std::size_t>(row)];
    const QString name = qtext(entry.folder.filename().string());
    if (!entry.manifest) {
        // Passing both values in one call replaces the markers in a single pass, so a "%1" inside
        // a name or message stays as it is.
        failures->setText(QStringLiteral("%1 cannot be read: %2").arg(name, entry.problem));
        return;
    }
    const QString list = batch_figures(entry.manifest->summary()).failure_list;
    failures->setText(list.isEmpty() ? QStringLiteral("%1: no failures.").arg(name)
                                     : QStringLiteral("Failures in %1:\n%2").arg(name, list));
}

}  // namespace quillsong::desktop
