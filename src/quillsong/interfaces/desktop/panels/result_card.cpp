/*
 * Turns a finished run's result into the facts shown on its card, and shows them. read_run_facts
 * starts from the result alone, adds reuse and repair counts from the trace, then lets the run's
 * status replace the verdict, attention flag and failed count when one is found. ResultCard keeps
 * a copy of the facts it shows, which the export button and the late loudness figures both depend
 * on. Loudness is measured on a pool thread and handed back to the application's thread, so the
 * card appears at once with a placeholder.
 */
#include "quillsong/interfaces/desktop/panels/result_card.h"

#include "quillsong/application/services/usage_ledger.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/media_encoder.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <exception>
#include <set>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* kPassedVerdict =
    "Passed: no clipping, no loudness drift, no long silences or clicks.";

// Keeps one decimal, so -18.04 with "LUFS" becomes "-18.0 LUFS". Every non-finite value, NaN
// included, is shown as "-inf".
QString db_text(double value, const char* unit) {
    if (!std::isfinite(value)) {
        return QStringLiteral("-inf %1").arg(QString::fromLatin1(unit));
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QString::fromLatin1(unit));
}

}  // namespace

// Rounds to whole seconds before splitting, so a part never shows 60: 59.5 becomes 60 and prints
// "0:01:00". Negative input is shown as zero, and hours do not wrap at 24.
QString duration_text(double seconds) {
    const long long total = std::max(0LL, std::llround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                  total % 60);
    return QString::fromLatin1(text);
}

