/*
 * Turns a preset name into a path below the root, reads the JSON there and returns the object once
 * its required fields are filled. Loading goes through path_for, so a bad name is refused before
 * the disk is touched. Listing scans the same folder by file name without opening the files, so a
 * listed name can still fail to load.
 */
#include "quillsong/infrastructure/repositories/preset_repository.h"

#include <algorithm>
#include <system_error>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

// Error messages name missing fields in this order. A field added here makes profiles without it
// fail to load.
constexpr const char* kRequiredFields[] = {"id", "name", "voice_name", "pacing", "language"};

// Types are not checked: "pacing": 0 counts as filled, "pacing": "  " does not.
bool is_blank(const Json& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_string()) {
        return utf8::trim(value.get<std::string>()).empty();
    }
    return false;  // numbers, booleans and containers have a non-empty text form
}

}  // namespace

PresetRepository::PresetRepository(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path PresetRepository::path_for(std::string_view preset_name) const {
    const std::string name = utf8::trim(preset_name);
    if (name.empty()) {
        throw InvalidArgumentError("preset_name is required");
    }
    // The name comes from outside; it must not lead out of the presets folder.
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw InvalidArgumentError("preset_name must be a plain file name: " + name);
    }
    return root_ / "presets" / (name + ".json");
}

Json PresetRepository::load_profile(std::string_view preset_name) const {
    const std::filesystem::path path = path_for(preset_name);
    const std::string name = utf8::trim(preset_name);
    std::error_code error;
    // With the error_code overload, a path that cannot be examined gives false and ends as
    // NotFoundError, not as a filesystem exception.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw NotFoundError("Preset profile not found: " + path.string());
    }
    // A syntax error gives a discarded value here, which must be tested before is_object to get
    // its own message.
    Json data = Json::parse(read_file(path), nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) {
        throw InvalidArgumentError("Preset profile is not valid JSON: " + path.string());
    }
    if (!data.is_object()) {
        throw InvalidArgumentError("Preset profile must be an object: " + path.string());
    }
    // Collects instead of stopping at the first: a blank "name" and a null "language" are reported
    // together as "name, language".
    std::vector<std::string> missing;
    for (const char* field : kRequiredFields) {
        const auto found = data.find(field);
        if (found == data.end() || is_blank(*found)) {
            missing.emplace_back(field);
        }
    }
    if (!missing.empty()) {
        throw InvalidArgumentError("Preset profile '" + name +
                                   "' is missing required fields: " + utf8::join(missing, ", "));
    }
    if (!data.contains("notes")) {
        data["notes"] = "";
    }
    return data;
}

std::vector<std::string> PresetRepository::list_profiles() const {
    std::vector<std::string> names;
    const std::filesystem::path folder = root_ / "presets";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return names;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".json" && entry.is_regular_file(error)) {
            names.push_back(entry.path().stem().string());
        }
    }
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quillsong
