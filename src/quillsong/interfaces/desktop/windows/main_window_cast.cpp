// The cast under the editor: the table of speakers and voices (panels/cast_panel.h), its workers
// (propose, design voices, a prebuilt voice's sample), the editor's marks in each speaker's
// colour, and the "Spoken by" menu that gives a quoted line to another speaker. The cast is kept
// in the data folder's cast.json at each change, and a run speaks with it as `narrate --cast`.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/services/cast_voice_designer.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/interfaces/desktop/panels/cast_panel.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/voices.h"
#include "quillsong/user_data/data_dirs.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.cast");

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// UTF-16 positions of byte offsets of one UTF-8 text, walked forward from the last one asked
// (the lines come in order, so a whole text is walked about once).
class Utf16Positions {
  public:
    // Keeps a view and no copy, so the bytes must outlive this object.
    explicit Utf16Positions(std::string_view bytes) : bytes_(bytes) {}

    // Counts the UTF-16 units of the characters that start before the given byte; a byte past the
    // end gives the count for the whole text. In "é“a" the characters take 2, 3 and 1 bytes, so
    // at(2) is 1, at(5) is 2 and at(6) is 3. An earlier byte than the last one restarts the walk
    // from zero.
    int at(std::size_t byte) {
        if (byte < byte_) {
            byte_ = 0;
            index_ = 0;
        }
        for (; byte_ < byte && byte_ < bytes_.size(); ++byte_) {
            const auto c = static_cast<unsigned char>(bytes_[byte_]);
            // Bytes of the form 10xxxxxx continue a character that was already counted at its
            // first byte.
            if ((c & 0xC0) != 0x80) {
                index_ += c >= 0xF0 ? 2 : 1;  // four-byte sequences are surrogate pairs
            }
        }
        return index_;
    }

  private:
    std::string_view bytes_;
    std::size_t byte_ = 0;
    int index_ = 0;
};

// "“You’ll not get across…”": a line as the menu names it.
QString line_label(const std::string& text) {
    // Runs of whitespace become one space, so a quote that spans line breaks still makes a
    // one-line menu entry.
    QString words = qtext(text).simplified();
    if (words.size() > 40) {
        // 39 units and the ellipsis make 40, the longest text that is left uncut; the quotation
        // marks come on top.
        words = words.left(39) + QChar(0x2026);
    }
    return QChar(0x201C) + words + QChar(0x201D);
}

QString speaker_label(const QString& speaker) {
    return speaker == QLatin1String(application::kNarrator) ? QStringLiteral("Narrator") : speaker;
}

}  // namespace

std::filesystem::path cast_path() {
    return user_data::data_root() / kCastFileName;
}

// Gives one pair for each cast line, in the same order, so an index into the result is also an
// index into cast.lines; _mark_cast_lines and _cast_line_at rely on this. A pair holds begin and
// end in UTF-16 units, which is how QTextCursor counts, with end just behind the last character. A
// line that is not in the text gives (-1, -1) and keeps its slot.
std::vector<std::pair<int, int>> cast_line_positions(const QString& text,
                                                     const application::Cast& cast) {
    const QByteArray utf8 = text.toUtf8();
    // Points into utf8, which therefore has to stay alive and unchanged for the whole function.
    const std::string_view bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    Utf16Positions positions(bytes);
    std::vector<std::pair<int, int>> out;
    std::size_t from = 0;
    for (const application::CastLine& line : cast.lines) {
        std::size_t found = std::string_view::npos;
        // find() would report an empty string as present at any position, so such a line is ruled
        // out first.
        if (line.text.empty()) {
            out.emplace_back(-1, -1);
            continue;
        }
        // The line's own place (its offsets count code points), else its words after the last.
        const std::size_t own = utf8::byte_offset(bytes, line.begin);
        // The size check also protects substr, which throws when its start lies past the end of
        // the text.
        if (own + line.text.size() <= bytes.size() &&
            bytes.substr(own, line.text.size()) == line.text) {
            found = own;
        } else {
            // Searching behind the last match lets repeated words find their own places. Take
            // “No.” “No.” with "Oh! " typed before it: neither line fits its old offset, the first
            // is found at byte 4 and ends at 13, and the search from 13 finds the second at 14.
            found = bytes.find(line.text, from);
        }
        if (found == std::string_view::npos) {
            out.emplace_back(-1, -1);
            continue;
        }
        // Moved on after a match at the line's own place too; a line that is not found leaves it
        // where it was.
        from = found + line.text.size();
        // The begin is asked for before the end, in a statement of its own, so that the walk goes
        // forward only.
        const int begin = positions.at(found);
        out.emplace_back(begin, positions.at(found + line.text.size()));
    }
    return out;
}

