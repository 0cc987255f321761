/*
 * Shows one of three states in the same widgets: preparing, failed, or a prepared document
 * rendered as HTML. Each show method sets the stored document, the summary, the note and the view,
 * so nothing of the previous state stays visible and the methods can be called in any order. The
 * stored document is null except after a preparation was shown.
 */
#include "quillsong/interfaces/desktop/dialogs/preview_text_dialog.h"

#include "quillsong/common/utf8.h"

#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

#include <string>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Escaping must come before the line breaks are replaced, or the <br> tags would be escaped as
// well: "a<b", a line break and "c" become "a&lt;b<br>c".
QString html_text(const std::string& text) {
    return qtext(text).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

// A missing key and a value that is not a string both give an empty string, so the callers need no
// checks of their own.
std::string text_of(const Json& doc, const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

PreviewTextDialog::PreviewTextDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Preview Text"));
    setObjectName(QStringLiteral("PreviewTextDialog"));
    resize(900, 700);
    auto* layout = new QVBoxLayout(this);
    summary = new QLabel(this);
    summary->setObjectName(QStringLiteral("PreviewSummary"));
    note_label = new QLabel(this);
    note_label->setWordWrap(true);
    note_label->hide();
    view = new QTextEdit(this);
    view->setReadOnly(true);
    view->setObjectName(QStringLiteral("PreviewView"));
    layout->addWidget(summary);
    layout->addWidget(note_label);
    layout->addWidget(view, 1);
}

void PreviewTextDialog::show_busy() {
    doc_ = nullptr;
    summary->setText(QStringLiteral("Preparing..."));
    note_label->hide();
    view->clear();
}

void PreviewTextDialog::show_failure(const QString& error_text) {
    doc_ = nullptr;
    summary->setText(QStringLiteral("Cannot prepare the text"));
    note_label->hide();
    // Set as plain text, so that angle brackets in an error message are shown and not read as
    // HTML.
    view->setPlainText(error_text);
}

void PreviewTextDialog::show_preparation(const Json& doc, const QString& note) {
    doc_ = doc;
    // One branch yields a temporary, so the conditional makes a copy in either case, and the
    // reference keeps that copy alive to the end of the method.
    const Json& chunks = doc.contains("chunks") ? doc["chunks"] : Json::array();
    const std::string ready = text_of(doc, "tts_ready_text");
    const std::string model =
        doc.contains("prompting") ? text_of(doc["prompting"], "model") : std::string();
    // The model comes last because a later arg would also replace a %1 or %2 inside text already
    // inserted.
    summary->setText(QStringLiteral("%1 characters in %2 chunk(s) for %3")
                         .arg(utf8::length(ready))
                         .arg(chunks.size())
                         .arg(qtext(model)));
    note_label->setText(note);
    note_label->setVisible(!note.isEmpty());

    // The spoken text with a mark where each chunk starts, then each chunk's request.
    QString html = QStringLiteral("<h3>TTS-ready text</h3><p>");
    for (const Json& chunk : chunks) {
        html += QStringLiteral("<span style=\"color:#2fa3a0; font-weight:bold;\">[%1]</span> ")
                    .arg(chunk.value("index", 0));
        html += html_text(chunk.value("text", std::string())) + QStringLiteral(" ");
    }
    html += QStringLiteral("</p><h3>Requests</h3>");
    for (const Json& chunk : chunks) {
        html += QStringLiteral(
                    "<p style=\"color:#2fa3a0; font-weight:bold;\">Chunk %1 of %2 &middot; %3 "
                    "characters &middot; ends at %4</p>")
                    .arg(chunk.value("index", 0))
                    .arg(chunks.size())
                    .arg(chunk.value("char_count", 0))
                    .arg(qtext(chunk.value("boundary_type", std::string())).toHtmlEscaped());
        // A chunk without a request gets a null Json, so its heading still has a block below it.
        const Json request = chunk.contains("request") ? chunk["request"] : Json();
        // <pre> keeps the line breaks of the JSON, so escaping is enough and html_text is not
        // needed.
        html += QStringLiteral("<pre style=\"color:#aeb8c2;\">") +
                qtext(dump_json(request)).toHtmlEscaped() + QStringLiteral("</pre>");
    }
    view->setHtml(html);
}

}  // namespace quillsong::desktop
