/*
 * Turns presets into key, label and description triples and moves them in and out of combo boxes.
 * The fixed lists pair keys and labels written here with descriptions, most of them taken from the
 * preset catalogues; voice_choice builds its triple from a voice preset alone. In a box the label
 * is the item's text, the key its data and the description its tooltip role. Reading and selecting
 * go by the key alone, so a label can be reworded without affecting keys already stored.
 */
#include "quillsong/interfaces/desktop/support/preset_choices.h"

#include "quillsong/presets/languages.h"
#include "quillsong/presets/pacing.h"
#include "quillsong/presets/profiles/profiles.h"
#include "quillsong/presets/voices.h"

#include <QComboBox>
#include <QFont>
#include <QStandardItemModel>

namespace quillsong::desktop {

namespace {

// The length is passed explicitly because a string_view need not end in a null byte.
QString qview(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The pacing catalogue's description, or `fallback` for a key it does not hold.
QString pacing_description(std::string_view key, const char* fallback) {
    for (const auto& preset : presets::pacing::PRESETS) {
        if (preset.name == key) {
            return qview(preset.description);
        }
    }
    return QString::fromUtf8(fallback);
}

// The same lookup in the language catalogue. An entry that is found wins over `fallback`, even
// when its description is empty.
QString language_description(std::string_view key, const char* fallback) {
    for (const auto& preset : presets::languages::PRESETS) {
        if (preset.name == key) {
            return qview(preset.description);
        }
    }
    return QString::fromUtf8(fallback);
}

QString profile_description(const presets::profiles::VoiceProfile& profile) {
    return qview(profile.description);
}

}  // namespace

std::vector<PresetChoice> pacing_choices() {
    // The one key serves both as item data and as catalogue lookup, so a key that no longer
    // matches the catalogue still gives a usable item, with the fallback sentence as its tooltip.
    const auto entry = [](const char* key, const char* label) {
        return PresetChoice{QString::fromUtf8(key), QString::fromUtf8(label),
                            pacing_description(key, "No pacing preset of the catalogue.")};
    };
    return {
        entry("teacher_medium", "Teacher, medium pace"),
        entry("narration_medium", "Narration, medium pace"),
        entry("teacher_slow", "Teacher, slow pace"),
        entry("documentary_slow", "Documentary, slow pace"),
        entry("news_medium", "News, medium pace"),
        entry("storytelling_medium", "Storytelling, medium pace"),
        entry("social_fast", "Social, fast pace"),
    };
}

std::vector<PresetChoice> profile_choices() {
    namespace p = presets::profiles;
    // Profiles are named as objects, not looked up by key, so removing one from the catalogue
    // breaks the build here. The key and the object name need not match: "teacher_strict" takes
    // its description from teacher_strict_v2.
    return {
        {QStringLiteral("teacher_strict"), QStringLiteral("Strict teacher"),
         profile_description(p::teacher_strict_v2)},
        {QStringLiteral("teacher_v1"), QStringLiteral("Teacher"),
         profile_description(p::teacher_v1)},
        {QStringLiteral("general_narration"), QStringLiteral("General narration"),
         profile_description(p::general_narration_v1)},
        {QStringLiteral("documentary"), QStringLiteral("Documentary"),
         profile_description(p::documentary_v1)},
        {QStringLiteral("news"), QStringLiteral("News"), profile_description(p::news_v1)},
        {QStringLiteral("storytelling"), QStringLiteral("Storytelling"),
         profile_description(p::storytelling_v1)},
        {QStringLiteral("social"), QStringLiteral("Social"), profile_description(p::social_v1)},
    };
}

std::vector<PresetChoice> language_choices() {
    // Each entry brings its own fallback, since "auto" needs a full sentence when the catalogue
    // has no entry for it.
    const auto entry = [](const char* key, const char* label, const char* fallback) {
        return PresetChoice{QString::fromUtf8(key), QString::fromUtf8(label),
                            language_description(key, fallback)};
    };
    return {
        entry("km_teaching", "Khmer teaching", ""),
        entry("auto", "Automatic (from the text)",
              "Chosen from the text: mostly Khmer, mostly English, or mixed Khmer and English "
              "(stricter with many digits)."),
        entry("en_neutral", "English, neutral", ""),
    };
}

std::vector<PresetChoice> pronunciation_choices() {
    // No catalogue is consulted here: keys, names and descriptions are all literals, so a change
    // to a policy's behaviour has to be repeated in its text.
    return {
        {QStringLiteral("km_translit"), QStringLiteral("Khmer transliteration"),
         QStringLiteral("English technical terms are written in Khmer script as a Khmer reader "
                        "says them.")},
        {QStringLiteral("(default)"), QStringLiteral("None (the run decides)"),
         QStringLiteral("No policy is passed: English terms are left as written.")},
        {QStringLiteral("tech_spellout"), QStringLiteral("Spell technical terms"),
         QStringLiteral("Abbreviations and technical terms are spelled letter by letter "
                        "(API becomes A P I).")},
    };
}

PresetChoice voice_choice(const presets::voices::VoicePreset& voice) {
    QString label = qview(voice.voice_name);
    // Collecting the traits first keeps the separators right when one is missing: "Charon" with
    // "male" and "calm, informative" gives "Charon – male, calm, informative", with the tone alone
    // "Charon – calm, informative", and with neither just "Charon".
    QStringList traits;
    if (!voice.gender.empty()) {
        traits << qview(voice.gender);
    }
    if (!voice.tone.empty()) {
        traits << qview(voice.tone);
    }
    if (!traits.isEmpty()) {
        label += QStringLiteral(" \u2013 ") + traits.join(QStringLiteral(", "));
    }
    return {qview(voice.name), label, qview(voice.description)};
}

void add_choice(QComboBox* box, const PresetChoice& choice) {
    // The key goes into Qt::UserRole, the default role of currentData and findData, which
    // choice_key and select_choice rely on.
    box->addItem(choice.label, choice.key);
    // addItem appends, so the new item is the last row.
    box->setItemData(box->count() - 1, choice.description, Qt::ToolTipRole);
}

void fill_choices(QComboBox* box, const std::vector<PresetChoice>& choices) {
    // Clearing drops the selection, and Qt then makes the first item added to the empty box
    // current unless the box has placeholder text. A caller that wants to keep the selection reads
    // choice_key before this call and passes it to select_choice afterwards.
    box->clear();
    for (const PresetChoice& choice : choices) {
        add_choice(box, choice);
    }
}

std::string choice_key(const QComboBox* box) {
    // With nothing selected, or on a heading, currentData is an invalid variant, which converts to
    // an empty string.
    return box->currentData().toString().toStdString();
}

bool select_choice(QComboBox* box, std::string_view key) {
    // findData matches the whole key, case-sensitively, and returns the first hit or -1.
    const int index = box->findData(qview(key));
    if (index < 0) {
        return false;
    }
    box->setCurrentIndex(index);
    return true;
}

// Copies the description once. It does not follow the selection, so it has to be called again
// after each change.
void show_choice_tooltip(QComboBox* box) {
    box->setToolTip(box->currentData(Qt::ToolTipRole).toString());
}

void add_group_heading(QComboBox* box, const QString& text) {
    box->addItem(text);
    // Flags and font are set through the standard item model, which is what a QComboBox has by
    // default. With another kind of model the heading stays an ordinary item.
    if (auto* model = qobject_cast<QStandardItemModel*>(box->model())) {
        QStandardItem* item = model->item(box->count() - 1);
        // Without the enabled and selectable flags the user cannot pick the row. Code can still
        // make it current, and choice_key then returns an empty key.
        item->setFlags(Qt::NoItemFlags);
        QFont font = item->font();
        font.setBold(true);
        item->setFont(font);
    }
}

}  // namespace quillsong::desktop
