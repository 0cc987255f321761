/*
 * Builds the label that tells how an import got its text, from the file's suffix and an optional
 * target language, and registers with Qt the result types that worker signals carry between
 * threads.
 */
#include "quillsong/interfaces/desktop/workers/worker_params.h"

#include "quillsong/interfaces/desktop/workers/worker_support.h"

namespace quillsong::desktop {

using namespace worker_support;

namespace {

// A code missing from kLangNames comes back unchanged, so the label still names something.
std::string language_name(const std::string& code) {
    for (const auto& [key, name] : kLangNames) {
        if (key == code) {
            return name;
        }
    }
    return code;
}

}  // namespace

std::string import_method_label(const std::filesystem::path& path,
                                const std::optional<std::string>& target_language) {
    // Lower-casing lets "Talk.MP3" match ".mp3"; with target "km" the label becomes "transcription
    // + adapted to Khmer".
    const std::string suffix = to_lower_ascii(path.extension().string());
    if (contains(kImportAudioVideo, suffix)) {
        return target_language ? "transcription + adapted to " + language_name(*target_language)
                               : "transcription (original language)";
    }
    if (contains(kImportImages, suffix)) {
        return target_language ? "OCR + adapted to " + language_name(*target_language) : "OCR";
    }
    return "file";
}

void register_worker_types() {
    // The strings spell the types exactly as the signals declare them, namespaces included.
    qRegisterMetaType<RunOutcome>("quillsong::desktop::RunOutcome");
    qRegisterMetaType<TTSResult>("quillsong::TTSResult");
}

}  // namespace quillsong::desktop