// Needs text_area and status_label to exist already: the editor is connected and filtered here,
// and _load_cast may write a read error to the status label. The cast is loaded last, when the
// panel and timer that _show_cast relies on are in place.
void Quillsong::_build_cast_panel(QVBoxLayout* layout) {
    cast_panel = new CastPanel(this);
    layout->addWidget(cast_panel);
    connect(cast_panel->btn_propose, &QPushButton::clicked, this, &Quillsong::on_propose_cast);
    connect(cast_panel->btn_design, &QPushButton::clicked, this, &Quillsong::on_design_cast_voices);
    connect(cast_panel, &CastPanel::voice_changed, this, &Quillsong::_on_cast_voice_changed);
    connect(cast_panel, &CastPanel::sample_requested, this, &Quillsong::on_cast_sample);

    cast_mark_timer = new QTimer(this);
    // Each edit calls start() again, which restarts the delay, so the lines are searched once
    // typing has paused and not at every key.
    cast_mark_timer->setSingleShot(true);
    cast_mark_timer->setInterval(kCastMarkDelayMs);
    connect(cast_mark_timer, &QTimer::timeout, this, &Quillsong::_mark_cast_lines);
    connect(text_area, &QTextEdit::textChanged, cast_mark_timer, qOverload<>(&QTimer::start));
    // A QTextEdit gets its mouse and context menu events through its viewport, so a filter on
    // text_area itself would not see them.
    text_area->viewport()->installEventFilter(this);
    _load_cast();
    _show_cast();
}

// Gives a copy of the cast, or nothing when there is no cast, it has no characters, its use is
// unticked or none of its lines is in the text. One line that is found is enough for the whole
// cast to be used.
std::optional<application::Cast> Quillsong::_cast_for_run() const {
    if (!cast || cast->characters.empty() || !cast_panel->chk_use->isChecked()) {
        return std::nullopt;
    }
    // A cast of another text would only put its narrator's voice over the Voice box's.
    const auto found = cast_line_positions(text_area->toPlainText(), *cast);
    if (std::none_of(found.begin(), found.end(), [](const auto& at) { return at.first >= 0; })) {
        return std::nullopt;
    }
    return cast;
}

void Quillsong::_load_cast() {
    // Cleared first, so a missing or unreadable file leaves no cast instead of the previous one. A
    // missing file is no error and shows no message.
    cast.reset();
    std::error_code missing;
    // The error_code overload answers false on a file system error instead of throwing, which
    // matters because this check stands outside the try block.
    if (!std::filesystem::is_regular_file(cast_path(), missing)) {
        return;
    }
    try {
        cast = application::read_cast_file(cast_path());
    } catch (const std::exception& error) {
        kLog.warning("cast not read: %s", error.what());
        status_label->setText(QStringLiteral("The cast file could not be read: ") +
                              qtext(error_text(error)));
    }
}

// A failed write is only reported in the status line: the cast in memory keeps the change, and the
// next save tries to write it again.
void Quillsong::_save_cast() {
    if (!cast) {
        return;
    }
    try {
        application::write_cast_file(cast_path(), *cast);
    } catch (const std::exception& error) {
        status_label->setText(QStringLiteral("Could not keep the cast: ") +
                              qtext(error_text(error)));
    }
}

// Brings the panel, its busy state, the page height and the editor's marks in line with the cast.
// It has to follow any change to the cast's lines or characters, because cast_marks is indexed by
// line and the colours by character.
void Quillsong::_show_cast() {
    cast_panel->show_cast(cast ? &*cast : nullptr, designed_voices);
    // Proposing and designing are tracked apart, and the panel stays busy while either one runs.
    // This is why the handlers that end a worker release its pair before they come here.
    cast_panel->set_busy(static_cast<bool>(cast_propose_pair) ||
                         static_cast<bool>(cast_design_pair));
    // The centre scrolls as a whole: the table adds to its height instead of taking the text's.
    if (center_scroll != nullptr && center_scroll->widget() != nullptr) {
        // Read after show_cast has filled the table, so that the size hint fits the rows now
        // shown.
        center_scroll->widget()->setMinimumHeight(kCenterMinimumHeight +
                                                  cast_panel->sizeHint().height());
    }
    _mark_cast_lines();
}