RunFacts read_run_facts(const TTSResult& result) {
    RunFacts facts;
    facts.final_path = result.final_path;
    facts.chunks = result.chunks;
    facts.model = result.model;
    facts.cost = usage_summary(result.usage);
    // Stays empty when listening was off or left no object, which the card shows as "not listened
    // to". With 12 chunks, 11 verified and 1 differing, the text is "11 of 12 chunks verified by
    // listening, 1 still differs".
    if (result.listening.is_object() &&
        result.listening.value("mode", std::string("off")) != "off") {
        const int verified = result.listening.value("verified", 0);
        const int differs = result.listening.value("differs", 0);
        facts.heard = std::to_string(verified) + " of " + std::to_string(result.chunks) +
                      " chunks verified by listening, " + std::to_string(differs) +
                      (differs == 1 ? " still differs" : " still differ");
    }
    facts.failed =
        result.rejected_chunks.is_array() ? static_cast<int>(result.rejected_chunks.size()) : 0;
    const Json& duration =
        json_member(json_member(result.metrics, "runtime"), "audio_duration_sec");
    // A duration that is not a number counts as 0.0 here; the run status further down may still
    // supply one.
    facts.duration_sec = duration.is_number() ? duration.get<double>() : 0.0;
    const Json& voice = json_member(json_member(result.metrics, "voice_consistency"), "voice_name");
    facts.voice = voice.is_string() ? voice.get<std::string>() : std::string();
    facts.needs_attention = result.needs_attention();
    // The first match wins, from the most specific reason to the least: a final check error, then
    // rejected chunks, then the bare status, then an unmet delivery target. Only the first error
    // or unmet item is quoted, to keep the verdict short.
    if (!result.final_check_errors.empty()) {
        facts.verdict = "Needs attention: " + result.final_check_errors.front();
    } else if (facts.failed > 0) {
        facts.verdict = "Needs attention: " + std::to_string(facts.failed) +
                        (facts.failed == 1 ? " chunk" : " chunks") +
                        " had no take that passed its checks.";
    } else if (result.needs_attention()) {
        facts.verdict = "Needs attention (" + result.status + ").";
    } else if (const std::vector<std::string> unmet =
                   json_texts(json_member(json_member(result.delivery, "delivery"), "unmet"));
               !unmet.empty()) {
        // This branch is reached only when the result itself asked for no attention, so the flag
        // has to be raised here to agree with the verdict.
        facts.needs_attention = true;
        facts.verdict = "Needs attention: misses " +
                        json_text(json_member(json_member(result.delivery, "delivery"), "target")) +
                        ": " + unmet.front();
    } else {
        facts.verdict = kPassedVerdict;
    }

    // Reuse and repairs are in the trace; a run without one still gets its card.
    try {
        const Json trace = Json::parse(read_file(result.trace_path));
        const Json& processing = json_member(trace, "processing");
        // A set, so a chunk listed twice counts once: entries for chunks 3, 3 and 5 give 2 reused.
        // It is also looked up below to keep reused chunks out of the repair count.
        std::set<int> reused;
        for (const Json& entry :
             json_member(json_member(processing, "run_manifest"), "reused_chunks")) {
            const Json& chunk = json_member(entry, "chunk");
            if (chunk.is_number_integer()) {
                reused.insert(chunk.get<int>());
            }
        }
        facts.reused = static_cast<int>(reused.size());
        for (const Json& chunk : json_member(json_member(processing, "quality_repair"), "chunks")) {
            const Json& index = json_member(chunk, "chunk_index");
            const Json& attempts = json_member(chunk, "attempts");
            const Json& accepted = json_member(chunk, "accepted");
            // Counts a chunk as repaired when it took more than one attempt, was accepted and was
            // not reused. An accepted chunk with 3 attempts counts, one with 1 attempt does not.
            // An entry without an integer index cannot be matched to a reused chunk, so it still
            // counts.
            if (attempts.is_number_integer() && attempts.get<int>() > 1 && accepted.is_boolean() &&
                accepted.get<bool>() &&
                !(index.is_number_integer() && reused.count(index.get<int>()) > 0)) {
                ++facts.repaired;
            }
        }
    } catch (const std::exception&) {
        // No trace (or an unreadable one): the counts that need it stay at zero.
    }

    // The run's one status, when its folder has a manifest.
    try {
        // Without a trace path there is no folder to derive, so the configured traces folder is
        // used instead.
        const std::filesystem::path traces = result.trace_path.empty()
                                                 ? config::settings().traces_dir()
                                                 : result.trace_path.parent_path();
        if (std::optional<RunStatus> status =
                read_run_status(result.final_path.parent_path(), traces)) {
            // From here the status overrides what was worked out above; any condition other than
            // DONE asks for attention.
            facts.needs_attention = status->condition != RunCondition::DONE;
            facts.verdict = status->condition == RunCondition::DONE ? std::string(kPassedVerdict)
                                                                    : run_status_headline(*status);
            facts.failed = static_cast<int>(status->attention_chunks.size());
            // A status without a positive duration must not wipe out the one read from the
            // metrics.
            if (status->duration_sec > 0.0) {
                facts.duration_sec = status->duration_sec;
            }
            // Moved last, because the lines above still read from it.
            facts.status = std::move(status);
        }
    } catch (const std::exception&) {
        // A damaged manifest: the card keeps what the result says.
    }
    return facts;
}

