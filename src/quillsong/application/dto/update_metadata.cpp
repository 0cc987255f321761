/*
 * Turns a JSON reply into an update record and maps update states to text tags and back.
 * from_heartbeat draws on two field readers that look for the key before reading it and fall back
 * to an empty text or 0, so an odd reply gives a sparse record. The tag lookup searches through
 * to_text, which alone holds the spellings.
 */
#include "quillsong/application/dto/update_metadata.h"

#include "quillsong/common/errors.h"

#include <charconv>
#include <string>

namespace quillsong {

namespace {

std::string text_field(const Json& reply, const char* key) {
    if (!reply.is_object() || !reply.contains(key)) {
        return {};
    }
    const Json& value = reply.at(key);
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    // Numbers, booleans, arrays and objects become their JSON text. The replace handler matters:
    // the default one throws when a nested string holds invalid UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::int64_t size_field(const Json& reply, const char* key) {
    if (!reply.is_object() || !reply.contains(key)) {
        return 0;
    }
    const Json& value = reply.at(key);
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // The fraction is cut off, so 12.7 gives 12; negatives and NaN fail the range test and
        // give 0.
        const double number = value.get<double>();
        // Out-of-range values would be undefined to convert.
        if (number >= 0 && number < 9.0e18) {
            return static_cast<std::int64_t>(number);
        }
        return 0;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::int64_t number = 0;
        // Parsing stops at the first character that does not fit, hence the end check: "12 MB"
        // yields 12 but returns 0, as do " 12" and a number too large for 64 bits.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc() && end == text.data() + text.size()) {
            return number;
        }
    }
    return 0;
}

}  // namespace

UpdateMetadata UpdateMetadata::from_heartbeat(const Json& reply, std::string current_version) {
    UpdateMetadata metadata;
    metadata.current_version = std::move(current_version);
    metadata.latest_version = text_field(reply, "latest_version");
    metadata.min_version = text_field(reply, "min_version");
    metadata.update_required = true;
    metadata.force_update = true;
    metadata.download_url = text_field(reply, "download_url");
    metadata.release_notes = text_field(reply, "release_notes");
    metadata.file_size_bytes = size_field(reply, "file_size_bytes");
    metadata.sha256 = text_field(reply, "sha256");
    metadata.security_patch_level = text_field(reply, "security_patch_level");
    return metadata;
}

const char* to_text(UpdateState state) {
    switch (state) {
        case UpdateState::kIdle:
            return "idle";
        case UpdateState::kChecking:
            return "checking";
        case UpdateState::kUpdateAvailable:
            return "update_available";
        case UpdateState::kDownloading:
            return "downloading";
        case UpdateState::kPaused:
            return "paused";
        case UpdateState::kVerifying:
            return "verifying";
        case UpdateState::kReadyToInstall:
            return "ready_to_install";
        case UpdateState::kFailed:
            return "failed";
        case UpdateState::kCompleted:
            return "completed";
    }
    // Reached only by a value outside the enum, such as one cast from an integer.
    return "idle";
}

UpdateState update_state_from_text(std::string_view tag) {
    // A new state must join this list as well as the switch in to_text; left out here, its own tag
    // would throw.
    for (UpdateState state :
         {UpdateState::kIdle, UpdateState::kChecking, UpdateState::kUpdateAvailable,
          UpdateState::kDownloading, UpdateState::kPaused, UpdateState::kVerifying,
          UpdateState::kReadyToInstall, UpdateState::kFailed, UpdateState::kCompleted}) {
        if (tag == to_text(state)) {
            return state;
        }
    }
    throw InvalidArgumentError("Unknown update state: " + std::string(tag));
}

}  // namespace quillsong