// Finds the lines again in the current text and replaces all marks at once. Extra selections are
// drawn over the document without changing it, so marking fires no textChanged and does not
// restart cast_mark_timer.
void Quillsong::_mark_cast_lines() {
    QList<QTextEdit::ExtraSelection> marks;
    // Cleared even without a cast, so _cast_line_at cannot answer from positions of an earlier
    // one.
    cast_marks.clear();
    if (cast) {
        cast_marks = cast_line_positions(text_area->toPlainText(), *cast);
        for (std::size_t i = 0; i < cast->lines.size(); ++i) {
            const auto [begin, end] = cast_marks[i];
            const application::CastLine& line = cast->lines[i];
            const auto who =
                std::find_if(cast->characters.begin(), cast->characters.end(),
                             [&line](const auto& c) { return c.name == line.speaker; });
            if (begin < 0 || who == cast->characters.end()) {
                continue;  // the narrator's lines stay unmarked
            }
            // The place in the character list picks the colour, as it does for the swatches in
            // _show_speaker_menu, so a line and its speaker's menu entry match.
            const int index = static_cast<int>(who - cast->characters.begin());
            QTextEdit::ExtraSelection mark;
            mark.cursor = QTextCursor(text_area->document());
            mark.cursor.setPosition(begin);
            // KeepAnchor leaves the anchor at begin, which turns the two positions into a
            // selection of the whole line.
            mark.cursor.setPosition(end, QTextCursor::KeepAnchor);
            mark.format.setBackground(speaker_colour(index, true));
            mark.format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
            mark.format.setUnderlineColor(speaker_colour(index));
            marks.push_back(mark);
        }
        const bool none_found = std::none_of(cast_marks.begin(), cast_marks.end(),
                                             [](const auto& at) { return at.first >= 0; });
        // An empty editor or a cast without lines gets no such note. Handlers with a note of their
        // own set it after _show_cast, otherwise this one could replace it.
        if (none_found && !cast->lines.empty() && !text_area->toPlainText().trimmed().isEmpty()) {
            cast_panel->note->setText(
                QStringLiteral("None of the cast's lines is in this text: a run speaks it in the "
                               "Voice box's voice. Propose cast for this text."));
        }
    }
    // Also reached without a cast: the empty list then removes the marks that were there.
    text_area->setExtraSelections(marks);
}

