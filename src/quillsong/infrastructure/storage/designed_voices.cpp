/*
 * Stores voice descriptions as one JSON list in a folder and works out when each voice expires.
 * Nothing is cached: list reads and parses the file on each call, find searches that result, and
 * save and remove change the list in memory and hand it to write_all, which rewrites the whole
 * file. mark_used joins find and save to move an expiry on, and days_until_expiry reads the stored
 * text back through parse_utc_iso. A change is thus a read followed by a write, with no lock
 * between them.
 */
#include "quillsong/infrastructure/storage/designed_voices.h"

#include "quillsong/common/clock_text.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/user_data/data_dirs.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr double kDaySeconds = 86400.0;

// The keys here and in from_json must match. Since every change rewrites the file from parsed
// voices, a field missing from either function is lost at the next save.
Json to_json(const DesignedVoice& voice) {
    return Json{{"id", voice.id},
                {"name", voice.name},
                {"description", voice.description},
                {"model", voice.model},
                {"language_code", voice.language_code},
                {"gender", voice.gender},
                {"created_at", voice.created_at},
                {"expire_time", voice.expire_time},
                {"sample_path", voice.sample_path}};
}

DesignedVoice from_json(const Json& item) {
    // A missing key or a value that is not a string becomes empty text, so one odd field does not
    // make the whole list unreadable.
    const auto text = [&item](const char* key) {
        return item.contains(key) && item[key].is_string() ? item[key].get<std::string>()
                                                           : std::string();
    };
    return DesignedVoice{.id = text("id"),
                         .name = text("name"),
                         .description = text("description"),
                         .model = text("model"),
                         .language_code = text("language_code"),
                         .gender = text("gender"),
                         .created_at = text("created_at"),
                         .expire_time = text("expire_time"),
                         .sample_path = text("sample_path")};
}

void write_all(const fs::path& file, const std::vector<DesignedVoice>& voices) {
    Json list = Json::array();
    for (const DesignedVoice& voice : voices) {
        list.push_back(to_json(voice));
    }
    fs::create_directories(file.parent_path());
    write_file_atomic(file, list.dump(2) + "\n");
}

}  // namespace

std::optional<double> parse_utc_iso(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    // sscanf needs a closing NUL, which a string_view does not promise.
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf", &year, &month, &day, &hour, &minute,
                    &second) != 6 ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second < 0 ||
        second >= 61) {
        return std::nullopt;
    }
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, so 2025-03 becomes 125 and 2.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    // The fraction is dropped, so 59.9 counts as 59. A leap second of 60 passes the check above,
    // and timegm carries it into the next minute.
    parts.tm_sec = static_cast<int>(second);
    // timegm reads the fields as UTC; mktime would apply the machine's time zone and shift the
    // expiry.
    return static_cast<double>(timegm(&parts));
}

DesignedVoiceStore::DesignedVoiceStore() : folder_(user_data::data_root() / "voices") {}

DesignedVoiceStore::DesignedVoiceStore(fs::path folder) : folder_(std::move(folder)) {}

fs::path DesignedVoiceStore::sample_path_of(std::string_view id) const {
    return folder_ / (std::string(id) + ".wav");
}

std::vector<DesignedVoice> DesignedVoiceStore::list() const {
    std::error_code error;
    if (!fs::exists(file(), error)) {
        return {};
    }
    const Json doc = Json::parse(read_file(file()), nullptr, false);
    // Text that does not parse arrives as a discarded value, which is no array either, so broken
    // JSON and JSON of the wrong shape end in the same error.
    if (!doc.is_array()) {
        throw RuntimeError("The designed voices file is not a JSON list: " + file().string());
    }
    std::vector<DesignedVoice> voices;
    for (const Json& item : doc) {
        if (item.is_object()) {
            voices.push_back(from_json(item));
        }
    }
    return voices;
}

std::optional<DesignedVoice> DesignedVoiceStore::find(std::string_view id) const {
    for (DesignedVoice& voice : list()) {
        if (voice.id == id) {
            return std::move(voice);
        }
    }
    return std::nullopt;
}

void DesignedVoiceStore::save(const DesignedVoice& voice) const {
    std::vector<DesignedVoice> voices = list();
    for (DesignedVoice& stored : voices) {
        if (stored.id == voice.id) {
            stored = voice;
            write_all(file(), voices);
            return;
        }
    }
    // A new voice goes to the front, which keeps the list newest first; a replaced one above keeps
    // its position.
    voices.insert(voices.begin(), voice);
    write_all(file(), voices);
}

bool DesignedVoiceStore::remove(std::string_view id) const {
    std::vector<DesignedVoice> voices = list();
    for (auto it = voices.begin(); it != voices.end(); ++it) {
        if (it->id == id) {
            std::error_code error;
            const fs::path sample = sample_path_of(id);
            // A sample that is absent or cannot be deleted does not stop the entry's removal, as
            // the error is not looked at.
            fs::remove(sample, error);
            voices.erase(it);
            write_all(file(), voices);
            return true;
        }
    }
    return false;
}

bool DesignedVoiceStore::mark_used(std::string_view id, double now) const {
    std::optional<DesignedVoice> voice = find(id);
    if (!voice) {
        return false;
    }
    // Counted from `now`, not from the old expiry: 365 * 86400 = 31536000 seconds later.
    voice->expire_time = utc_iso(now + kDesignedVoiceLifeDays * kDaySeconds);
    save(*voice);
    return true;
}

std::optional<int> days_until_expiry(const DesignedVoice& voice, double now) {
    const std::optional<double> expires = parse_utc_iso(voice.expire_time);
    if (!expires) {
        return std::nullopt;
    }
    // floor, not a plain cast, keeps the sign right near zero: 36 hours left is 1.5 and gives 1,
    // while one hour past is about -0.04 and gives -1, where a cast would give 0.
    return static_cast<int>(std::floor((*expires - now) / kDaySeconds));
}

}  // namespace quillsong
