#pragma once

// The software update offered by the account server, and the states of an update download.
//
// `UpdateMetadata` is a plain value record: build it once (directly, or from the heartbeat's
// "UPDATE_REQUIRED" reply with from_heartbeat) and copy it to change it. It is safe to copy across
// threads.

#include "quillsong/common/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillsong {

struct UpdateMetadata {
    std::string current_version;  // the running program's version (APP_VERSION)
    std::string latest_version;   // the version offered
    std::string min_version;      // lowest version still allowed; empty for none
    bool update_required = false;
    bool force_update = false;
    std::string download_url;  // address of the installer
    std::string release_notes;
    std::int64_t file_size_bytes = 0;  // for display only; never trusted for the download
    std::string sha256;  // hexadecimal digest of the installer, any case, may be padded
    std::string security_patch_level;

    // Builds the record the main window hands to the update dialog when a heartbeat answers
    // "UPDATE_REQUIRED": the update fields of `reply` (absent or null ones read as empty, the size
    // as 0), `current_version` as given, and `update_required` and `force_update` both true. Text
    // fields that arrive as numbers are written as JSON text ("2" for 2); a size that is not a
    // whole number (or a text holding one) reads as 0. Never throws for odd field types.
    static UpdateMetadata from_heartbeat(const Json& reply, std::string current_version);
};

// States of the update flow. The download job reports kDownloading, kPaused, kIdle (after a
// cancel), kVerifying, kReadyToInstall and kFailed.
enum class UpdateState {
    kIdle,
    kChecking,
    kUpdateAvailable,
    kDownloading,
    kPaused,
    kVerifying,
    kReadyToInstall,
    kFailed,
    kCompleted,
};

// "idle", "checking", "update_available", "downloading", "paused", "verifying",
// "ready_to_install", "failed", "completed".
const char* to_text(UpdateState state);
// The state for a tag; InvalidArgumentError "Unknown update state: <tag>" otherwise.
UpdateState update_state_from_text(std::string_view tag);

}  // namespace quillsong