// Turns an editor position into an index into cast->lines, or -1 when no line is there.
int Quillsong::_cast_line_at(int position) const {
    for (std::size_t i = 0; i < cast_marks.size(); ++i) {
        const auto [begin, end] = cast_marks[i];
        // The end counts as inside, since a click on the right half of the last character puts the
        // cursor behind it. Where two lines touch, such as 10 to 15 and 15 to 20, position 15 goes
        // to the first.
        if (begin >= 0 && position >= begin && position <= end) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Only looks on in most cases: mouse events are passed along after they are read, so the editor
// still handles them. The one event kept from the editor is a context menu request on a line of
// the cast.
bool Quillsong::eventFilter(QObject* watched, QEvent* event) {
    if (text_area == nullptr || watched != text_area->viewport() || !cast) {
        return QMainWindow::eventFilter(watched, event);
    }
    const bool asks_for_line =
        event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::ContextMenu;
    if (asks_for_line && cast_mark_timer->isActive()) {
        // Typed just now: the marks are placed on the text as it stands before they are read.
        cast_mark_timer->stop();
        _mark_cast_lines();
    }
    if (event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            // Remembered for the release, which compares the two points to tell a click from a
            // drag.
            speaker_press_at = mouse->position().toPoint();
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        // A plain click (no drag, no selection, no modifier) on a character's line offers to
        // change its speaker; the editor still places its cursor there.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint at = mouse->position().toPoint();
        // A hand that shakes a little still clicks: from (100, 50) to (104, 53) is a length of 4 +
        // 3 = 7, which passes with a drag distance of 10.
        if (mouse->button() == Qt::LeftButton && mouse->modifiers() == Qt::NoModifier &&
            (at - speaker_press_at).manhattanLength() <= QApplication::startDragDistance()) {
            const int line = _cast_line_at(text_area->cursorForPosition(at).position());
            if (line >= 0 &&
                cast->lines[static_cast<std::size_t>(line)].speaker != application::kNarrator) {
                const QPoint global = mouse->globalPosition().toPoint();
                // The filter runs before the editor has handled the release, so the menu waits for
                // the next turn of the event loop. By then the cursor and selection are up to
                // date, and a click that ended in a selection opens no menu.
                QTimer::singleShot(0, this, [this, line, global] {
                    if (!text_area->textCursor().hasSelection()) {
                        _show_speaker_menu(line, global);
                    }
                });
            }
        }
    } else if (event->type() == QEvent::ContextMenu) {
        // On any quoted line of the cast (the narrator's too): "Spoken by" above the editor's
        // own actions.
        auto* menu_event = static_cast<QContextMenuEvent*>(event);
        const int line = _cast_line_at(text_area->cursorForPosition(menu_event->pos()).position());
        if (line >= 0) {
            // The caller owns the menu that Qt creates here, hence the delete below; spoken_by is
            // its child and goes with it.
            QMenu* menu = text_area->createStandardContextMenu(menu_event->pos());
            QMenu* spoken_by = new QMenu(QStringLiteral("Spoken by"), menu);
            const application::CastLine& cast_line = cast->lines[static_cast<std::size_t>(line)];
            QStringList speakers{QString::fromLatin1(application::kNarrator)};
            for (const auto& c : cast->characters) {
                speakers << qtext(c.name);
            }
            for (const QString& speaker : speakers) {
                QAction* action = spoken_by->addAction(speaker_label(speaker));
                action->setCheckable(true);
                action->setChecked(speaker.toStdString() == cast_line.speaker);
                // Index and name are captured by value, because exec() runs an event loop in which
                // a worker's result can replace the cast that cast_line refers to.
                connect(action, &QAction::triggered, this,
                        [this, line, speaker] { _set_line_speaker(line, speaker); });
            }
            // A null first makes the insert calls append, so an empty standard menu works as well.
            QAction* first = menu->actions().isEmpty() ? nullptr : menu->actions().first();
            menu->insertMenu(first, spoken_by);
            menu->insertSeparator(first);
            menu->exec(menu_event->globalPos());
            delete menu;
            // Marks the event as handled; otherwise the editor would open its own menu after this
            // one closes.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void Quillsong::_show_speaker_menu(int line, const QPoint& global_pos) {
    // Checked again because the call from eventFilter is delayed, and the cast may have been
    // replaced by a shorter one meanwhile.
    if (!cast || line < 0 || line >= static_cast<int>(cast->lines.size())) {
        return;
    }
    // Keeps a single speaker menu open. Closing the earlier one also deletes it, through
    // WA_DeleteOnClose.
    if (speaker_menu) {
        speaker_menu->close();
    }
    const application::CastLine& cast_line = cast->lines[static_cast<std::size_t>(line)];
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("SpeakerMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* heading =
        menu->addAction(QStringLiteral("Spoken by \u2013 ") + line_label(cast_line.text));
    heading->setEnabled(false);
    menu->addSeparator();
    // Makes the ticks exclusive and belongs to the menu, so it is deleted along with it.
    auto* group = new QActionGroup(menu);
    const auto add = [&](const QString& speaker, const QIcon& icon) {
        const bool current = speaker.toStdString() == cast_line.speaker;
        // Ticked and bold: a style may draw no tick beside an icon.
        QAction* action = menu->addAction(
            icon, speaker_label(speaker) + (current ? QStringLiteral("  \u2713") : QString()));
        action->setCheckable(true);
        action->setChecked(current);
        if (current) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
        }
        action->setData(speaker);
        group->addAction(action);
        // popup() returns at once, so this runs after the function has ended: it may capture
        // copies only, while add itself can use references.
        connect(action, &QAction::triggered, this,
                [this, line, speaker] { _set_line_speaker(line, speaker); });
    };
    add(QString::fromLatin1(application::kNarrator), QIcon());
    for (std::size_t i = 0; i < cast->characters.size(); ++i) {
        QPixmap swatch(12, 12);
        swatch.fill(speaker_colour(static_cast<int>(i)));
        add(qtext(cast->characters[i].name), QIcon(swatch));
    }
    speaker_menu = menu;
    menu->popup(global_pos);
}

// Both speaker menus end here. The index and the name are checked against the cast as it is now,
// since a menu can stay open while a worker replaces the cast; a name that is no longer in it
// changes nothing.
void Quillsong::_set_line_speaker(int line, const QString& speaker) {
    if (!cast || line < 0 || line >= static_cast<int>(cast->lines.size())) {
        return;
    }
    const std::string who = speaker.toStdString();
    if (who != application::kNarrator && cast->character(who) == nullptr) {
        return;
    }
    application::CastLine& cast_line = cast->lines[static_cast<std::size_t>(line)];
    cast_line.speaker = who;
    cast_line.voice.clear();  // a line's own voice was chosen for its former speaker
    _save_cast();
    _show_cast();
    status_label->setText(QStringLiteral("%1 is now spoken by %2.")
                              .arg(line_label(cast_line.text), speaker_label(speaker)));
}

// Starts the worker and returns; _on_cast_proposed or _on_cast_propose_failed takes the answer.
// While the pair is held, a further click does nothing.
void Quillsong::on_propose_cast() {
    if (cast_propose_pair) {
        return;
    }
    const QString text = text_area->toPlainText();
    if (text.trimmed().isEmpty()) {
        show_warning(this, QStringLiteral("Missing text"),
                     QStringLiteral("Please enter the story whose cast to propose."));
        return;
    }
    if (cast && !cast->characters.empty() &&
        !ask_yes_no(this, QStringLiteral("Propose cast"),
                    QStringLiteral("Propose a new cast for this text? Every quoted line's speaker "
                                   "is proposed again, so the speakers you changed by hand are "
                                   "replaced; the characters keep their voices."))) {
        return;
    }
    // The narrator keeps the cast's voice; a first cast takes the voice box's.
    const std::string narrator = cast && !cast->narrator_voice.empty()
                                     ? cast->narrator_voice
                                     : presets::voices::resolve_voice_name(choice_key(voice_combo));
    // Set directly, because the pair that _show_cast derives the busy state from is not filled
    // yet.
    cast_panel->set_busy(true);
    status_label->setText(QStringLiteral("Proposing the cast..."));
    cast_propose_pair = start_cast_propose_worker({text.toStdString(), narrator});
    connect(cast_propose_pair.worker, &CastProposeWorker::finished, this,
            &Quillsong::_on_cast_proposed);
    connect(cast_propose_pair.worker, &CastProposeWorker::failed, this,
            &Quillsong::_on_cast_propose_failed);
    cast_propose_pair.thread->start();
}

void Quillsong::_on_cast_proposed(const QString& cast_json, const QString& note) {
    // Released first, so that _show_cast below no longer counts this worker as running.
    release_pair(cast_propose_pair, kReleaseWaitMs);
    application::Cast proposed = application::cast_from_json(Json::parse(cast_json.toStdString()));
    // A character the earlier cast had keeps the voice given to it.
    if (cast) {
        for (application::CastCharacter& c : proposed.characters) {
            // Characters are matched by name. One that the earlier cast lacks, or had without a
            // voice, keeps whatever voice the proposal gives; everything but the voice comes from
            // the new proposal.
            if (const application::CastCharacter* before = cast->character(c.name);
                before != nullptr && !before->voice.empty()) {
                c.voice = before->voice;
            }
        }
    }
    // Has to come after the loop, which reads the earlier cast through pointers into it.
    cast = std::move(proposed);
    _save_cast();
    _show_cast();
    const QString summary = QStringLiteral("%1 quoted lines, %2 characters.")
                                .arg(cast->lines.size())
                                .arg(cast->characters.size());
    // Set after _show_cast, so the summary stands even where marking has just written its own
    // note.
    cast_panel->note->setText(note.isEmpty() ? summary : note + QLatin1Char(' ') + summary);
    status_label->setText(QStringLiteral("Cast proposed: ") + summary);
}

void Quillsong::_on_cast_propose_failed(const QString& error_msg) {
    release_pair(cast_propose_pair, kReleaseWaitMs);
    // A failure leaves the cast as it was, so only the busy state needs refreshing, and it stays
    // on while voices are being designed.
    cast_panel->set_busy(static_cast<bool>(cast_design_pair));
    status_label->setText(QStringLiteral("Proposing the cast failed."));
    show_critical(
        this, QStringLiteral("Cast Failed"),
        QStringLiteral("Failed to propose the cast:\n") + _explain_missing_key(error_msg));
}

// Starts one worker for the whole cast. It reports through _on_cast_voice_ready while it runs, and
// ends in _on_cast_voices_designed or _on_cast_voices_failed.
void Quillsong::on_design_cast_voices() {
    if (!cast || cast->characters.empty() || cast_design_pair) {
        return;
    }
    namespace models = presets::models;
    std::string model = _selected_speech_model().value_or(std::string(models::kDefaultSpeechModel));
    // With no model selected, or one without designed_voices, the default speech model is used for
    // this job; the user's selection stays as it is.
    if (!models::speech_model(model).designed_voices) {
        model = std::string(models::kDefaultSpeechModel);
    }
    cast_panel->set_busy(true);
    status_label->setText(QStringLiteral("Designing voices for the cast..."));
    // The worker gets the cast as JSON text, so its thread shares no data with the cast that the
    // window goes on using.
    cast_design_pair = start_cast_design_worker(
        {application::cast_to_json(*cast).dump(), application::cast_language_code(*cast), model});
    connect(cast_design_pair.worker, &CastDesignWorker::voice_ready, this,
            &Quillsong::_on_cast_voice_ready);
    connect(cast_design_pair.worker, &CastDesignWorker::finished, this,
            &Quillsong::_on_cast_voices_designed);
    connect(cast_design_pair.worker, &CastDesignWorker::failed, this,
            &Quillsong::_on_cast_voices_failed);
    cast_design_pair.thread->start();
}

// Arrives while the worker still runs, so the pair is not released and _show_cast keeps the panel
// busy. Each voice is saved as it comes and does not depend on the later ones succeeding.
void Quillsong::_on_cast_voice_ready(const QString& character, const QString& voice, bool designed,
                                     const QString& cast_json) {
    cast = application::cast_from_json(Json::parse(cast_json.toStdString()));
    _save_cast();
    if (designed) {
        // The new voice joins "Your voices" in every picker.
        const application::CastCharacter* c = cast->character(character.toStdString());
        // Put at the front, so the newest voice is listed first, and before _show_cast, which
        // hands this list to the panel. A character not found in the cast gets an empty gender and
        // description.
        designed_voices.insert(
            designed_voices.begin(),
            ListedDesignedVoice{voice, character, c != nullptr ? qtext(c->gender) : QString(),
                                c != nullptr ? qtext(c->description) : QString()});
        _populate_voice_combo();
        status_label->setText(QStringLiteral("Designed a voice for %1.").arg(character));
    }
    _show_cast();
}

void Quillsong::_on_cast_voices_designed(const QString& cast_json, int designed) {
    release_pair(cast_design_pair, kReleaseWaitMs);
    cast = application::cast_from_json(Json::parse(cast_json.toStdString()));
    _save_cast();
    _show_cast();
    // A count of 0 means nothing was left to design; 1 gives "Designed 1 voice for the cast." and
    // 3 gives "Designed 3 voices for the cast."
    const QString text = designed == 0
                             ? QStringLiteral("Every character already has a designed voice.")
                             : QStringLiteral("Designed %1 voice%2 for the cast.")
                                   .arg(designed)
                                   .arg(designed == 1 ? QString() : QStringLiteral("s"));
    cast_panel->note->setText(text);
    status_label->setText(text);
}

void Quillsong::_on_cast_voices_failed(const QString& error_msg, const QString& cast_json) {
    release_pair(cast_design_pair, kReleaseWaitMs);
    // JSON that cannot be read is logged and leaves the current cast in place, so the user still
    // gets the message about the failure itself.
    try {
        cast = application::cast_from_json(Json::parse(cast_json.toStdString()));
        _save_cast();  // the voices made before the failure
    } catch (const std::exception& error) {
        kLog.warning("cast after a failed design not read: %s", error.what());
    }
    _show_cast();
    status_label->setText(QStringLiteral("Designing voices for the cast failed."));
    show_critical(
        this, QStringLiteral("Design Voices Failed"),
        QStringLiteral("Failed to design the cast's voices:\n") + _explain_missing_key(error_msg));
}

// Writes the panel's choice into the cast and saves it. The marks are left alone, as they depend
// on lines and speakers and not on voices.
void Quillsong::_on_cast_voice_changed(const QString& speaker, const QString& voice) {
    if (!cast || voice.isEmpty()) {
        return;
    }
    const std::string who = speaker.toStdString();
    if (who == application::kNarrator) {
        cast->narrator_voice = voice.toStdString();
    } else {
        const auto it = std::find_if(cast->characters.begin(), cast->characters.end(),
                                     [&who](const auto& c) { return c.name == who; });
        if (it == cast->characters.end()) {
            // Leaves before the save and the status text, so a speaker who is not in the cast
            // changes nothing.
            return;
        }
        it->voice = voice.toStdString();
    }
    _save_cast();
    status_label->setText(QStringLiteral("%1 speaks with %2.").arg(speaker_label(speaker), voice));
}

// Plays the kept sample file of a designed voice when there is one. Any other voice, and a
// designed one whose file is missing or whose store cannot be read, goes on to a worker that
// speaks a sample.
void Quillsong::on_cast_sample(const QString& speaker) {
    if (!cast) {
        return;
    }
    const std::string who = speaker.toStdString();
    const std::string voice = cast->speaker_voice(who);
    const QString title = QStringLiteral("%1's voice").arg(speaker_label(speaker));
    if (application::is_designed_voice(voice)) {
        try {
            const auto kept = DesignedVoiceStore().find(voice);
            std::error_code missing;
            if (kept && !kept->sample_path.empty() &&
                std::filesystem::is_regular_file(kept->sample_path, missing)) {
                if (_play_file(kept->sample_path, title)) {
                    status_label->setText(QStringLiteral("Playing %1 sample...").arg(title));
                }
                // Returns even when playback did not start: with a sample file present, no new one
                // is generated.
                return;
            }
        } catch (const std::exception& error) {
            kLog.warning("designed voices not read: %s", error.what());
        }
    }
    // Checked only now, so a kept sample can still be played while a worker is generating another.
    if (cast_sample_pair) {
        return;
    }
    // The speaker's own first line; the narrator (or a speaker without lines) the text's start.
    std::string sample;
    for (const application::CastLine& line : cast->lines) {
        if (line.speaker == who && !line.text.empty()) {
            sample = line.text;
            break;
        }
    }
    if (sample.empty()) {
        // Whitespace is collapsed before the cut, so the 160 units are not spent on blank lines
        // and indents.
        sample = text_area->toPlainText().simplified().left(160).toStdString();
    }
    // Without a line or any text there is nothing to speak, and the request ends without a
    // message.
    if (sample.empty()) {
        return;
    }
    status_label->setText(QStringLiteral("Speaking a sample of %1...").arg(title));
    // The model goes along as the optional it is; no default is filled in here, unlike in
    // on_design_cast_voices.
    cast_sample_pair = start_cast_sample_worker({sample, voice, _selected_speech_model()});
    connect(cast_sample_pair.worker, &CastSampleWorker::finished, this,
            &Quillsong::_on_cast_sample_finished);
    connect(cast_sample_pair.worker, &CastSampleWorker::failed, this,
            &Quillsong::_on_cast_sample_failed);
    cast_sample_pair.thread->start();
}

void Quillsong::_on_cast_sample_finished(const QString& wav_path) {
    release_pair(cast_sample_pair, kReleaseWaitMs);
    // The status changes only if playback really started.
    if (_play_file(wav_path.toStdString(), QStringLiteral("Voice sample"))) {
        status_label->setText(QStringLiteral("Playing the voice sample..."));
    }
}

void Quillsong::_on_cast_sample_failed(const QString& error_msg) {
    // Released on failure as well, since a pair still held would make on_cast_sample turn down
    // each later request for a generated sample.
    release_pair(cast_sample_pair, kReleaseWaitMs);
    status_label->setText(QStringLiteral("Voice sample failed."));
    show_critical(
        this, QStringLiteral("Preview Error"),
        QStringLiteral("Failed to generate the sample:\n") + _explain_missing_key(error_msg));
}

}  // namespace quillsong::desktop
