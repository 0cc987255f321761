/*
 * Shows who speaks in a text: a table with the narrator in row 0 and one row per character below,
 * each with a voice list and a sample button. show_cast rebuilds the rows from the cast it is
 * given and does not keep that pointer; the row controls hold copies of the speaker's name and
 * report through voice_changed and sample_requested. The panel does not alter the cast itself.
 * set_busy and show_cast both decide whether voices can be designed, using has_cast_, the rows and
 * the state of the propose button.
 */
#include "quillsong/interfaces/desktop/panels/cast_panel.h"

#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/widgets/combo_elider.h"
#include "quillsong/presets/voices.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace quillsong::desktop {

namespace {

// Hues far apart from each other, so neighbouring characters never look alike.
constexpr std::array<int, 8> kHues{210, 28, 130, 300, 50, 350, 175, 265};
constexpr int kShownRows = 6;  // the table scrolls beyond this many rows

// Column numbers of the table; the header labels and the column count in the constructor must
// follow the same order.
enum Column { CHARACTER = 0, LINES = 1, VOICE = 2, SAMPLE = 3 };

// Passes the size along because a string_view need not end in a null character.
QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The designed voices, then every prebuilt voice (described where the catalogue describes it);
// a voice the lists do not hold (a designed id not read yet) is added so it stays picked.
void fill_voice_box(QComboBox* box, const std::vector<ListedDesignedVoice>& designed,
                    const std::string& current) {
    // Adding and selecting entries changes the current index, which must not look like a choice
    // made by the user. As no signal goes out, the tooltip is set by hand at the end.
    const QSignalBlocker blocker(box);
    box->clear();
    // Without designed voices there is just one kind of entry, so both headings are left out.
    if (!designed.empty()) {
        add_group_heading(box, QStringLiteral("Your voices"));
        for (const ListedDesignedVoice& voice : designed) {
            QString label = voice.name;
            if (!voice.gender.isEmpty()) {
                // A voice "Mara" with gender "Female" is listed as "Mara – female"; without a
                // gender the name stands alone.
                label += QStringLiteral(" \u2013 ") + voice.gender.toLower();
            }
            add_choice(box, {voice.id, label,
                             (voice.description.isEmpty() ? voice.name : voice.description) +
                                 QStringLiteral("\nDesigned voice ") + voice.id});
        }
        add_group_heading(box, QStringLiteral("Prebuilt voices"));
    }
    for (const std::string_view name : presets::voices::PREBUILT_VOICE_NAMES) {
        // Starts with the bare name for key, label and tooltip, which remains when no preset
        // describes this voice.
        PresetChoice choice{qtext(name), qtext(name), qtext(name)};
        for (const auto& preset : presets::voices::PRESETS) {
            if (preset.voice_name == name) {
                choice = voice_choice(preset);
                // The key has to be the voice name, whatever voice_choice put there, because the
                // cast's voice is looked up by it when the box is filled.
                choice.key = qtext(name);
                break;
            }
        }
        add_choice(box, choice);
    }
    // An empty voice skips the search and leaves the box's own selection. Otherwise select_choice
    // both looks for the voice and picks it, and only a miss adds an entry.
    if (!current.empty() && !select_choice(box, current)) {
        add_choice(box, {QString::fromStdString(current), QString::fromStdString(current),
                         QStringLiteral("Designed voice ") + QString::fromStdString(current)});
        select_choice(box, current);
    }
    show_choice_tooltip(box);
}

QIcon swatch(const QColor& colour) {
    QPixmap pixmap(12, 12);
    // A new pixmap has undefined contents; clearing it leaves the corners outside the rounded
    // square see-through.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, 12, 12), 3, 3);
    return QIcon(pixmap);
}

}  // namespace

