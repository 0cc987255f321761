// The sidebar's pages besides the editor: "Search" over the studio's texts and "Runs", every run
// of the data folder with resume, open, export and delete.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/interfaces/desktop/pages/runs_page.h"
#include "quillsong/interfaces/desktop/pages/search_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>

#include <exception>

namespace quillsong::desktop {

// Stack positions follow the order of the addWidget calls. show_page expects Search at 1 and Runs
// at 2, so the editor page must be in the stack, alone, before this runs.
void Quillsong::_build_pages() {
    search_page = new SearchPage(stack);
    runs_page = new RunsPage(stack);
    stack->addWidget(search_page);
    stack->addWidget(runs_page);
    connect(search_page, &SearchPage::open_hit, this, &Quillsong::_open_search_hit);
    connect(runs_page, &RunsPage::message, this, &Quillsong::on_status);
    connect(runs_page, &RunsPage::export_requested, this, &Quillsong::export_run);
    connect(runs_page, &RunsPage::open_requested, this, &Quillsong::_open_in_system);
    // Resuming needs two steps in a fixed order, so it goes through a lambda: the editor page
    // comes to the front, then the run starts.
    connect(runs_page, &RunsPage::resume_requested, this, [this](const QString& run_id) {
        show_page(0);  // the run's progress and chunks are on the editor page
        on_resume_run(run_id);
    });
    connect(btn_nav_editor, &QToolButton::clicked, this, [this] { show_page(0); });
    connect(btn_nav_search, &QToolButton::clicked, this, [this] { show_page(1); });
    connect(btn_nav_remote, &QToolButton::clicked, this, [this] { show_page(2); });
}

// The index serves both the stack and the button array without a check, so it must be 0, 1 or 2.
// setChecked does not emit clicked, so marking the button does not call back into this method.
void Quillsong::show_page(int index) {
    stack->setCurrentIndex(index);
    QToolButton* buttons[] = {btn_nav_editor, btn_nav_search, btn_nav_remote};
    buttons[index]->setChecked(true);
    if (index == 1) {
        search_page->query_input->setFocus();
    } else if (index == 2) {
        // The Runs page is brought up to date each time it is shown. It counts as busy while
        // either worker pair is held.
        runs_page->set_busy(tts_pair || stored_run_pair);
        runs_page->refresh();
    }
}

// For the kind "run" the key is a run id; for the other kinds it is the record number as the lists
// show it.
void Quillsong::_open_search_hit(const QString& kind, const QString& key) {
    if (kind == QLatin1String("run")) {
        const std::string run_id = key.toStdString();
        // The key becomes part of a path below, so one that is not a run id ends here without a
        // message.
        if (!is_run_id(run_id)) {
            return;
        }
        const std::filesystem::path run_dir = config::settings().audio_dir() / run_id;
        try {
            // The file is read before the text area is touched, so a failed read leaves the
            // editor's text as it was.
            text_area->setPlainText(
                QString::fromStdString(read_file(run_dir / kRunSourceFileName)));
        } catch (const std::exception& error) {
            status_label->setText(QStringLiteral("Failed to load run %1: %2")
                                      .arg(key, QString::fromStdString(error_text(error))));
            show_page(0);
            return;
        }
        _show_run_chunks(run_dir);
        show_page(0);
        status_label->setText(QStringLiteral("Loaded the text of run %1.").arg(key));
        return;
    }
    // A record: the same as clicking it in its list, so the done record's results come along.
    QListWidget* list = kind == QLatin1String("source") ? source_list : source_done_list;
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        // The key is compared as text with the part before the first "|": "12 | url | title" gives
        // "12".
        if (item->text().section(QLatin1Char('|'), 0, 0).trimmed() == key) {
            // setCurrentItem does not emit itemClicked, so the click handler is called directly
            // below. Making the item current also lets Remove and Update act on it.
            list->setCurrentItem(item);
            if (list == source_list) {
                on_source_clicked(item);
            } else {
                on_source_done_clicked(item);
            }
            show_page(0);
            return;
        }
    }
    // A list holds a limited number of the newest rows, so a record older than those ends here
    // too.
    show_page(0);
    status_label->setText(QStringLiteral("Record No %1 is no longer in the list.").arg(key));
}

}  // namespace quillsong::desktop
