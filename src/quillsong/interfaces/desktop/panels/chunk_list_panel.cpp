/*
 * Turns a stored run, and its status when there is one, into a title and table rows. show_review
 * keeps its own copies of both, because _update_buttons reads them again whenever the busy flag
 * changes. Table row r stands for review_->chunks[r], while the Play and Redo signals carry the
 * chunk's own index, which need not equal the row. Every path that changes the run or the busy
 * flag ends in _update_buttons, the one place that decides which buttons are on.
 */
#include "quillsong/interfaces/desktop/panels/chunk_list_panel.h"

#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include <cmath>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The switch has no default, so a compiler can warn when a new mark is left out. PENDING leaves
// through the break and takes the grey below.
QColor mark_colour(ChunkMark mark) {
    switch (mark) {
        case ChunkMark::DONE:
            return QColor(0x4c, 0xaf, 0x50);
        case ChunkMark::REPAIRED:
            return QColor(0x29, 0xb6, 0xf6);
        case ChunkMark::LENGTH_MISMATCH:
            return QColor(0xff, 0xa7, 0x26);
        case ChunkMark::FAILED:
            return QColor(0xef, 0x53, 0x50);
        case ChunkMark::PENDING:
            break;
    }
    return QColor(0x9e, 0x9e, 0x9e);
}

// Leaves out Qt::ItemIsEditable, so the cell can be selected but not typed into. Callers pass only
// the horizontal alignment; vertical centring is added here.
QTableWidgetItem* cell(const QString& text, Qt::Alignment alignment = Qt::AlignLeft) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setTextAlignment(alignment | Qt::AlignVCenter);
    return item;
}

// The status, when present, supplies the condition and both counts together, so the title never
// mixes its figures with the review's. The redo count comes from the review in either case. A
// status other than DONE adds its headline as a second line.
QString run_title(const RunReview& review, const std::optional<RunStatus>& status) {
    const QString state =
        status ? qtext(run_condition_text(status->condition)) : qtext(to_text(review.state));
    // The counts are the run state's when there is one, so the title agrees with the Runs page.
    QString text = QStringLiteral("Chunks of %1: %2 of %3 done \u00b7 run %4")
                       .arg(qtext(review.run_id))
                       .arg(status ? status->chunks_done : review.chunks_done)
                       .arg(status ? status->chunks_total : review.chunks_total)
                       .arg(state);
    if (review.redo_count > 0) {
        text += QStringLiteral(" \u00b7 %1 redo(s)").arg(review.redo_count);
    }
    if (status && status->condition != RunCondition::DONE) {
        text += QLatin1Char('\n') + qtext(run_status_headline(*status));
    }
    return text;
}

}  // namespace

ChunkListPanel::ChunkListPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    title = new QLabel(QStringLiteral("Chunks"), this);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The run's status can be long: it wraps rather than widening the centre.
    title->setWordWrap(true);
    btn_resume = new QPushButton(QStringLiteral("Resume"), this);
    btn_resume->setToolTip(
        QStringLiteral("Finish this run: the chunks already made are kept, only the rest is sent"));
    btn_resume->hide();
    header->addWidget(title, 1);
    header->addWidget(btn_resume);
    layout->addLayout(header);

    table = new QTableWidget(0, kColumnCount, this);
    // The labels follow the order of the Column enum; the two empty ones head the Play and Redo
    // buttons.
    table->setHorizontalHeaderLabels({QStringLiteral("#"), QStringLiteral("First words"),
                                      QStringLiteral("Duration"), QStringLiteral("Score"),
                                      QStringLiteral("Heard"), QStringLiteral("State"), QString(),
                                      QString()});
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* columns = table->horizontalHeader();
    // This call sets the mode of every column, so the exception for the words column has to follow
    // it. In the other order the stretch would be overwritten.
    columns->setSectionResizeMode(QHeaderView::ResizeToContents);
    columns->setSectionResizeMode(kWords, QHeaderView::Stretch);
    layout->addWidget(table);

    // The run id is read at the click, not when connecting, so it is that of the run shown at that
    // moment.
    connect(btn_resume, &QPushButton::clicked, this, [this] {
        if (review_) {
            emit resume_requested(qtext(review_->run_id));
        }
    });
}

QString ChunkListPanel::mark_text(ChunkMark mark) {
    QString sign;
    switch (mark) {
        case ChunkMark::DONE:
            sign = QStringLiteral("\u2713");
            break;
        case ChunkMark::REPAIRED:
            sign = QStringLiteral("\u21bb");
            break;
        case ChunkMark::LENGTH_MISMATCH:
            sign = QStringLiteral("\u2260");
            break;
        case ChunkMark::FAILED:
            sign = QStringLiteral("\u2717");
            break;
        case ChunkMark::PENDING:
            sign = QStringLiteral("\u2026");
            break;
    }
    return sign + QLatin1Char(' ') + qtext(to_text(mark));
}

// Rounds to whole tenths before splitting, so a carry reaches the minutes: 59.96 s becomes 600
// tenths and reads "1:00.0", not "0:60.0". For 65.3 s, 653 tenths give 653 / 600 = 1, 65 % 60 = 05
// and 653 % 10 = 3. Negative input shows as zero, and minutes are not folded into hours: 3600 s
// reads "60:00.0".
QString ChunkListPanel::duration_text(double seconds) {
    const long long tenths = std::llround(std::max(0.0, seconds) * 10.0);
    return QStringLiteral("%1:%2.%3")
        .arg(tenths / 600)
        .arg((tenths / 10) % 60, 2, 10, QLatin1Char('0'))
        .arg(tenths % 10);
}