// Gives each character index a fixed hue, so a speaker has the same colour wherever the same index
// is passed. The eight hues repeat: index 9 gives 9 % 8 = 1, hue 28. A negative index counts as 0.
// With mark set the colour is mostly transparent (alpha 70 of 255), otherwise it is opaque.
QColor speaker_colour(int index, bool mark) {
    const int hue = kHues[static_cast<std::size_t>(std::max(0, index)) % kHues.size()];
    return mark ? QColor::fromHsv(hue, 190, 235, 70) : QColor::fromHsv(hue, 200, 215);
}

CastPanel::CastPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("CastPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(4);

    auto* head = new QHBoxLayout;
    title = new QLabel(QStringLiteral("Cast"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    btn_propose = new QPushButton(QStringLiteral("Propose cast"), this);
    btn_propose->setToolTip(
        QStringLiteral("Find the quoted lines of the text and have the text model name who "
                       "speaks each"));
    btn_design = new QPushButton(QStringLiteral("Design voices for the cast"), this);
    btn_design->setToolTip(
        QStringLiteral("Design a stored voice for each character without one, from its "
                       "description and gender (Voices API)"));
    // There is nobody to design a voice for until show_cast brings at least one character.
    btn_design->setEnabled(false);
    head->addWidget(title);
    head->addStretch();
    head->addWidget(btn_propose);
    head->addWidget(btn_design);
    layout->addLayout(head);

    chk_use = new QCheckBox(QStringLiteral("Speak the quoted lines in the cast's voices"), this);
    // On by default but hidden until there is a cast, so a first cast is used unless the user
    // turns it off.
    chk_use->setChecked(true);
    chk_use->setToolTip(
        QStringLiteral("A run gives each quoted line to its speaker's voice; the narrator's "
                       "row is the voice of everything else"));
    chk_use->hide();
    note = new QLabel(this);
    note->setWordWrap(true);
    note->setText(
        QStringLiteral("No cast yet: Propose cast finds the quoted lines and who speaks them."));
    auto* options = new QHBoxLayout;
    options->addWidget(chk_use);
    options->addWidget(note, 1);
    layout->addLayout(options);

    table = new QTableWidget(0, 4, this);
    table->setObjectName(QStringLiteral("CastTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("Character"), QStringLiteral("Lines"),
                                      QStringLiteral("Voice"), QStringLiteral("Sample")});
    table->verticalHeader()->hide();
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    // A scroll bar at the bottom would take up height that _fit_table_height does not count.
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(CHARACTER, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(LINES, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(VOICE, QHeaderView::Stretch);
    header->setSectionResizeMode(SAMPLE, QHeaderView::ResizeToContents);
    table->hide();
    layout->addWidget(table);
}

// Replaces the whole table at each call. A null cast empties and hides it; otherwise the cast is
// read only during this call, so the caller may change or free it afterwards.
void CastPanel::show_cast(const application::Cast* cast,
                          const std::vector<ListedDesignedVoice>& designed) {
    has_cast_ = cast != nullptr;
    // has_cast_ comes first to guard the null pointer. The propose button's state stands for "not
    // busy", so a cast that arrives while set_busy(true) holds does not enable designing early.
    btn_design->setEnabled(has_cast_ && !cast->characters.empty() && btn_propose->isEnabled());
    chk_use->setVisible(has_cast_);
    table->setVisible(has_cast_);
    if (!has_cast_) {
        table->setRowCount(0);
        return;
    }
    // One row more than there are characters: three characters give four rows, with character i in
    // row i + 1.
    table->setRowCount(static_cast<int>(cast->characters.size()) + 1);
    const auto fill_row = [&](int row, const QString& name, const QString& tooltip,
                              std::size_t lines, const std::string& voice, const QIcon& icon) {
        auto* who = new QTableWidgetItem(icon, name);
        who->setToolTip(tooltip);
        table->setItem(row, CHARACTER, who);
        auto* count = new QTableWidgetItem(QString::number(lines));
        count->setTextAlignment(Qt::AlignCenter);
        table->setItem(row, LINES, count);
        auto* box = new QComboBox(table);
        fill_voice_box(box, designed, voice);
        elide_combo_box(box, 10);  // cut with "…" in a narrow table, whole in its tooltip
        // The narrator's row shows "Narrator" but reports kNarrator, the name the cast uses for
        // it. The text is copied, because name may refer to a temporary that is gone when the
        // signal fires.
        const QString speaker = row == 0 ? QString::fromLatin1(application::kNarrator) : name;
        // Connected after the box is filled, so only later changes are reported.
        connect(box, &QComboBox::currentIndexChanged, this, [this, box, speaker] {
            show_choice_tooltip(box);
            emit voice_changed(speaker, box->currentData().toString());
        });
        // The table takes ownership of the widget and removes the one that was in this cell.
        table->setCellWidget(row, VOICE, box);
        auto* play = new QPushButton(QStringLiteral("\u25B6 Play sample"), table);
        play->setToolTip(
            QStringLiteral("A designed voice plays its kept sample; a prebuilt one "
                           "speaks the speaker's first line"));
        connect(play, &QPushButton::clicked, this,
                [this, speaker] { emit sample_requested(speaker); });
        table->setCellWidget(row, SAMPLE, play);
    };
    fill_row(0, QStringLiteral("Narrator"),
             QStringLiteral("Everything outside the quotes, and the quoted lines no character "
                            "speaks"),
             cast->line_count(application::kNarrator), cast->narrator_voice, QIcon());
    for (std::size_t i = 0; i < cast->characters.size(); ++i) {
        const application::CastCharacter& c = cast->characters[i];
        // The gender alone, or gender and description joined, as in "female: an old sailor".
        QString tooltip = QString::fromStdString(c.gender);
        if (!c.description.empty()) {
            tooltip += QStringLiteral(": ") + QString::fromStdString(c.description);
        }
        // The swatch uses the character's index, not the table row, so the first character in row
        // 1 gets colour 0.
        fill_row(static_cast<int>(i) + 1, QString::fromStdString(c.name), tooltip,
                 cast->line_count(c.name), c.voice, swatch(speaker_colour(static_cast<int>(i))));
    }
    // Comes last, since the row heights depend on the contents just filled in.
    _fit_table_height();
}

// Gives the same name that the row's signals carry. A row without an item gives an empty text.
QString CastPanel::row_speaker(int row) const {
    if (row == 0) {
        return QString::fromLatin1(application::kNarrator);
    }
    const QTableWidgetItem* item = table->item(row, CHARACTER);
    return item != nullptr ? item->text() : QString();
}

// Null when the row has no voice list, so callers must check before using it; sample_button
// behaves the same way.
QComboBox* CastPanel::voice_box(int row) const {
    return qobject_cast<QComboBox*>(table->cellWidget(row, VOICE));
}

QPushButton* CastPanel::sample_button(int row) const {
    return qobject_cast<QPushButton*>(table->cellWidget(row, SAMPLE));
}

void CastPanel::set_busy(bool busy) {
    btn_propose->setEnabled(!busy);
    // More than one row means at least one character besides the narrator, the same condition
    // show_cast applies. The two can therefore be called in either order.
    btn_design->setEnabled(!busy && has_cast_ && table->rowCount() > 1);
}

// Makes the table exactly as tall as its header, frame and first rows. Four rows are all shown;
// with nine, only the first six count and the rest are reached by scrolling.
void CastPanel::_fit_table_height() {
    // Must run before the heights are read, as it sets them from the cells' contents.
    table->resizeRowsToContents();
    int height = table->horizontalHeader()->height() + 2 * table->frameWidth();
    for (int row = 0; row < std::min(table->rowCount(), kShownRows); ++row) {
        height += table->rowHeight(row);
    }
    table->setFixedHeight(height);
}

}  // namespace quillsong::desktop
