#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QFormLayout>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"

namespace quillsong::desktop {

namespace {

struct Choice {
    const char* label;
    const char* key;
};

constexpr Choice kTargets[] = {{"Studio level", "studio"},
                               {"ACX / Audible", "acx"},
                               {"Podcast", "podcast"},
                               {"Broadcast (EBU R128)", "broadcast"}};

void fill_targets(QComboBox* combo) {
    for (const Choice& choice : kTargets) {
        combo->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.key));
    }
}

}  // namespace

DeliveryChoice::DeliveryChoice(QWidget* parent) : QComboBox(parent) {
    setObjectName(QStringLiteral("DeliveryChoice"));
    setToolTip(QStringLiteral("Delivery: the loudness standard the final file is brought to"));
    fill_targets(this);
}

std::string DeliveryChoice::target() const {
    return currentData().toString().toStdString();
}

ExportDialog::ExportDialog(std::string run_id, QWidget* parent)
    : QDialog(parent), run_id_(std::move(run_id)) {
    setWindowTitle(QStringLiteral("Export"));
    auto* form = new QFormLayout(this);
    format_combo = new QComboBox(this);
    format_combo->addItem(QStringLiteral("MP3"), QStringLiteral("mp3"));
    format_combo->addItem(QStringLiteral("M4B audiobook (chapters)"), QStringLiteral("m4b"));
    format_combo->addItem(QStringLiteral("Opus"), QStringLiteral("opus"));
    format_combo->addItem(QStringLiteral("FLAC (lossless)"), QStringLiteral("flac"));
    target_combo = new QComboBox(this);
    target_combo->addItem(QStringLiteral("The run's own"), QString());
    fill_targets(target_combo);
    chapters_combo = new QComboBox(this);
    chapters_combo->addItem(QStringLiteral("From the text"), QStringLiteral("auto"));
    chapters_combo->addItem(QStringLiteral("None"), QStringLiteral("none"));
    form->addRow(QStringLiteral("Format"), format_combo);
    form->addRow(QStringLiteral("Delivery"), target_combo);
    form->addRow(QStringLiteral("Chapters"), chapters_combo);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Export"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

ExportRequest ExportDialog::request() const {
    ExportRequest request;
    request.run_id = run_id_;
    request.format = from_text<AudioFormat>(format_combo->currentData().toString().toStdString());
    if (const QString target = target_combo->currentData().toString(); !target.isEmpty()) {
        request.target = target.toStdString();
    }
    request.chapters = chapters_combo->currentData().toString().toStdString();
    return request;
}

void start_export(QObject* context, ExportRequest request,
                  std::function<void(const QString&, const QString&)> done,
                  std::function<void(const QString&)> failed) {
    QPointer<QObject> receiver(context);
    QThread* thread = QThread::create([receiver, request = std::move(request), done, failed] {
        // The boundary of the export: every error becomes a failure text.
        try {
            const ExportResult result = ExportRun(config::settings()).run(request);
            const QString output = QString::fromStdString(result.output.string());
            const QString words =
                QString::fromStdString(loudness_in_words(delivery_report_json(result.encoded)));
            if (receiver) {
                QMetaObject::invokeMethod(
                    receiver, [done, output, words] { done(output, words); }, Qt::QueuedConnection);
            }
        } catch (const std::exception& error) {
            const QString text = QString::fromStdString(error_text(error));
            if (receiver) {
                QMetaObject::invokeMethod(
                    receiver, [failed, text] { failed(text); }, Qt::QueuedConnection);
            }
        }
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

QString delivery_summary_line(const TTSResult& result) {
    if (!result.delivery.contains("delivery")) {
        return {};
    }
    const std::string words = loudness_in_words(result.delivery["delivery"]);
    return words.empty() ? QString() : QStringLiteral("Loudness: ") + QString::fromStdString(words);
}

}  // namespace quillsong::desktop
