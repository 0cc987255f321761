#include "quillsong/interfaces/desktop/studio_settings.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"
#include "quillsong/user_data/data_dirs.h"

#include <exception>
#include <system_error>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop");

// The file's object; nothing when it is missing, unreadable or not a JSON object.
std::optional<Json> read_settings(const std::filesystem::path& file) {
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
    if (it == doc->end() || !it->is_string()) {
        return std::nullopt;
    }
    std::string model = utf8::trim(it->get<std::string>());
    if (model.empty()) {
        return std::nullopt;
    }
    return model;
}

void save_speech_model(const std::string& model, const std::filesystem::path& file) {
    Json doc = read_settings(file).value_or(Json::object());
    doc[kSpeechModelKey] = utf8::trim(model);
    // A data folder whose sub-folders were never made still gets the file; a folder that cannot
    // be made shows up as the write's error below.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    write_file_atomic(file, dump_json(doc) + "\n");
}

}  // namespace quillsong::desktop
