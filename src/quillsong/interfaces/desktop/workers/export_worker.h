#pragma once

// The export of a finished run on a thread of its own; it reports back once, queued to the
// thread of the object that started it.

#include "quillsong/application/usecases/export_run.h"

#include <QObject>
#include <QString>

#include <functional>

namespace quillsong::desktop {

// Runs the export on a new thread; exactly one of the callbacks is then called on `context`'s
// thread (none when `context` is gone by then): `done` with the written file's path and what
// it holds ("MP3, 3 chapters, loudness -19.1 LUFS, ...: meets ACX"), `failed` with
// "Kind: message".
void start_export(QObject* context, ExportRequest request,
                  std::function<void(const QString& output, const QString& words)> done,
                  std::function<void(const QString& error)> failed);

}  // namespace quillsong::desktop