// Builds the card empty and hidden; show_run fills the labels and makes it visible.
ResultCard::ResultCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("ResultCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
    title = new QLabel(this);
    title->setObjectName(QStringLiteral("ResultTitle"));
    layout->addWidget(title);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(3);
    // Takes the member pointer by reference, so each call both creates the value label and stores
    // it in the card's field. Each logical column spans two grid columns: c = 1 puts the name in
    // column 2 and the value in column 3.
    const auto row = [&](int r, int c, const char* name, QLabel*& value) {
        auto* label = new QLabel(QString::fromLatin1(name), this);
        label->setObjectName(QStringLiteral("ResultKey"));
        value = new QLabel(this);
        value->setObjectName(QStringLiteral("ResultValue"));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Long values (the loudness line) wrap instead of widening the centre.
        value->setWordWrap(true);
        grid->addWidget(label, r, c * 2);
        grid->addWidget(value, r, c * 2 + 1);
    };
    row(0, 0, "Duration", duration);
    row(0, 1, "Model", model);
    row(1, 0, "Chunks", chunks);
    row(1, 1, "Voice", voice);
    row(2, 0, "Loudness", loudness);
    row(2, 1, "Cost", cost);
    row(3, 0, "Heard", heard);
    // Only the value columns stretch, so the names stay narrow.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    layout->addLayout(grid);
    verdict = new QLabel(this);
    verdict->setObjectName(QStringLiteral("ResultVerdict"));
    verdict->setWordWrap(true);
    layout->addWidget(verdict);

    auto* buttons = new QHBoxLayout;
    btn_play = new QPushButton(QStringLiteral("\u25B6  Play"), this);
    btn_play->setObjectName(QStringLiteral("Primary"));
    btn_open_folder = new QPushButton(QStringLiteral("Open Folder"), this);
    btn_export = new QPushButton(QStringLiteral("Export"), this);
    // The window's one export path: a dialog for place, title, author, cover and chapters.
    btn_export->setToolTip(
        QStringLiteral("Export the final: format, place, title, author, cover "
                       "and chapters"));
    connect(btn_export, &QPushButton::clicked, this, [this] {
        if (facts_) {
            // The run's id is the name of the folder holding the final: a final at
            // "runs/abc/final.wav" gives "abc".
            emit export_requested(
                QString::fromStdString(facts_->final_path.parent_path().filename().string()));
        }
    });
    buttons->addWidget(btn_play);
    buttons->addWidget(btn_open_folder);
    buttons->addWidget(btn_export);
    buttons->addStretch();
    layout->addLayout(buttons);
    // Both clicks are passed on as signals; the card itself neither plays nor opens anything.
    connect(btn_play, &QPushButton::clicked, this, &ResultCard::play_requested);
    connect(btn_open_folder, &QPushButton::clicked, this, &ResultCard::open_folder_requested);
    hide();
}

void ResultCard::show_run(const RunFacts& facts) {
    // Stored before the measurement starts, since the queued reply compares its file with these
    // facts.
    facts_ = facts;
    title->setText(facts.needs_attention ? QStringLiteral("Run finished \u2013 needs attention")
                                         : QStringLiteral("Run finished"));
    title->setProperty("attention", facts.needs_attention);
    duration->setText(duration_text(facts.duration_sec));
    chunks->setText(QStringLiteral("%1 (%2 reused, %3 repaired, %4 failed)")
                        .arg(facts.chunks)
                        .arg(facts.reused)
                        .arg(facts.repaired)
                        .arg(facts.failed));
    model->setText(qtext(facts.model));
    voice->setText(qtext(facts.voice));
    cost->setText(facts.cost.empty() ? QStringLiteral("not counted")
                                     : qtext(facts.cost) + QStringLiteral(" (estimated)"));
    cost->setWordWrap(true);
    heard->setText(facts.heard.empty() ? QStringLiteral("not listened to") : qtext(facts.heard));
    verdict->setText(qtext(facts.verdict));
    verdict->setProperty("attention", facts.needs_attention);
    loudness->setText(QStringLiteral("Measuring..."));
    show();

    // Becomes null if the card is destroyed while the worker runs. The worker only carries it
    // along; it is dereferenced back on the application's thread.
    QPointer<ResultCard> self(this);
    // Copied because `facts` is the caller's reference and may be gone by the time the worker
    // runs.
    const std::filesystem::path file = facts.final_path;
    QThreadPool::globalInstance()->start([self, file] {
        QString text;
        try {
            const LoudnessFigures figures = measure_wav_loudness(file);
            text = db_text(figures.integrated_lufs, "LUFS") + QStringLiteral(", true peak ") +
                   db_text(figures.true_peak_dbtp, "dBTP") + QStringLiteral(", range ") +
                   db_text(figures.loudness_range_lu, "LU");
        } catch (const std::exception& error) {
            // A failed measurement becomes the label's text, so the placeholder does not stay and
            // the exception does not escape the pool thread.
            text = QStringLiteral("not measured (") + qtext(error_text(error)) + QLatin1Char(')');
        }
        // Posted to the application object rather than the card, which may already be gone. The
        // queued call runs on that object's thread, where touching widgets is allowed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, file, text] {
                // Drops figures that arrive late: if run B is shown while run A is still being
                // measured, A's path no longer matches and B's label is left alone.
                if (self && self->facts_ && self->facts_->final_path == file) {
                    self->loudness->setText(text);
                }
            },
            Qt::QueuedConnection);
    });
}

}  // namespace quillsong::desktop
