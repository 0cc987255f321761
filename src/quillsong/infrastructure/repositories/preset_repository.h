#pragma once

// Reads optional profile descriptions from JSON files under <root>/presets/<name>.json. Runs do
// not read these files; the compiled-in catalogues are the ones in force. Opens each file per
// call and keeps nothing open; any thread.
//
//   PresetRepository repository(resource_root);
//   Json profile = repository.load_profile("khmer_teacher");   // "notes" added when missing
//   std::vector<std::string> names = repository.list_profiles();
//
// Errors:
//   name blank after trimming            -> InvalidArgumentError "preset_name is required"
//   name with a path separator, "." or ".." (it must name a file inside the presets folder)
//                                        -> InvalidArgumentError
//                                           "preset_name must be a plain file name: <name>"
//   file missing                         -> NotFoundError "Preset profile not found: <path>"
//   not JSON                             -> InvalidArgumentError
//                                           "Preset profile is not valid JSON: <path>"
//   top level not an object              -> InvalidArgumentError
//                                           "Preset profile must be an object: <path>"
//   "id", "name", "voice_name", "pacing", "language" absent, null or blank
//                                        -> InvalidArgumentError "Preset profile '<name>' is
//                                           missing required fields: id, pacing" (in that order)

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/common/json.h"

namespace quillsong {

class PresetRepository {
  public:
    explicit PresetRepository(std::filesystem::path root);

    // The file of a preset: root / "presets" / (trimmed name + ".json").
    std::filesystem::path path_for(std::string_view preset_name) const;

    Json load_profile(std::string_view preset_name) const;
    Json load(std::string_view preset_name) const { return load_profile(preset_name); }

    // Names of the ".json" files in the presets folder without the extension, sorted; empty
    // when the folder does not exist.
    std::vector<std::string> list_profiles() const;

  private:
    std::filesystem::path root_;
};

}  // namespace quillsong
