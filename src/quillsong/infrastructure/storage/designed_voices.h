#pragma once

// The user's designed voices, kept in the data folder: "voices/designed_voices.json" (a JSON list,
// newest first) and each voice's sample as "voices/<id>.wav". A designed voice is a persistent
// narrator persona made by the Voices API from a description; its "voice_..." id goes where a
// prebuilt voice's name goes. The API deletes a stored voice a year after its last use, so the
// store keeps each voice's expiry: set from the API's expire_time, moved a year on when a run
// uses the voice.
//
//   DesignedVoiceStore store;
//   store.save({.id = "voice_abc", .name = "Narrator", .description = "A calm ..."});
//   if (auto voice = store.find("voice_abc")) { ... voice->description ... }
//
// Errors: RuntimeError when the file exists but cannot be read as the list (the message names
// it); the file system's errors on writing. Every write replaces the file atomically.
//
// Threads: one store object per operation; two processes saving at once may lose one of the two
// entries (the file is rewritten whole), never corrupt the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

struct DesignedVoice {
    std::string id;  // "voice_..."
    std::string name;
    std::string description;
    std::string model;          // the speech model it was designed with
    std::string language_code;  // "km-KH", ... (may be empty)
    std::string gender;         // "female", "male", "neutral" (may be empty)
    std::string created_at;     // UTC "YYYY-MM-DDTHH:MM:SSZ"
    std::string expire_time;    // UTC, when the API will delete it unless it is used (may be empty)
    std::string sample_path;    // the sample WAV (may be empty)
};

// Days a stored voice lives after its last use.
inline constexpr int kDesignedVoiceLifeDays = 365;
// A run warns when its voice expires within this many days.
inline constexpr int kDesignedVoiceWarnDays = 30;

// Seconds since the Unix epoch of a UTC "YYYY-MM-DDTHH:MM:SSZ" text (fractions of a second and
// an offset of "+00:00" accepted); nullopt when it does not parse.
std::optional<double> parse_utc_iso(std::string_view text);

class DesignedVoiceStore {
  public:
    // The data folder's store (user_data::data_root() / "voices").
    DesignedVoiceStore();
    explicit DesignedVoiceStore(std::filesystem::path folder);

    std::vector<DesignedVoice> list() const;
    std::optional<DesignedVoice> find(std::string_view id) const;
    // Adds the voice first, or replaces the entry of the same id in place.
    void save(const DesignedVoice& voice) const;
    // Removes the entry and its sample file inside the folder; false when there was none.
    bool remove(std::string_view id) const;
    // A run used the voice: its expiry moves to `now` + a year. False when it is not stored.
    bool mark_used(std::string_view id, double now) const;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path file() const { return folder_ / "designed_voices.json"; }
    std::filesystem::path sample_path_of(std::string_view id) const;

  private:
    std::filesystem::path folder_;
};

// Whole days from `now` until the voice's expiry (negative once past); nullopt without one.
std::optional<int> days_until_expiry(const DesignedVoice& voice, double now);

}  // namespace quillsong
