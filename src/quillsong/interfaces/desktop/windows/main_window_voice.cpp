// The right panel: workflow, the speech model picker (its choice kept in settings.json), voice
// category and voice, pacing, profile, language, pronunciation, video-prompt targets, the buttons
// that open the last run's files, and the voice preview.
#include "quillsong/infrastructure/providers/gemini_models_client.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/dialogs/voice_design_dialog.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/voices.h"

#include <QAudioOutput>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QAbstractItemView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>
#include <string>

namespace quillsong::desktop {

namespace {

using presets::voices::VoiceCategory;
namespace models = presets::models;

// A string_view need not end in a null character, so the length is passed along; a conversion from
// the pointer alone could read past the text.
QString qview(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The switch names each status and has no default, which lets a compiler warn when a new one is
// added. UNKNOWN, and a value outside the list, end at the last line.
QString model_status_text(models::ModelStatus status) {
    switch (status) {
        case models::ModelStatus::GA:
            return QStringLiteral("GA");
        case models::ModelStatus::PREVIEW:
            return QStringLiteral("preview");
        case models::ModelStatus::LEGACY:
            return QStringLiteral("legacy");
        case models::ModelStatus::RESTRICTED:
            return QStringLiteral("older projects only");
        case models::ModelStatus::ROUTED:
            return QStringLiteral("routed to a newer model");
        case models::ModelStatus::SHUT_DOWN:
            return QStringLiteral("shut down");
        case models::ModelStatus::UNKNOWN:
            break;
    }
    return QStringLiteral("status unknown");
}

QString generation_label(models::SpeechGeneration generation) {
    return generation == models::SpeechGeneration::VERBATIM
               ? QStringLiteral("reads text verbatim")
               : QStringLiteral("follows instructions");
}

// What a category selects in the other boxes when the user picks it.
struct CategoryDefaults {
    VoiceCategory category;
    // The five strings are the keys stored with the boxes' items, not the labels shown, and must
    // match the preset catalogue for select_choice to find them.
    const char* voice;
    const char* profile;
    const char* pacing;
    const char* language;
    const char* pronunciation;
};

// Rows are found by their category, so their order need not follow CATEGORIES. Choosing NEWS, for
// example, selects zephyr, news, news_medium, auto and (default). A category without a row would
// leave the other boxes alone.
constexpr std::array<CategoryDefaults, 6> kCategoryDefaults{{
    {VoiceCategory::EDUCATION, "charon", "teacher_strict", "teacher_medium", "km_teaching",
     "km_translit"},
    {VoiceCategory::NARRATION, "puck", "general_narration", "narration_medium", "auto",
     "(default)"},
    {VoiceCategory::DOCUMENTARY, "algenib", "documentary", "documentary_slow", "auto", "(default)"},
    {VoiceCategory::NEWS, "zephyr", "news", "news_medium", "auto", "(default)"},
    {VoiceCategory::STORYTELLING, "aoede_story", "storytelling", "storytelling_medium", "auto",
     "(default)"},
    {VoiceCategory::SOCIAL, "leda", "social", "social_fast", "auto", "(default)"},
}};

QString category_label(VoiceCategory category) {
    QString text = QString::fromStdString(to_text(category));
    // Indexing the first character of an empty string is not allowed, hence the test. Only that
    // character changes: "news" would become "News".
    if (!text.isEmpty()) {
        text[0] = text[0].toUpper();
    }
    return text;
}

QLabel* panel_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(QFont(QStringLiteral("Arial"), 12, QFont::Bold));
    return label;
}

// "Name – gender, description" (cut to fit), the whole description as its tooltip.
PresetChoice designed_voice_choice(const ListedDesignedVoice& voice) {
    // A voice named "Storm" with gender "Female" and description "Warm" gets the label "Storm –
    // female, Warm". Without gender and description the label is the bare name, with no trailing
    // dash.
    QString label = voice.name;
    QStringList facts;
    if (!voice.gender.isEmpty()) {
        facts << voice.gender.toLower();
    }
    QString summary = voice.description.simplified();
    // simplified() has already folded line breaks and runs of spaces, so the label stays on one
    // line. A summary of 40 characters is kept whole; one of 41 is cut to 39 plus the ellipsis,
    // again 40 in all.
    if (summary.size() > 40) {
        summary = summary.left(39) + QChar(0x2026);
    }
    if (!summary.isEmpty()) {
        facts << summary;
    }
    if (!facts.isEmpty()) {
        label += QStringLiteral(" \u2013 ") + facts.join(QStringLiteral(", "));
    }
    // The tooltip starts from the uncut description, or from the name when there is none, so it is
    // not empty for a named voice. The id is added because that is what runs speak with.
    QString tooltip = voice.description.isEmpty() ? voice.name : voice.description;
    tooltip += QStringLiteral("\nDesigned voice ") + voice.id;
    if (!voice.gender.isEmpty()) {
        tooltip += QStringLiteral(", ") + voice.gender.toLower();
    }
    return PresetChoice{voice.id, label, tooltip};
}

QComboBox* combo(QWidget* parent, const QStringList& items) {
    auto* box = new QComboBox(parent);
    box->addItems(items);
    return box;
}

// A box of preset choices whose tooltip follows the selected item's description.
QComboBox* choice_combo(QWidget* parent, const std::vector<PresetChoice>& choices) {
    auto* box = new QComboBox(parent);
    fill_choices(box, choices);
    // Called by hand once, because filling happened before the signal was connected. Later changes
    // go through the connection, which ends together with the box.
    show_choice_tooltip(box);
    QObject::connect(box, &QComboBox::currentIndexChanged, box,
                     [box](int) { show_choice_tooltip(box); });
    return box;
}

}  // namespace

// Builds the panel from top to bottom and gives every widget a parent, so Qt deletes them with the
// panel. Filling and connecting are ordered on purpose: handlers that store a choice or apply
// defaults must not run while the boxes get their first items.
QFrame* Quillsong::_build_right() {
    auto* panel = new QFrame(this);
    auto* layout = new QVBoxLayout(panel);

    layout->addWidget(new QLabel(QStringLiteral("Workflow"), panel));
    workflow_combo =
        combo(panel, {QStringLiteral("rewrite_then_tts"), QStringLiteral("direct_tts")});
    layout->addWidget(workflow_combo);

    layout->addWidget(panel_title(QStringLiteral("Studio"), panel));
    layout->addWidget(new QLabel(QStringLiteral("Model"), panel));
    tts_model_combo = new QComboBox(panel);
    // The item texts are longer than the panel is wide: the box shows what fits, its list opens
    // wide enough for whole texts.
    tts_model_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    tts_model_combo->setMinimumContentsLength(20);
    _populate_speech_model_combo();
    // Connected after the first selection, so only the user's pick counts as a choice.
    connect(tts_model_combo, &QComboBox::currentIndexChanged, this,
            &Quillsong::_on_speech_model_changed);
    layout->addWidget(tts_model_combo);

    layout->addWidget(new QLabel(QStringLiteral("Voice Category"), panel));
    category_combo = new QComboBox(panel);
    for (const VoiceCategory category : presets::voices::CATEGORIES) {
        category_combo->addItem(category_label(category));
    }
    // Connected after filling, so the initial selection does not apply the category defaults.
    connect(category_combo, &QComboBox::currentIndexChanged, this,
            &Quillsong::_on_category_changed);
    layout->addWidget(category_combo);

    layout->addWidget(new QLabel(QStringLiteral("Voice"), panel));
    // Starts empty, because its contents depend on the category and on the designed voices.
    // _populate_voice_combo fills it at the end of this method.
    voice_combo = choice_combo(panel, {});
    btn_design_voice = new QPushButton(QStringLiteral("Design a voice\u2026"), panel);
    btn_design_voice->setToolTip(
        QStringLiteral("Make a stored voice of your own from a description (Voices API)"));
    connect(btn_design_voice, &QPushButton::clicked, this, &Quillsong::on_design_voice);
    // The panel is narrow: the picker keeps its whole width, the button goes right under it.
    layout->addWidget(voice_combo);
    layout->addWidget(btn_design_voice);
    btn_preview_voice = new QPushButton(QStringLiteral("\u25B6  Preview Voice"), panel);
    btn_preview_voice->setToolTip(
        QStringLiteral("Synthesize a short sample with the selected voice"));
    connect(btn_preview_voice, &QPushButton::clicked, this, &Quillsong::on_preview_voice);
    layout->addWidget(btn_preview_voice);

    layout->addWidget(new QLabel(QStringLiteral("Pacing"), panel));
    pacing_combo = choice_combo(panel, pacing_choices());
    layout->addWidget(pacing_combo);

    layout->addWidget(new QLabel(QStringLiteral("Profile"), panel));
    profile_combo = choice_combo(panel, profile_choices());
    layout->addWidget(profile_combo);

    layout->addWidget(new QLabel(QStringLiteral("Language"), panel));
    lang_combo = choice_combo(panel, language_choices());
    layout->addWidget(lang_combo);
    // Connected once the box is filled, so building the panel does not trigger the hint.
    connect(lang_combo, &QComboBox::currentIndexChanged, this, &Quillsong::_update_language_hint);

    layout->addWidget(new QLabel(QStringLiteral("Pronunciation policy"), panel));
    pron_combo = choice_combo(panel, pronunciation_choices());
    layout->addWidget(pron_combo);

    btn_open_trace = new QPushButton(QStringLiteral("Open Trace"), panel);
    btn_open_folder = new QPushButton(QStringLiteral("Open Output Folder"), panel);
    connect(btn_open_trace, &QPushButton::clicked, this, &Quillsong::on_open_trace);
    connect(btn_open_folder, &QPushButton::clicked, this, &Quillsong::on_open_folder);
    layout->addWidget(btn_open_trace);
    layout->addWidget(btn_open_folder);

    layout->addWidget(panel_title(QStringLiteral("Prompt"), panel));
    check_google = new QCheckBox(QStringLiteral("Google Flow"), panel);
    check_comfyui = new QCheckBox(QStringLiteral("Comfy UI"), panel);
    layout->addWidget(check_google);
    layout->addWidget(check_comfyui);
    layout->addWidget(new QLabel(QStringLiteral("Model"), panel));
    prompt_model_combo = combo(panel, {QStringLiteral("Gemini"), QStringLiteral("chatGPT")});
    prompt_model_combo->setEnabled(false);
    layout->addWidget(prompt_model_combo);
    btn_open_prompt = new QPushButton(QStringLiteral("Open Prompt"), panel);
    btn_open_prompt->setEnabled(false);
    connect(btn_open_prompt, &QPushButton::clicked, this, &Quillsong::on_open_prompt);
    layout->addWidget(btn_open_prompt);

    layout->addStretch();

    // Needs category_combo filled, since it reads the current index. The starting voice can be
    // selected only after this, when the box has items.
    _populate_voice_combo();
    select_choice(voice_combo, "charon");
    show_choice_tooltip(voice_combo);
    // The listing runs on a worker thread, so the panel is returned with the prebuilt voices
    // alone. _on_voices_listed fills the box again when the answer arrives.
    refresh_voice_list();
    return panel;
}

// Rebuilds the voice box from the current category and designed_voices, keeping the selected voice
// if it is still in the list. It serves a category change, a finished listing and a newly saved
// voice alike.
void Quillsong::_populate_voice_combo() {
    const int index = category_combo->currentIndex();
    if (index < 0 || index >= static_cast<int>(presets::voices::CATEGORIES.size())) {
        return;
    }
    const auto voices = presets::voices::voices_by_category(
        presets::voices::CATEGORIES[static_cast<std::size_t>(index)]);
    // Must be read before clear(), which drops the selection along with the items.
    const std::string remembered = choice_key(voice_combo);
    {
        // Without the blocker, clearing and refilling would announce a string of passing
        // selections. The connected tooltip update is silenced as well, so it is called by hand
        // after this block.
        const QSignalBlocker blocker(voice_combo);
        voice_combo->clear();
        // With designed voices the list comes in two groups, each under a heading that cannot be
        // picked: the user's own voices, then the prebuilt ones of the category.
        const bool grouped = !designed_voices.empty();
        if (grouped) {
            add_group_heading(voice_combo, QStringLiteral("Your voices"));
            for (const ListedDesignedVoice& voice : designed_voices) {
                add_choice(voice_combo, designed_voice_choice(voice));
            }
            add_group_heading(voice_combo, QStringLiteral("Prebuilt voices"));
        }
        for (const auto& voice : voices) {
            add_choice(voice_combo, voice_choice(voice));
        }
        // The second test catches a heading: it carries an empty key, which an empty remembered
        // key could match. If "charon" was selected and the new category lacks it, the loop runs
        // instead. With designed voices present, index 0 is the heading and index 1, the first of
        // the user's voices, is taken; without them it is the first prebuilt voice.
        if (!select_choice(voice_combo, remembered) || choice_key(voice_combo).empty()) {
            // Never a heading: the first voice of the list.
            for (int i = 0; i < voice_combo->count(); ++i) {
                if (!voice_combo->itemData(i).toString().isEmpty()) {
                    voice_combo->setCurrentIndex(i);
                    break;
                }
            }
        }
    }
    show_choice_tooltip(voice_combo);
}

// One listing at a time: a call made while voices_pair is set is dropped, not queued. The pair is
// released in _on_voices_listed, after which a new listing can start.
void Quillsong::refresh_voice_list() {
    if (voices_pair) {
        return;
    }
    voices_pair = start_voices_worker({});
    // Connected before the thread starts, so that even a very quick result reaches the window.
    connect(voices_pair.worker, &VoicesWorker::finished, this, &Quillsong::_on_voices_listed);
    voices_pair.thread->start();
}

void Quillsong::on_design_voice() {
    if (voice_design_dialog) {
        voice_design_dialog->raise();
        voice_design_dialog->activateWindow();
        return;
    }
    // The picked speech model when it takes designed voices, else the catalogue's default.
    std::string model = _selected_speech_model().value_or(std::string(models::kDefaultSpeechModel));
    // The fallback is not tested in turn: the catalogue's default speech model has to support
    // designed voices, and whoever changes that default must keep this true.
    if (!models::speech_model(model).designed_voices) {
        model = std::string(models::kDefaultSpeechModel);
    }
    voice_design_dialog = new VoiceDesignDialog(model, this);
    // The dialog deletes itself when it closes, so no other code may delete it.
    voice_design_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(voice_design_dialog, &VoiceDesignDialog::sample_ready, this,
            [this](const QString& wav_path) {
                // The status line claims playback only when _play_file reports success.
                if (_play_file(wav_path.toStdString(), QStringLiteral("Designed voice sample"))) {
                    status_label->setText(QStringLiteral("Playing the designed voice's sample..."));
                }
            });
    connect(voice_design_dialog, &VoiceDesignDialog::saved, this,
            &Quillsong::_on_designed_voice_saved);
    // open() returns immediately, so samples and the saved voice arrive later through the two
    // connections above.
    voice_design_dialog->open();
}

void Quillsong::_on_designed_voice_saved(const DesignedVoice& voice) {
    const ListedDesignedVoice listed{
        QString::fromStdString(voice.id), QString::fromStdString(voice.name),
        QString::fromStdString(voice.gender), QString::fromStdString(voice.description)};
    // Any entry with the same id is removed before the voice goes to the front, so saving again
    // updates it instead of listing it twice. With A and B listed, saving B gives B, A.
    designed_voices.erase(
        std::remove_if(designed_voices.begin(), designed_voices.end(),
                       [&listed](const auto& seen) { return seen.id == listed.id; }),
        designed_voices.end());
    designed_voices.insert(designed_voices.begin(), listed);
    // The box has to contain the new voice before it can be selected, so the rebuild comes first.
    // The cast's voice boxes are then refreshed from the same list.
    _populate_voice_combo();
    select_choice(voice_combo, voice.id);
    show_choice_tooltip(voice_combo);
    _show_cast();
    status_label->setText(
        QStringLiteral("Voice %1 kept; runs speak with %2.").arg(listed.name, listed.id));
}

void Quillsong::_on_voices_listed(const QList<ListedDesignedVoice>& voices,
                                  const QString& offline_reason) {
    // Released first, which frees voices_pair for the next refresh_voice_list call.
    release_pair(voices_pair, kReleaseWaitMs);
    // The result replaces the list as a whole. An empty answer therefore removes the "Your voices"
    // group, and the box goes back to prebuilt voices without headings.
    designed_voices.assign(voices.begin(), voices.end());
    voices_offline_reason = offline_reason;
    _populate_voice_combo();
    _show_cast();  // the cast's voice boxes list them too
}

// The label is for display only; the id itself travels as item data. A typical result has the form
// "some-model (preview, follows instructions)". An id outside the catalogue returns early, as it
// has no status or generation worth showing.
QString Quillsong::_speech_model_label(const std::string& model_id) {
    const models::SpeechModel model = models::speech_model(model_id);
    const QString id = QString::fromStdString(utf8::trim(model_id));
    if (!model.known) {
        return id + QStringLiteral(" (not in catalogue)");
    }
    // The last model refresh (quillsong-cli models --refresh) marks what the key cannot use.
    const std::optional<AvailableModels> available = read_available_models(available_models_path());
    // Without a stored model list nothing is marked, so a missing refresh is not mistaken for a
    // model the key cannot use. _speech_model_tooltip makes the same test, which keeps label and
    // tooltip in agreement.
    if (available && !available->lists(utf8::trim(model_id))) {
        return QStringLiteral("%1 (%2, %3, not available to this key)")
            .arg(id, model_status_text(model.status), generation_label(model.generation));
    }
    return QStringLiteral("%1 (%2, %3)")
        .arg(id, model_status_text(model.status), generation_label(model.generation));
}

QString Quillsong::_speech_model_tooltip(const std::string& model_id) {
    const models::SpeechModel model = models::speech_model(model_id);
    if (!model.known) {
        return QStringLiteral(
            "Not in the studio's model catalogue: it is sent the text alone, with the delivery "
            "direction as style, as verbatim models are.");
    }
    QString text = model.generation == models::SpeechGeneration::VERBATIM
                       ? QStringLiteral(
                             "Speaks the text exactly as written; the delivery "
                             "direction goes along as style.")
                       : QStringLiteral(
                             "Reads the delivery direction in the prompt, then speaks "
                             "the transcript.");
    // Both additions are independent: a model can be on its way out and also be absent from the
    // key's list, and then the tooltip carries both sentences.
    if (!model.replacement.empty()) {
        text += QStringLiteral(" Being replaced by %1.").arg(qview(model.replacement));
    }
    const std::optional<AvailableModels> available = read_available_models(available_models_path());
    if (available && !available->lists(utf8::trim(model_id))) {
        text += QStringLiteral(
                    " The model list of %1 did not name it for this API key: a run "
                    "with it stops before any text is sent.")
                    .arg(QString::fromStdString(available->refreshed_at));
    }
    return text;
}

// Reads the item's data, because the visible text also holds status words. No selection gives
// nullopt, and callers must handle that: the preview passes it on, and saving skips it.
std::optional<std::string> Quillsong::_selected_speech_model() const {
    const QString id = tts_model_combo->currentData().toString();
    if (id.isEmpty()) {
        return std::nullopt;
    }
    return id.toStdString();
}

void Quillsong::_populate_speech_model_combo() {
    // DEFAULT_MODEL set blank would name no model at all; the catalogue's default stands in.
    std::string default_model = utf8::trim(config::settings().default_model);
    if (default_model.empty()) {
        default_model = std::string(models::kDefaultSpeechModel);
    }
    // A saved choice wins over the configured default. speech_model_chosen records which of the
    // two it was, so that a default merely shown in the box does not count as the user's pick.
    const std::optional<std::string> saved = load_speech_model();
    speech_model_chosen = saved.has_value();
    const std::string wanted = saved.value_or(default_model);

    // Without the blocker, filling the box would run _on_speech_model_changed, which would save
    // whatever came first as if the user had chosen it.
    const QSignalBlocker blocker(tts_model_combo);
    tts_model_combo->clear();
    const auto add = [this](const std::string& id) {
        // Makes adding repeatable: the default and the wanted model are usually in the catalogue
        // already, and then the two later calls change nothing.
        if (tts_model_combo->findData(QString::fromStdString(id)) >= 0) {
            return;
        }
        tts_model_combo->addItem(_speech_model_label(id), QString::fromStdString(id));
        // addItem appends, so the last index is the item just added.
        tts_model_combo->setItemData(tts_model_combo->count() - 1, _speech_model_tooltip(id),
                                     Qt::ToolTipRole);
    };
    for (const models::SpeechModel& model : models::speech_models()) {
        add(std::string(model.id));
    }
    // Models outside the catalogue are offered only when the settings or a kept choice name them.
    add(default_model);
    add(wanted);
    // The lookup cannot fail, because wanted was added just above if it was missing.
    tts_model_combo->setCurrentIndex(tts_model_combo->findData(QString::fromStdString(wanted)));
    // The blocker also silences the handler that normally updates the tooltip, so it is set
    // directly.
    _show_speech_model_tooltip();
    // Uses the width of the widest item, so it has to come after the last item is added.
    tts_model_combo->view()->setMinimumWidth(tts_model_combo->view()->sizeHintForColumn(0) + 24);
}

void Quillsong::_show_speech_model_tooltip() {
    // The closed box is narrower than its text: the tooltip holds the whole of it.
    tts_model_combo->setToolTip(tts_model_combo->currentText() + QLatin1Char('\n') +
                                tts_model_combo->currentData(Qt::ToolTipRole).toString());
}

void Quillsong::_on_speech_model_changed(int /*index*/) {
    // Set before saving, so the pick counts for this session even if it cannot be written to disk.
    speech_model_chosen = true;
    _show_speech_model_tooltip();
    _save_speech_model_choice();
}

void Quillsong::_save_speech_model_choice() {
    const std::optional<std::string> model = _selected_speech_model();
    if (!model) {
        return;
    }
    // A failed save is not worth a dialog: the box keeps the selection, and the status line says
    // that the choice was not stored.
    try {
        save_speech_model(*model);
    } catch (const std::exception& error) {
        status_label->setText(QStringLiteral("Could not keep the model choice: ") +
                              QString::fromStdString(error_text(error)));
    }
}

// The voice box is rebuilt first, since the category's default voice can be selected only once it
// is listed. The defaults then replace what the user had set in voice, profile, pacing, language
// and pronunciation.
void Quillsong::_on_category_changed(int index) {
    _populate_voice_combo();
    // The index is -1 when the box has no selection, and using it unchecked would read outside
    // CATEGORIES.
    if (index < 0 || index >= static_cast<int>(presets::voices::CATEGORIES.size())) {
        return;
    }
    const VoiceCategory category = presets::voices::CATEGORIES[static_cast<std::size_t>(index)];
    for (const auto& defaults : kCategoryDefaults) {
        if (defaults.category != category) {
            continue;
        }
        // Also replaces a designed voice that the rebuild had kept selected. For DOCUMENTARY the
        // five calls select algenib, documentary, documentary_slow, auto and (default).
        select_choice(voice_combo, defaults.voice);
        select_choice(profile_combo, defaults.profile);
        select_choice(pacing_combo, defaults.pacing);
        select_choice(lang_combo, defaults.language);
        select_choice(pron_combo, defaults.pronunciation);
    }
}

void Quillsong::on_preview_voice() {
    const QString voice_name = QString::fromStdString(choice_key(voice_combo));
    // A preview in progress blocks a second one, and an empty key means that there is no voice to
    // speak with.
    if (voice_name.isEmpty() || preview_pair) {
        return;
    }
    // The sample of the voice's own category; a name outside the catalogue counts as narration.
    VoiceCategory category = VoiceCategory::NARRATION;
    // The category comes from the voice, not from category_combo. A designed voice has its own id
    // as key, so it normally matches no preset and keeps the narration sample.
    for (const auto& preset : presets::voices::PRESETS) {
        if (preset.name == voice_name.toStdString()) {
            category = preset.category;
            break;
        }
    }
    // Set in advance, so a category without an entry in PREVIEW_SAMPLES still has something to
    // say.
    std::string_view sample = presets::voices::preview_sample(VoiceCategory::NARRATION);
    for (const auto& [key, text] : presets::voices::PREVIEW_SAMPLES) {
        if (key == category) {
            sample = text;
            break;
        }
    }

    // Stays disabled until _on_preview_finished or _on_preview_failed runs; both must therefore
    // turn it back on.
    btn_preview_voice->setEnabled(false);
    status_label->setText(QStringLiteral("Generating preview for %1...").arg(voice_name));

    // The sample is copied into a string of its own, so the worker thread does not depend on the
    // view.
    preview_pair = start_preview_worker(
        PreviewParams{std::string(sample), voice_name.toStdString(), _selected_speech_model()});
    connect(preview_pair.worker, &PreviewWorker::status, this, &Quillsong::on_status);
    connect(preview_pair.worker, &PreviewWorker::finished, this, &Quillsong::_on_preview_finished);
    connect(preview_pair.worker, &PreviewWorker::failed, this, &Quillsong::_on_preview_failed);
    // Started after the three connections, so neither the result nor an early failure can slip by.
    preview_pair.thread->start();
}

void Quillsong::_on_preview_finished(const QString& wav_path) {
    release_pair(preview_pair, kReleaseWaitMs);
    // A run or an import may have begun while the sample was being made. The button then stays
    // disabled here; only with all three pairs empty is it enabled.
    btn_preview_voice->setEnabled(!tts_pair && !import_pair && !url_pair);
    // If playback does not start, the status text is left as it is, so it does not announce a
    // sound nobody hears.
    if (_play_file(wav_path.toStdString(), QStringLiteral("Voice preview"))) {
        status_label->setText(QStringLiteral("Playing voice preview..."));
    }
}

void Quillsong::_on_preview_failed(const QString& error_msg) {
    // Released before the message box, so the preview state is already settled while the user
    // reads the error.
    release_pair(preview_pair, kReleaseWaitMs);
    btn_preview_voice->setEnabled(!tts_pair && !import_pair && !url_pair);
    status_label->setText(QStringLiteral("Voice preview failed."));
    show_critical(
        this, QStringLiteral("Preview Error"),
        QStringLiteral("Failed to generate preview:\n") + _explain_missing_key(error_msg));
}

}  // namespace quillsong::desktop