// The error rate is a fraction, so 0.012 reads "1.2" before the narrow no-break space and the
// percent sign. "unheard" shows no rate, and any value other than the three tested gives an empty
// cell.
QString ChunkListPanel::heard_text(const ChunkReview& chunk) {
    const QString rate =
        QString::number(chunk.heard_error_rate * 100.0, 'f', 1) + QStringLiteral("\u202f%");
    if (chunk.heard == "verified") {
        return (chunk.heard_repaired ? QStringLiteral("\u21BB heard ")
                                     : QStringLiteral("\u2713 heard ")) +
               rate;
    }
    if (chunk.heard == "differs") {
        return QStringLiteral("\u2717 differs ") + rate;
    }
    if (chunk.heard == "unheard") {
        return QStringLiteral("? unheard");
    }
    return QString();
}

// The copies are stored first because _update_buttons at the end works from them, not from the
// arguments. Setting an item or a cell widget hands it to the table, which deletes the one it
// replaces, so showing a run again needs no clean-up.
void ChunkListPanel::show_review(const RunReview& review, const std::optional<RunStatus>& status) {
    review_ = review;
    status_ = status;
    title->setText(run_title(review, status));
    table->setRowCount(static_cast<int>(review.chunks.size()));
    int row = 0;
    for (const ChunkReview& chunk : review.chunks) {
        // A pending chunk has its duration and score left blank rather than shown as zeros; every
        // other mark, FAILED included, shows its numbers.
        const bool made = chunk.mark != ChunkMark::PENDING;
        table->setItem(row, kIndex, cell(QString::number(chunk.index), Qt::AlignRight));
        QTableWidgetItem* words = cell(qtext(chunk.first_words));
        words->setToolTip(qtext(chunk.spoken_text));
        table->setItem(row, kWords, words);
        table->setItem(row, kDuration,
                       cell(made ? duration_text(chunk.duration_sec) : QString(), Qt::AlignRight));
        table->setItem(
            row, kScore,
            cell(made ? QString::number(chunk.quality_score, 'f', 2) : QString(), Qt::AlignRight));
        QTableWidgetItem* heard = cell(heard_text(chunk));
        heard->setForeground(
            QBrush(chunk.heard == "differs" ? QColor(0xB0, 0x30, 0x30) : QColor(0x2E, 0x7D, 0x32)));
        heard->setToolTip(qtext(chunk.differing_transcript.empty()
                                    ? std::string()
                                    : "Heard (take that differed): " + chunk.differing_transcript));
        table->setItem(row, kHeard, heard);
        QTableWidgetItem* state = cell(mark_text(chunk.mark));
        state->setForeground(QBrush(mark_colour(chunk.mark)));
        QStringList tip;
        if (chunk.attempts > 0) {
            tip << QStringLiteral("%1 attempt(s)").arg(chunk.attempts);
        }
        for (const std::string& reason : chunk.reasons) {
            tip << qtext(reason);
        }
        state->setToolTip(tip.join(QLatin1Char('\n')));
        table->setItem(row, kState, state);

        auto* play = new QPushButton(QStringLiteral("Play"), table);
        auto* redo = new QPushButton(QStringLiteral("Redo"), table);
        play->setObjectName(QStringLiteral("ChunkPlay"));
        redo->setObjectName(QStringLiteral("ChunkRedo"));
        // Copied so that the lambdas hold a plain number: they outlive this loop, and chunk refers
        // into the caller's review.
        const int index = chunk.index;
        connect(play, &QPushButton::clicked, this, [this, index] { emit play_requested(index); });
        connect(redo, &QPushButton::clicked, this, [this, index] { emit redo_requested(index); });
        table->setCellWidget(row, kPlay, play);
        table->setCellWidget(row, kRedo, redo);
        ++row;
    }
    // Must come after the loop, since new buttons start enabled and are found through their table
    // cells.
    _update_buttons();
}

// Both values are reset before the update, which then finds no run and hides Resume. The busy flag
// is kept, as it describes the window's work and not the run shown.
void ChunkListPanel::clear() {
    review_.reset();
    status_.reset();
    title->setText(QStringLiteral("Chunks"));
    table->setRowCount(0);
    _update_buttons();
}

// The flag outlasts a change of run, so rows filled in while busy also come up with Redo off.
void ChunkListPanel::set_busy(bool busy) {
    busy_ = busy;
    _update_buttons();
}

void ChunkListPanel::_update_buttons() {
    // A status overrules the review's state, even when the two disagree. With no run shown this is
    // false, which hides Resume.
    const bool incomplete =
        review_ && (status_ ? status_->resumable() : review_->state == RunState::INCOMPLETE);
    btn_resume->setVisible(incomplete);
    btn_resume->setEnabled(incomplete && !busy_);
    if (!review_) {
        return;
    }
    for (int row = 0; row < table->rowCount(); ++row) {
        // Relies on show_review having made exactly one row per chunk; at() would throw if the two
        // ever got out of step.
        const ChunkReview& chunk = review_->chunks.at(static_cast<std::size_t>(row));
        if (auto* play = qobject_cast<QPushButton*>(table->cellWidget(row, kPlay))) {
            // Play depends only on there being a file, so it is unaffected by busy or an
            // incomplete run.
            play->setEnabled(!chunk.file.empty());
        }
        if (auto* redo = qobject_cast<QPushButton*>(table->cellWidget(row, kRedo))) {
            // The run must be finished before one of its chunks can be made again.
            redo->setEnabled(!incomplete && !busy_);
            redo->setToolTip(incomplete ? QStringLiteral("Resume the run first")
                                        : QStringLiteral("Make this chunk again"));
        }
    }
}

}  // namespace quillsong::desktop
