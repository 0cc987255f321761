// The main window's memory between sessions: the editor's text is kept as a draft in the data
// folder ("draft.txt", written atomically at most every few seconds while typing, and when the
// window closes) and put back at the next start; the panel's choices (workflow, voice category,
// voice, pacing, profile, language, pronunciation, delivery, prompt targets, the URL options)
// are kept in "settings.json" under "panel_choices" and chosen again at start. The first start,
// without either file, keeps the built-in defaults.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/common/files.h"
#include "quillsong/common/logging.h"
#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"
#include "quillsong/user_data/data_dirs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTextEdit>
#include <QTimer>

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.drafts");

// The boxes whose choice is kept, by key, in the order they are chosen again (the voice category
// first: choosing it sets the voice, profile and pacing it suggests, which the kept ones replace).
std::vector<std::pair<const char*, QComboBox*>> kept_boxes(const Quillsong& w) {
    return {{"workflow", w.workflow_combo},     {"voice_category", w.category_combo},
            {"voice", w.voice_combo},           {"pacing", w.pacing_combo},
            {"profile", w.profile_combo},       {"language", w.lang_combo},
            {"pronunciation", w.pron_combo},    {"delivery", w.delivery_choice},
            {"url_language", w.url_lang_combo}, {"url_insert_mode", w.url_insert_mode_combo}};
}

std::vector<std::pair<const char*, QCheckBox*>> kept_checks(const Quillsong& w) {
    return {{"prompt_google_flow", w.check_google},
            {"prompt_comfy_ui", w.check_comfyui},
            {"url_allow_fallback", w.chk_allow_fallback}};
}

// A box's choice as kept: its item's data when it has one (a preset key), else its text.
QString choice_of(const QComboBox* box) {
    const QVariant data = box->currentData();
    return data.isValid() && !data.toString().isEmpty() ? data.toString() : box->currentText();
}

void choose(QComboBox* box, const QString& kept) {
    int index = box->findData(kept);
    if (index < 0) {
        index = box->findText(kept);
    }
    if (index >= 0) {
        box->setCurrentIndex(index);
    }
}

}  // namespace

std::filesystem::path draft_path() {
    return user_data::data_root() / kDraftFileName;
}

void Quillsong::_restore_draft_and_choices() {
    restoring_choices = true;
    if (const std::optional<Json> kept = load_studio_choice(kPanelChoicesKey);
        kept && kept->is_object()) {
        for (const auto& [key, box] : kept_boxes(*this)) {
            if (box != nullptr && kept->contains(key) && (*kept)[key].is_string()) {
                choose(box, QString::fromStdString((*kept)[key].get<std::string>()));
            }
        }
        for (const auto& [key, check] : kept_checks(*this)) {
            if (check != nullptr && kept->contains(key) && (*kept)[key].is_boolean()) {
                check->setChecked((*kept)[key].get<bool>());
            }
        }
    }
    std::error_code missing;
    if (std::filesystem::is_regular_file(draft_path(), missing)) {
        try {
            const QString text = QString::fromStdString(read_file(draft_path()));
            if (!text.isEmpty()) {
                text_area->setPlainText(text);
                draft_timer->stop();  // what was just read needs no writing
            }
        } catch (const std::exception& error) {
            kLog.warning("the draft was not read: %s", error.what());
        }
    }
    restoring_choices = false;

    // From now on every change is kept.
    for (const auto& [key, box] : kept_boxes(*this)) {
        if (box != nullptr) {
            connect(box, &QComboBox::currentIndexChanged, this, &Quillsong::_keep_panel_choices);
        }
    }
    for (const auto& [key, check] : kept_checks(*this)) {
        if (check != nullptr) {
            connect(check, &QCheckBox::toggled, this, &Quillsong::_keep_panel_choices);
        }
    }
}

void Quillsong::_schedule_draft_save() {
    // At most one write per interval while typing: a pending write is not pushed back.
    if (!restoring_choices && !draft_timer->isActive()) {
        draft_timer->start();
    }
}

void Quillsong::_save_draft() {
    draft_timer->stop();
    try {
        std::error_code ignored;
        std::filesystem::create_directories(draft_path().parent_path(), ignored);
        write_file_atomic(draft_path(), text_area->toPlainText().toStdString());
    } catch (const std::exception& error) {
        kLog.warning("the draft was not kept: %s", error.what());
    }
}

void Quillsong::_keep_panel_choices() {
    if (restoring_choices) {
        return;
    }
    Json kept = Json::object();
    for (const auto& [key, box] : kept_boxes(*this)) {
        if (box != nullptr) {
            kept[key] = choice_of(box).toStdString();
        }
    }
    for (const auto& [key, check] : kept_checks(*this)) {
        if (check != nullptr) {
            kept[key] = check->isChecked();
        }
    }
    try {
        save_studio_choice(kPanelChoicesKey, std::move(kept));
    } catch (const std::exception& error) {
        kLog.warning("the panel's choices were not kept: %s", error.what());
    }
}

}  // namespace quillsong::desktop
