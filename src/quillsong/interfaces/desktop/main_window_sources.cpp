// Source panels: the "Sources" and "Sources Done" lists on the left and the URL converter rows at
// the top of the centre panel, with the stores behind them. This file builds the widgets, opens
// the stores and refills the lists; the import, URL-conversion and list handlers belong here too.
#include "quillsong/interfaces/desktop/main_window.h"

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <exception>
#include <string>
#include <vector>

namespace quillsong::desktop {

namespace {

// Limit passed to `list_recent` for both lists. A record beyond the newest 50 stays in its store
// but has no row on the left panel.
constexpr int kListLimit = 50;

// The label is a child of `parent`, so Qt deletes it with the panel and callers need not keep the
// pointer.
QLabel* section_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(QFont(QStringLiteral("Arial"), 14, QFont::Bold));
    return label;
}

}  // namespace

// Builds the fixed-width left panel and fills the member pointers to its lists and buttons. It
// only creates widgets: no signal is connected here and both lists start empty until the two
// refresh methods run. The panel is a child of the window, while placing it in a layout is left to
// the caller.
QFrame* Quillsong::_build_left() {
    auto* panel = new QFrame(this);
    panel->setFixedWidth(300);
    auto* layout = new QVBoxLayout(panel);

    layout->addWidget(section_title(QStringLiteral("Sources"), panel));
    source_list = new QListWidget(panel);
    source_list->setFixedHeight(300);
    layout->addWidget(source_list);
    auto* source_row = new QHBoxLayout;
    btn_add_source = new QPushButton(QStringLiteral("Add..."), panel);
    btn_remove_source = new QPushButton(QStringLiteral("Remove"), panel);
    source_row->addWidget(btn_add_source);
    source_row->addWidget(btn_remove_source);
    layout->addLayout(source_row);

    layout->addWidget(section_title(QStringLiteral("Sources Done"), panel));
    source_done_list = new QListWidget(panel);
    source_done_list->setFixedHeight(300);
    layout->addWidget(source_done_list);
    auto* done_row = new QHBoxLayout;
    btn_update_source_done = new QPushButton(QStringLiteral("Update..."), panel);
    btn_remove_source_done = new QPushButton(QStringLiteral("Remove"), panel);
    done_row->addWidget(btn_update_source_done);
    done_row->addWidget(btn_remove_source_done);
    layout->addLayout(done_row);

    layout->addStretch();
    return panel;
}

// Appends three rows to the caller's layout. The layout must already sit on a widget, because that
// widget is read back through `parentWidget()` and becomes the parent of each control; without one
// the controls would start out parentless.
void Quillsong::_build_url_converter(QVBoxLayout* layout) {
    auto* parent = layout->parentWidget();
    layout->addWidget(
        new QLabel(QStringLiteral("URL to Text Converter (YouTube / Facebook)"), parent));

    auto* url_row = new QHBoxLayout;
    url_input = new QLineEdit(parent);
    url_input->setPlaceholderText(
        QStringLiteral("https://www.youtube.com/watch?v=VIDEO_ID  or  "
                       "https://www.facebook.com/watch/?v=VIDEO_ID"));
    btn_convert_url = new QPushButton(QStringLiteral("Convert URL"), parent);
    btn_clear_url = new QPushButton(QStringLiteral("Clear URL"), parent);
    url_row->addWidget(url_input, 1);
    url_row->addWidget(btn_convert_url);
    url_row->addWidget(btn_clear_url);
    layout->addLayout(url_row);

    auto* options_row = new QHBoxLayout;
    options_row->addWidget(new QLabel(QStringLiteral("Transcript language"), parent));
    url_lang_combo = new QComboBox(parent);
    // The first entry is what a new combo box shows, so the order of these strings also sets the
    // default: "Khmer English" here and "Append" in the insert mode box below.
    url_lang_combo->addItems({QStringLiteral("Khmer English"),
                              QStringLiteral("Auto (Khmer/Thai/English)"),
                              QStringLiteral("Thai English"), QStringLiteral("English only")});
    options_row->addWidget(url_lang_combo, 1);
    options_row->addWidget(new QLabel(QStringLiteral("Insert mode"), parent));
    url_insert_mode_combo = new QComboBox(parent);
    url_insert_mode_combo->addItems({QStringLiteral("Append"), QStringLiteral("Replace")});
    options_row->addWidget(url_insert_mode_combo);
    btn_clear_imported_text = new QPushButton(QStringLiteral("Clear Imported Text"), parent);
    options_row->addWidget(btn_clear_imported_text);
    layout->addLayout(options_row);

    auto* fallback_row = new QHBoxLayout;
    // The doubled ampersand in the label is Qt's escape: a single one would be taken as a keyboard
    // mnemonic and not be drawn, so the user sees "download & transcribe".
    chk_allow_fallback = new QCheckBox(
        QStringLiteral("Allow audio fallback (download && transcribe if no transcript)"), parent);
    chk_allow_fallback->setChecked(true);
    fallback_row->addWidget(chk_allow_fallback);
    fallback_row->addStretch();
    layout->addLayout(fallback_row);
}

// Calling this again replaces both stores. The lists keep showing the earlier rows until
// `_refresh_source_list_from_db` and `_refresh_source_done_list_from_db` are called afterwards.
void Quillsong::_open_source_stores() {
    // Both bind to the database files of the data root of this moment.
    source_store = std::make_unique<SourceRecordRepository>();
    // Each new store is constructed before the old one is released, so if a constructor throws,
    // that member still holds its previous store.
    source_done_store = std::make_unique<SourceDoneRepository>();
}

namespace {

// Refills a list from a store's newest rows; on failure the list keeps its items and the reason
// goes to the run output box.
template <typename Store>
void refill_list(QListWidget* list, const Store* store, QTextEdit* output,
                 const char* error_prefix) {
    // Makes a refresh do nothing while the widgets are not built or the stores not opened yet.
    // `output` has no such test: the failure branch below uses it directly, so the box must exist
    // by the first read.
    if (list == nullptr || store == nullptr) {
        return;
    }
    // The rows are read into a local first and the list is cleared only after the read has
    // succeeded; clearing earlier would lose the old items when the store throws.
    std::vector<SourceSummary> rows;
    try {
        rows = store->list_recent(kListLimit);
    } catch (const std::exception& error) {
        output->append(QString::fromUtf8(error_prefix) + QString::fromStdString(error_text(error)));
        return;
    }
    // Clearing deletes the items and with them the selection, which is not restored.
    list->clear();
    for (const auto& row : rows) {
        // Row number 7 of type "text" titled "Intro" becomes "7 | text | Intro".
        list->addItem(
            QString::fromStdString(std::to_string(row.no) + " | " + row.type + " | " + row.title));
    }
}

}  // namespace

// Hands over a raw pointer from the owning member just for the call; it is null before
// `_open_source_stores`, which `refill_list` accepts.
void Quillsong::_refresh_source_list_from_db() {
    refill_list(source_list, source_store.get(), output_info, "Source DB read error: ");
}

void Quillsong::_refresh_source_done_list_from_db() {
    refill_list(source_done_list, source_done_store.get(), output_info,
                "Source Done DB read error: ");
}

}  // namespace quillsong::desktop
