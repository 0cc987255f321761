/*
 * Finds text in the stored sources, finished runs and run folders without blocking the window.
 * Typing starts a short timer that calls `search_now`, which numbers the query and lets a pool
 * thread gather the documents and search them. The answer is queued back to the user-interface
 * thread, where `_show_hits` replaces `hits_` and the list together, provided that the page still
 * exists and the number is still the latest. List rows and `hits_` share one index, through which
 * `open_row` finds the kind and key to send.
 */
#include "quillsong/interfaces/desktop/pages/search_page.h"

#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <optional>
#include <utility>

namespace quillsong::desktop {

namespace {

constexpr int kDebounceMs = 250;

// Any kind other than "source" and "done" is labelled as a run folder.
QString kind_label(const std::string& kind) {
    if (kind == "source") {
        return QStringLiteral("Source");
    }
    if (kind == "done") {
        return QStringLiteral("Finished run");
    }
    return QStringLiteral("Run folder");
}

// The snippet as rich text: escaped, with the marked matches in bold.
QString snippet_html(const std::string& snippet) {
    // Plain text collects in `plain` and is escaped each time a mark or the end is reached, while
    // the bold tags go straight into `html`. Escaping the finished string instead would turn the
    // tags into visible text.
    QString html;
    QString plain;
    const auto flush = [&] {
        html += plain.toHtmlEscaped();
        plain.clear();
    };
    for (const QChar c : QString::fromStdString(snippet)) {
        if (c == QLatin1Char(kSearchMarkOpen)) {
            flush();
            html += QStringLiteral("<b style=\"color:#3bb8b4;\">");
        } else if (c == QLatin1Char(kSearchMarkClose)) {
            flush();
            html += QStringLiteral("</b>");
        } else {
            // A line break in the source would be plain white space in rich text anyway; the
            // snippet gets an ordinary space.
            plain += (c == QLatin1Char('\n') ? QLatin1Char(' ') : c);
        }
    }
    // Adds the text after the last mark, or the whole snippet if it has no marks.
    flush();
    return html;
}

}  // namespace

// Creates its own repositories on each call, so nothing is shared with the window's stores. An
// exception from either store leaves the function and fails the whole search, whereas an
// unreadable run text only drops that run.
std::vector<SearchDocument> studio_documents() {
    std::vector<SearchDocument> docs;
    const SourceRecordRepository sources;
    for (const auto& row : sources.list_recent(50)) {
        // `list_recent` yields summaries, so the content needs a second read by number. A record
        // that is not found by then is skipped.
        if (const auto record = sources.get_record(row.no)) {
            docs.push_back({"source", std::to_string(record->no),
                            std::to_string(record->no) + " | " + record->title, record->content});
        }
    }
    const SourceDoneRepository done;
    for (const auto& row : done.list_recent(50)) {
        if (const auto record = done.get_record(row.no)) {
            // Both texts of a finished run are searched as one document; the line break keeps the
            // last word of the first from joining the first word of the second.
            docs.push_back({"done", std::to_string(record->no),
                            std::to_string(record->no) + " | " + record->title,
                            record->content + "\n" + record->content_khmer_tts_ready});
        }
    }
    const std::filesystem::path audio = config::settings().audio_dir();
    for (const RunManifest& run : list_run_manifests(audio)) {
        if (!is_run_id(run.run_id)) {
            continue;  // only folders of our own naming are read
        }
        try {
            const std::string text = read_file(audio / run.run_id / kRunSourceFileName);
            docs.push_back({"run", run.run_id, run.run_id, text});
        } catch (const std::exception&) {
            // A run without its text is not searchable; the others still are.
        }
    }
    return docs;
}

SearchPage::SearchPage(QWidget* parent, std::function<std::vector<SearchDocument>()> gather)
    : QFrame(parent), gather_(std::move(gather)) {
    setObjectName(QStringLiteral("SearchPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    auto* heading = new QLabel(QStringLiteral("Search"), this);
    heading->setObjectName(QStringLiteral("PageTitle"));
    layout->addWidget(heading);
    auto* row = new QHBoxLayout;
    query_input = new QLineEdit(this);
    query_input->setPlaceholderText(
        QStringLiteral("Find text in your sources, finished runs and run folders..."));
    query_input->setClearButtonEnabled(true);
    btn_open = new QPushButton(QStringLiteral("Open"), this);
    btn_open->setEnabled(false);
    row->addWidget(query_input, 1);
    row->addWidget(btn_open);
    layout->addLayout(row);
    summary = new QLabel(QStringLiteral("Type a word or a phrase."), this);
    summary->setObjectName(QStringLiteral("PageSummary"));
    layout->addWidget(summary);
    results = new QListWidget(this);
    results->setObjectName(QStringLiteral("SearchResults"));
    layout->addWidget(results, 1);

    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    connect(debounce_, &QTimer::timeout, this, &SearchPage::search_now);
    // Each change restarts the single-shot timer. Four keys at 0, 100, 200 and 300 ms thus lead to
    // one search, at 550 ms.
    connect(query_input, &QLineEdit::textChanged, this, [this] { debounce_->start(kDebounceMs); });
    connect(query_input, &QLineEdit::returnPressed, this, [this] {
        // An active timer means that the text has changed since the last search, so Enter searches
        // for the new text and does not open a hit of the old one. Once the hits are shown, the
        // first is current and the next Enter opens it.
        if (results->currentRow() >= 0 && !debounce_->isActive()) {
            open_row(results->currentRow());
        } else {
            search_now();
        }
    });
    connect(results, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { open_row(results->row(item)); });
    // Clearing the list reports row -1, which disables Open until a new hit becomes current.
    connect(results, &QListWidget::currentRowChanged, this,
            [this](int current) { btn_open->setEnabled(current >= 0); });
    connect(btn_open, &QPushButton::clicked, this, [this] { open_row(results->currentRow()); });
}

void SearchPage::search_now() {
    // Without this, Enter pressed during the delay would search at once and then a second time
    // when the timer fires.
    debounce_->stop();
    const QString query = query_input->text().trimmed();
    // Counted up before the empty test, so clearing the field also outdates a running search. If
    // query 4 answers while query 5 is the latest, the numbers differ and the answer is dropped.
    const int generation = ++generation_;
    if (query.isEmpty()) {
        _show_hits(query, {}, QString());
        return;
    }
    summary->setText(QStringLiteral("Searching..."));
    // The page may be destroyed while the worker runs. The worker only carries this guarded
    // pointer along and it is tested back on the user-interface thread; `gather_` is copied for
    // the same reason, so the worker does not touch the page.
    QPointer<SearchPage> self(this);
    const auto gather = gather_;
    QThreadPool::globalInstance()->start([self, gather, query, generation] {
        std::vector<SearchHit> hits;
        QString failure;
        // Errors are turned into text here because an exception must not escape the pool's thread.
        // `hits` is then still empty.
        try {
            hits = search_documents(gather(), query.toStdString());
        } catch (const std::exception& error) {
            failure = QString::fromStdString(error_text(error));
        }
        // The call is addressed to the application object, which lives on the main thread, and not
        // to the page, which may be gone by now.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, query, generation, hits = std::move(hits), failure]() mutable {
                if (self && self->generation_ == generation) {
                    self->_show_hits(query, std::move(hits), failure);
                }
            },
            Qt::QueuedConnection);
    });
}

void SearchPage::_show_hits(const QString& query, std::vector<SearchHit> hits,
                            const QString& failure) {
    // Replaced before any early return, so after a failure or an empty query `hits_` is empty like
    // the list.
    hits_ = std::move(hits);
    results->clear();
    if (!failure.isEmpty()) {
        summary->setText(QStringLiteral("Search failed: ") + failure);
        return;
    }
    if (query.isEmpty()) {
        summary->setText(QStringLiteral("Type a word or a phrase."));
        return;
    }
    // The query is inserted last, so a "%1" typed by the user is not mistaken for a placeholder by
    // a later `arg`.
    summary->setText(hits_.empty() ? QStringLiteral("No hits for \u201c%1\u201d.").arg(query)
                                   : QStringLiteral("%1 hit(s) for \u201c%2\u201d. Double-click "
                                                    "one to open it in the editor.")
                                         .arg(hits_.size())
                                         .arg(query));
    for (const SearchHit& hit : hits_) {
        // Constructing the item with the list as parent appends it, which gives it the same row as
        // its hit has in `hits_`.
        auto* item = new QListWidgetItem(results);
        auto* label = new QLabel(results);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        // One `arg` call with three values fills all places in a single pass, so a "%3" inside a
        // title stays text. The title is escaped here, the snippet already in `snippet_html`.
        label->setText(QStringLiteral("<span style=\"color:#9aa4af;\">%1</span> &nbsp; "
                                      "<b>%2</b><br>%3")
                           .arg(kind_label(hit.kind),
                                QString::fromStdString(hit.title).toHtmlEscaped(),
                                snippet_html(hit.snippet)));
        label->setContentsMargins(6, 4, 6, 4);
        // The list does not size a row by its embedded widget, so the label's height has to be
        // copied to the item.
        item->setSizeHint(label->sizeHint());
        results->setItemWidget(item, label);
    }
    if (!hits_.empty()) {
        results->setCurrentRow(0);
    }
}

void SearchPage::open_row(int row) {
    // Also covers the -1 that `currentRow()` gives when no row is current.
    if (row < 0 || row >= static_cast<int>(hits_.size())) {
        return;
    }
    const SearchHit& hit = hits_[static_cast<std::size_t>(row)];
    emit open_hit(QString::fromStdString(hit.kind), QString::fromStdString(hit.key));
}

}  // namespace quillsong::desktop
