/*
 * Shows the export form for one run and turns its state into an ExportRequest. Each choice keeps
 * its value as item data, separate from the label shown, and both follow_format and request() work
 * from that data. The constructor fills the fields with what the run offers, then follow_format
 * locks or frees the fields that depend on the format, again at each change of format. request()
 * only reads the widgets, so it can be called once the dialog is accepted and changes nothing.
 */
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"

#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QFormLayout>
#include <QPushButton>

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

namespace quillsong::desktop {

// Chapters are tried in order and the first title that is not blank wins; the text file is read
// only when none has one. Any exception on the way, such as an unreadable file, ends as an empty
// title, so the dialog still opens.
std::string document_title(const std::string& run_id) {
    try {
        const std::filesystem::path run_dir = config::settings().audio_dir() / run_id;
        const std::optional<RunManifest> manifest = read_run_manifest(run_dir);
        if (!manifest) {
            return {};
        }
        for (const Json& chapter : manifest->chapters) {
            // The type is tested before get, because a title that is not a string would throw and
            // end the search with an empty result instead of moving on to the next chapter.
            if (chapter.contains("title") && chapter["title"].is_string() &&
                !utf8::trim(chapter["title"].get<std::string>()).empty()) {
                return utf8::trim(chapter["title"].get<std::string>());
            }
        }
        const std::string text = read_file(run_dir / manifest->source_file);
        // Without a line break find gives npos, and substr then takes the whole text as the line.
        std::string line = utf8::trim(text.substr(0, text.find('\n')));
        // A line of 80 characters stays whole; one of 200 is cut to its first 80.
        return utf8::length(line) > 80 ? utf8::left(line, 80) : line;
    } catch (const std::exception&) {
        return {};
    }
}

// `run_id` is moved into run_id_ before the body runs, so the body has to use the member.
ExportDialog::ExportDialog(std::string run_id, QWidget* parent)
    : QDialog(parent), run_id_(std::move(run_id)) {
    setWindowTitle(QStringLiteral("Export"));
    auto* form = new QFormLayout(this);
    format_combo = new QComboBox(this);
    format_combo->addItem(QStringLiteral("MP3"), QStringLiteral("mp3"));
    format_combo->addItem(QStringLiteral("M4B audiobook (chapters)"), QStringLiteral("m4b"));
    format_combo->addItem(QStringLiteral("Opus"), QStringLiteral("opus"));
    format_combo->addItem(QStringLiteral("FLAC (lossless)"), QStringLiteral("flac"));
    format_combo->addItem(QStringLiteral("ACX set (a folder, one MP3 per chapter, checked)"),
                          QString::fromLatin1(kAcxSet));
    format_combo->addItem(QStringLiteral("Read-along EPUB (the text with its audio)"),
                          QString::fromLatin1(kEpub));
    target_combo = new QComboBox(this);
    // The empty item data is what request() recognises as "no target chosen"; it then leaves the
    // target of the request alone.
    target_combo->addItem(QStringLiteral("The run's own"), QString());
    fill_delivery_targets(target_combo);
    chapters_combo = new QComboBox(this);
    chapters_combo->addItem(QStringLiteral("From the text"), QStringLiteral("auto"));
    chapters_combo->addItem(QStringLiteral("None"), QStringLiteral("none"));
    form->addRow(QStringLiteral("Format"), format_combo);
    form->addRow(QStringLiteral("Delivery"), target_combo);
    form->addRow(QStringLiteral("Chapters"), chapters_combo);

    // The pointers are taken by reference, so the call itself fills the members. folder_edit and
    // cover_edit can therefore be used only after their row has been made. The stretch of 1 gives
    // the spare width to the field and none to the button.
    const auto picker_row = [this](QLineEdit*& edit, QPushButton*& button) {
        auto* row = new QHBoxLayout;
        edit = new QLineEdit(this);
        button = new QPushButton(QStringLiteral("Choose..."), this);
        row->addWidget(edit, 1);
        row->addWidget(button);
        return row;
    };
    form->addRow(QStringLiteral("Save in"), picker_row(folder_edit, btn_folder));
    folder_edit->setText(
        QString::fromStdString((config::settings().audio_dir() / run_id_).string()));
    connect(btn_folder, &QPushButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Save the export in"), folder_edit->text());
        // A cancelled chooser returns an empty string, and the folder already entered is kept.
        if (!chosen.isEmpty()) {
            folder_edit->setText(chosen);
        }
    });
    title_edit = new QLineEdit(QString::fromStdString(document_title(run_id_)), this);
    form->addRow(QStringLiteral("Title"), title_edit);
    author_edit = new QLineEdit(this);
    author_edit->setPlaceholderText(QStringLiteral("(none)"));
    form->addRow(QStringLiteral("Author"), author_edit);
    form->addRow(QStringLiteral("Cover"), picker_row(cover_edit, btn_cover));
    cover_edit->setPlaceholderText(QStringLiteral("(none) - a JPEG or PNG image"));
    connect(btn_cover, &QPushButton::clicked, this, [this] {
        const QString chosen =
            QFileDialog::getOpenFileName(this, QStringLiteral("Cover image"), QString(),
                                         QStringLiteral("Images (*.jpg *.jpeg *.png)"));
        if (!chosen.isEmpty()) {
            cover_edit->setText(chosen);
        }
    });
    // The ACX set's credits, narrated with the run's voice as files of their own.
    credits_open_edit = new QLineEdit(this);
    credits_open_edit->setPlaceholderText(QStringLiteral("(none) - read before the first chapter"));
    form->addRow(QStringLiteral("Opening credits"), credits_open_edit);
    credits_close_edit = new QLineEdit(this);
    credits_close_edit->setPlaceholderText(QStringLiteral("(none) - read after the last chapter"));
    form->addRow(QStringLiteral("Closing credits"), credits_close_edit);
    // Connected after the items were added, since adding the first item to an empty combo box
    // already changes its index, and follow_format needs the credits fields to exist. The direct
    // call below then sets the state for the initial choice, MP3: delivery free, credits disabled.
    connect(format_combo, &QComboBox::currentIndexChanged, this, [this] { follow_format(); });
    follow_format();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Export"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// Disabling the credits fields keeps their text, so it is back when the user returns to the ACX
// set; request() leaves it out meanwhile.
void ExportDialog::follow_format() {
    // The ACX set is ACX's level by definition; only it has credits.
    const bool acx_set = format_combo->currentData().toString() == QLatin1String(kAcxSet);
    if (acx_set) {
        // findData searches the item data, not the label, so the list of targets must hold an item
        // with the data "acx".
        target_combo->setCurrentIndex(target_combo->findData(QStringLiteral("acx")));
    }
    target_combo->setEnabled(!acx_set);
    credits_open_edit->setEnabled(acx_set);
    credits_close_edit->setEnabled(acx_set);
}

// A field left blank, or holding only spaces, is not copied, so that member of the request keeps
// its default.
ExportRequest ExportDialog::request() const {
    ExportRequest request;
    request.run_id = run_id_;
    // The same request the command line makes: "--target acx" alone is the ACX set, "--format
    // epub" the read-along EPUB, anything else one audio file.
    const QString format = format_combo->currentData().toString();
    if (format == QLatin1String(kAcxSet)) {
        request.acx_set = true;
        request.format = AudioFormat::MP3;
        request.target = "acx";
    } else if (format == QLatin1String(kEpub)) {
        // The audio format is not set here and keeps the default of ExportRequest.
        request.epub = true;
    } else {
        // The item data of the remaining choices ("mp3", "m4b", "opus", "flac") must be names that
        // from_text knows for AudioFormat.
        request.format = from_text<AudioFormat>(format.toStdString());
    }
    // The ACX set already has its target from the branch above. An EPUB does pass through here, so
    // the chosen delivery applies to it too.
    if (const QString target = target_combo->currentData().toString();
        !target.isEmpty() && !request.acx_set) {
        request.target = target.toStdString();
    }
    // Tested again because the fields may hold text typed before the format was changed: credits
    // entered for the ACX set are not sent with a FLAC export.
    if (request.acx_set) {
        if (const QString text = credits_open_edit->text().trimmed(); !text.isEmpty()) {
            request.credits_open = text.toStdString();
        }
        if (const QString text = credits_close_edit->text().trimmed(); !text.isEmpty()) {
            request.credits_close = text.toStdString();
        }
    }
    request.chapters = chapters_combo->currentData().toString().toStdString();
    if (const QString folder = folder_edit->text().trimmed(); !folder.isEmpty()) {
        request.output_dir = std::filesystem::path(folder.toStdString());
    }
    if (const QString title = title_edit->text().trimmed(); !title.isEmpty()) {
        request.title = title.toStdString();
    }
    if (const QString author = author_edit->text().trimmed(); !author.isEmpty()) {
        request.author = author.toStdString();
    }
    if (const QString cover = cover_edit->text().trimmed(); !cover.isEmpty()) {
        request.cover = std::filesystem::path(cover.toStdString());
    }
    return request;
}

}  // namespace quillsong::desktop
