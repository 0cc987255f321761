/*
 * Runs an export on a new thread and puts its result into words for the window. start_export()
 * gives the request and both callbacks to the thread, which runs the export, words the result
 * through export_outcome() and queues a callback to the context object's thread. The wording
 * follows what the result holds: an ACX set is looked for first, then a read-along EPUB, and
 * otherwise it is an encoded audio file.
 */
#include "quillsong/interfaces/desktop/workers/export_worker.h"

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <cctype>
#include <exception>
#include <string>
#include <utility>

namespace quillsong::desktop {

namespace {

// Picks the word by number: 1 gives "1 file", while 0 and 2 give "0 files" and "2 files".
std::string counted(std::size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

ExportOutcome export_outcome(const ExportRequest& request, const ExportResult& result) {
    ExportOutcome outcome;
    outcome.output = QString::fromStdString(result.output.string());
    std::string words;
    if (result.acx) {
        // The ACX set: the folder, each file with its check, and the check's own table.
        const AcxSet& set = *result.acx;
        std::size_t missing = 0;
        for (const AcxFile& file : set.files) {
            std::string line = file.path.filename().string() + ": ";
            std::string misses;
            for (const AcxRule& rule : file.rules) {
                if (!rule.passed) {
                    // The first missed rule opens the list with "misses " and later ones follow
                    // after "; ", so two give "misses a (measured, limit); b (measured, limit)".
                    misses += (misses.empty() ? "misses " : "; ") + rule.rule + " (" +
                              rule.measured + ", " + rule.limit + ")";
                }
            }
            // A file may be marked as not passed with no failed rule listed; the general words
            // keep its line from ending after the colon.
            if (!file.passed && misses.empty()) {
                misses = "misses a rule";
            }
            missing += file.passed ? 0 : 1;
            outcome.files << QString::fromStdString(line + (file.passed ? "passes" : misses));
        }
        // Either the set's own verdict or a single failed file is enough to ask for attention.
        outcome.attention = !set.passed || missing > 0;
        words = "ACX set, " + counted(set.files.size(), "file", "files") + ": " +
                (outcome.attention ? counted(missing, "file misses", "files miss") +
                                         " ACX's rules, needs attention"
                                   : std::string("every file meets ACX's rules")) +
                "; the check is in " + set.check_txt.filename().string();
    } else if (result.epub_sentences) {
        words = "Read-along EPUB, " + counted(result.chapters.size(), "chapter", "chapters") +
                ", " + counted(*result.epub_sentences, "timed sentence", "timed sentences");
    } else {
        std::string format = to_text(request.format);
        for (char& c : format) {
            // The cast to unsigned char is needed because toupper() is undefined for negative char
            // values.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const std::string loudness = loudness_in_words(delivery_report_json(result.encoded));
        // The loudness part is left out, with its comma, when there are no words for it.
        words = format + ", " + counted(result.chapters.size(), "chapter", "chapters") +
                (loudness.empty() ? std::string() : ", loudness " + loudness);
        outcome.attention = !result.encoded.passed;
    }
    // Applies to all three kinds of export, so it comes after the branches; it can raise attention
    // but never clears it.
    if (result.final_check == "forced") {
        words += "; exported with force: the final is not the one its run made";
        outcome.attention = true;
    }
    outcome.words = QString::fromStdString(words);
    return outcome;
}

void start_export(QObject* context, ExportRequest request,
                  std::function<void(const ExportOutcome&)> done,
                  std::function<void(const QString&)> failed) {
    QPointer<QObject> receiver(context);
    QThread* thread = QThread::create([receiver, request = std::move(request), done, failed] {
        // The boundary of the export: every error becomes a failure text.
        try {
            const ExportResult result = ExportRun(config::settings()).run(request);
            // Worded inside the try, so an error while building the text is also reported through
            // failed.
            const ExportOutcome outcome = export_outcome(request, result);
            if (receiver) {
                // Queued, so done runs later from the receiver's event loop and not on this
                // thread; the lambda holds its own copy of the outcome because the local one is
                // gone by then.
                QMetaObject::invokeMethod(
                    receiver, [done, outcome] { done(outcome); }, Qt::QueuedConnection);
            }
        } catch (const std::exception& error) {
            const QString text = QString::fromStdString(error_text(error));
            if (receiver) {
                QMetaObject::invokeMethod(
                    receiver, [failed, text] { failed(text); }, Qt::QueuedConnection);
            }
        }
    });
    // Connected before start(), so even an export that ends at once frees its thread object.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

}  // namespace quillsong::desktop
