/*
 * Lets the user edit one chunk's spoken text and style, and turns the edits into a ChunkRedo.
 * redo() works out the request from the widgets whenever it is called, so the note in the dialog
 * and a caller that reads the accepted dialog rely on the same logic. The chunk is copied at
 * construction and stays fixed as the base of that comparison. If the chunk has a differing
 * transcript, the dialog also shows it beside the written text as HTML, with the differing spans
 * highlighted.
 */
#include "quillsong/interfaces/desktop/dialogs/redo_dialog.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

namespace {

// `text` as HTML with the code point ranges [at, at + length) highlighted.
QString highlighted(const QString& text, std::vector<std::pair<int, int>> ranges) {
    // The loop below goes through the text once from left to right, so the ranges must be ordered
    // by their start. The vector is a copy, and the caller's order stays as it was.
    std::sort(ranges.begin(), ranges.end());
    // Positions count code points, whereas QString counts UTF-16 units. A character that takes two
    // units would shift each highlight after it.
    const std::u32string chars = text.toStdU32String();
    QString out;
    std::size_t next = 0;
    // Each piece is escaped after it is cut out. Escaping the whole text first would lengthen it
    // (an ampersand becomes five characters) and move the positions.
    const auto plain = [&chars](std::size_t from, std::size_t to) {
        return QString::fromStdU32String(chars.substr(from, to - from)).toHtmlEscaped();
    };
    for (const auto& [at, length] : ranges) {
        const auto begin = static_cast<std::size_t>(std::max(at, 0));
        // Skips a range that is empty, starts past the end or overlaps the one before. With (2, 4)
        // and (4, 3), the first moves next to 6, so the second, starting at 4, is dropped whole.
        if (begin < next || begin > chars.size() || length <= 0) {
            continue;
        }
        // A range that runs past the end is cut there: position 8 with length 5 in a text of 10
        // ends at 10.
        const std::size_t end = std::min(chars.size(), begin + static_cast<std::size_t>(length));
        out += plain(next, begin);
        out += QStringLiteral("<span style=\"background:#ffd54f;color:#000\">") +
               plain(begin, end) + QStringLiteral("</span>");
        next = end;
    }
    // Adds what follows the last highlight; if no range was usable, that is the whole text.
    out += plain(std::min(next, chars.size()), chars.size());
    return out;
}

}  // namespace

// Each span gives one range in the written text, one in the transcript and one note. Lengths are
// counted in code points to suit highlighted(). An empty word has length 0 and is skipped there,
// so a span with nothing heard is marked on the written side only.
QString written_vs_heard_html(const ChunkReview& chunk) {
    std::vector<std::pair<int, int>> written;
    std::vector<std::pair<int, int>> heard;
    QStringList notes;
    for (const Json& span : chunk.differing_spans) {
        const QString w = QString::fromStdString(span.value("written", std::string()));
        const QString h = QString::fromStdString(span.value("heard", std::string()));
        written.emplace_back(span.value("written_at", 0),
                             static_cast<int>(w.toStdU32String().size()));
        heard.emplace_back(span.value("heard_at", 0), static_cast<int>(h.toStdU32String().size()));
        const std::string kind = span.value("kind", std::string());
        // A kind other than these two is printed as it stands after the heard words. The note is
        // escaped because it ends up in rich text.
        notes << (kind == "replaced" ? QStringLiteral("'%1' heard as '%2'").arg(w, h)
                  : kind == "missing"
                      ? QStringLiteral("'%1' left out").arg(w)
                      : QStringLiteral("'%1' %2").arg(h, QString::fromStdString(kind)))
                     .toHtmlEscaped();
    }
    const QString state = chunk.heard == "differs"
                              ? QStringLiteral("The kept take was heard to say other words:")
                              : QStringLiteral("A take was heard to say other words (made again):");
    // One arg() call fills all four markers in a single pass. With chained calls, a "%3" inside
    // the chunk's text would be taken for a marker.
    return QStringLiteral(
               "<p><b>%1</b></p><p><b>Written:</b> %2</p><p><b>Heard:</b> %3</p><p>%4</p>")
        .arg(state, highlighted(QString::fromStdString(chunk.text), written),
             highlighted(QString::fromStdString(chunk.differing_transcript), heard),
             notes.join(QStringLiteral("; ")));
}

RedoDialog::RedoDialog(const ChunkReview& chunk, QWidget* parent) : QDialog(parent), chunk_(chunk) {
    setWindowTitle(QStringLiteral("Redo chunk %1").arg(chunk.index));
    setObjectName(QStringLiteral("RedoDialog"));
    auto* layout = new QVBoxLayout(this);

    layout->addWidget(new QLabel(QStringLiteral("Spoken text of chunk %1").arg(chunk.index), this));
    text_edit = new QPlainTextEdit(this);
    text_edit->setPlainText(qtext(chunk.spoken_text));
    text_edit->setMinimumSize(520, 140);
    layout->addWidget(text_edit, 1);

    // What listening heard of a take that differed, beside what is written, the spans marked.
    if (!chunk.differing_transcript.empty()) {
        heard_view = new QLabel(this);
        heard_view->setObjectName(QStringLiteral("HeardView"));
        heard_view->setWordWrap(true);
        heard_view->setTextFormat(Qt::RichText);
        heard_view->setText(written_vs_heard_html(chunk));
        layout->addWidget(heard_view);
    }

    layout->addWidget(
        new QLabel(QStringLiteral("Style (how this chunk is spoken; optional)"), this));
    style_edit = new QLineEdit(this);
    style_edit->setPlaceholderText(QStringLiteral("e.g. slower and warmer, stress the last word"));
    style_edit->setText(chunk.style ? qtext(*chunk.style) : QString());
    layout->addWidget(style_edit);

    note = new QLabel(this);
    note->setWordWrap(true);
    layout->addWidget(note);

    buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    // The accept role makes the button box emit accepted, so Redo needs no connection of its own.
    QPushButton* redo_button =
        buttons->addButton(QStringLiteral("Redo"), QDialogButtonBox::AcceptRole);
    redo_button->setObjectName(QStringLiteral("Primary"));
    redo_button->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(text_edit, &QPlainTextEdit::textChanged, this, &RedoDialog::_update_note);
    // The text was set before textChanged was connected, so the first note has to be requested
    // here.
    _update_note();
}

ChunkRedo RedoDialog::redo() const {
    ChunkRedo redo;
    redo.chunk = chunk_.index;
    // The base is the chunk's written text, not the spoken text that first filled the field. Where
    // the two differ, an untouched field can still yield a replacement.
    redo.say = say_pairs_for_edit(chunk_.text, text_edit->toPlainText().toStdString());
    // A style of blanks only counts as none and leaves redo.style as it was constructed.
    if (const QString style = style_edit->text().trimmed(); !style.isEmpty()) {
        redo.style = style.toStdString();
    }
    return redo;
}

void RedoDialog::_update_note() {
    // Runs for each change of the text, but not of the style, which the note does not mention. The
    // empty case returns early because the message below reads say[0].
    const auto say = redo().say;
    if (say.empty()) {
        note->setText(QStringLiteral(
            "The chunk is made again from its own text; the other chunks stay as they are."));
        return;
    }
    note->setText(QStringLiteral("Spoken instead: \u201c%1\u201d \u2192 \u201c%2\u201d. The other "
                                 "chunks stay as they are.")
                      .arg(qtext(say[0].first), qtext(say[0].second)));
}

}  // namespace quillsong::desktop
