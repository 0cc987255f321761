#pragma once

// The export of a finished run on a thread of its own; it reports back once, queued to the
// thread of the object that started it.

#include "quillsong/application/usecases/export_run.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

namespace quillsong::desktop {

// What an export wrote, in words for the window.
struct ExportOutcome {
    QString output;  // the written file, or the ACX set's folder
    // One line: "MP3, 3 chapters, loudness -19.1 LUFS, ...: meets ACX", "Read-along EPUB, 2
    // chapters, 14 timed sentences", "ACX set, 4 files: every file meets ACX's rules".
    QString words;
    // The ACX set: one line per file, "chapter_01.mp3: passes" or "chapter_02.mp3: misses
    // noise_floor (-52.1 dBFS, at most -60 dBFS)"; empty otherwise.
    QStringList files;
    // Written, but it misses its target (an ACX file misses a rule, the encoded file misses the
    // delivery's limits) or it is not the final its run made: to be shown as needing attention,
    // never as a success.
    bool attention = false;
};

// The words for what `result` holds, `request` having asked for it.
ExportOutcome export_outcome(const ExportRequest& request, const ExportResult& result);

// Runs the export on a new thread; exactly one of the callbacks is then called on `context`'s
// thread (none when `context` is gone by then): `done` with what was written, `failed` with
// "Kind: message".
void start_export(QObject* context, ExportRequest request,
                  std::function<void(const ExportOutcome& outcome)> done,
                  std::function<void(const QString& error)> failed);

}  // namespace quillsong::desktop
