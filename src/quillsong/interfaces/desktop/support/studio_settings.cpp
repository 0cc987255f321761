/*
 * Loads and saves single keys of one JSON object on disk. Nothing is held in memory: each load
 * parses the file again, and each save goes through save_key, which reads the whole object,
 * changes one key and writes it all back. Two overlapping saves could therefore lose one change,
 * which is why a single writer is assumed. Loads report trouble as an absent value, while an error
 * from the final write reaches the caller.
 */
#include "quillsong/interfaces/desktop/support/studio_settings.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"
#include "quillsong/user_data/data_dirs.h"

#include <exception>
#include <utility>
#include <system_error>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop");

// The file's object; nothing when it is missing, unreadable or not a JSON object.
std::optional<Json> read_settings(const std::filesystem::path& file) {
    // The error_code overload does not throw; a check that fails counts as a missing file and logs
    // nothing.
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return std::nullopt;
    }
    try {
        Json doc = Json::parse(read_file(file));
        if (doc.is_object()) {
            return doc;
        }
        kLog.warning("%s is not a JSON object; its choices are ignored", file.string().c_str());
    } catch (const std::exception& failure) {
        // A damaged file must not keep the studio from starting: the defaults apply instead.
        kLog.warning("cannot read %s: %s", file.string().c_str(), failure.what());
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path studio_settings_path() {
    return user_data::data_root() / kStudioSettingsFileName;
}

std::optional<std::string> load_speech_model(const std::filesystem::path& file) {
    const std::optional<Json> doc = read_settings(file);
    if (!doc) {
        return std::nullopt;
    }
    const auto it = doc->find(kSpeechModelKey);
    // The type is checked before the value is taken, so a number or null under the key reads as no
    // choice.
    if (it == doc->end() || !it->is_string()) {
        return std::nullopt;
    }
    std::string model = utf8::trim(it->get<std::string>());
    if (model.empty()) {
        return std::nullopt;
    }
    return model;
}

namespace {

// Writes one key, keeping the file's others.
void save_key(const char* key, Json value, const std::filesystem::path& file) {
    // A missing or damaged file starts as an empty object, so after this save it holds only the
    // new key.
    Json doc = read_settings(file).value_or(Json::object());
    doc[key] = std::move(value);
    // A data folder whose sub-folders were never made still gets the file; a folder that cannot
    // be made shows up as the write's error below.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    write_file_atomic(file, dump_json(doc) + "\n");
}

}  // namespace

std::optional<Json> load_studio_choice(const std::string& key, const std::filesystem::path& file) {
    const std::optional<Json> doc = read_settings(file);
    if (!doc) {
        return std::nullopt;
    }
    const auto it = doc->find(key);
    if (it == doc->end()) {
        return std::nullopt;
    }
    // The value is handed back as stored, whatever its JSON type, null included; the caller checks
    // the type.
    return *it;
}

void save_studio_choice(const std::string& key, Json value, const std::filesystem::path& file) {
    save_key(key.c_str(), std::move(value), file);
}

void save_speech_model(const std::string& model, const std::filesystem::path& file) {
    // A blank model is written as an empty string, which load_speech_model reads as absent, so
    // saving a blank one clears the choice.
    save_key(kSpeechModelKey, utf8::trim(model), file);
}

std::optional<PronunciationList> load_pronunciation_list(const std::filesystem::path& file) {
    const std::optional<Json> doc = read_settings(file);
    if (!doc) {
        return std::nullopt;
    }
    const auto it = doc->find(kPronunciationListKey);
    if (it == doc->end() || !it->is_array()) {
        return std::nullopt;
    }
    // An empty array gives an empty list, which differs from the absent result for a missing key.
    PronunciationList list;
    for (const Json& entry : *it) {
        // The order matters: contains is asked before the [] lookups because `entry` is const, and
        // a const lookup needs the key to exist.
        if (!entry.is_object() || !entry.contains("term") || !entry.contains("spoken") ||
            !entry["term"].is_string() || !entry["spoken"].is_string()) {
            kLog.warning("%s: a pronunciation entry that is not {term, spoken} is skipped",
                         file.string().c_str());
            continue;
        }
        const std::string term = utf8::trim(entry["term"].get<std::string>());
        // A blank term is dropped without a warning, while a blank spoken form is kept.
        if (!term.empty()) {
            list.emplace_back(term, utf8::trim(entry["spoken"].get<std::string>()));
        }
    }
    return list;
}

// Writes the list exactly as given, duplicates and surrounding spaces included;
// clean_pronunciation_list is a separate step.
void save_pronunciation_list(const PronunciationList& list, const std::filesystem::path& file) {
    Json entries = Json::array();
    for (const auto& [term, spoken] : list) {
        entries.push_back(Json{{"term", term}, {"spoken", spoken}});
    }
    save_key(kPronunciationListKey, std::move(entries), file);
}

PronunciationList clean_pronunciation_list(const PronunciationList& list) {
    PronunciationList out;
    for (const auto& [term, spoken] : list) {
        // Trimming comes before the comparison, so " GPU " and "GPU" count as the same term. Case
        // still matters: "gpu" is another term.
        std::string clean_term = utf8::trim(term);
        if (clean_term.empty()) {
            continue;
        }
        bool replaced = false;
        // A repeated term keeps its first position but takes the last spoken form: GPU→"G-P-U",
        // API→"A P I", GPU→"graphics card" becomes GPU→"graphics card", API→"A P I".
        for (auto& [kept_term, kept_spoken] : out) {
            if (kept_term == clean_term) {
                kept_spoken = utf8::trim(spoken);  // the later entry wins
                replaced = true;
            }
        }
        if (!replaced) {
            out.emplace_back(std::move(clean_term), utf8::trim(spoken));
        }
    }
    return out;
}

}  // namespace quillsong::desktop
