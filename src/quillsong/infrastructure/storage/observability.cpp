/*
 * Derives the facts that identify a run: file digests, WAV lengths, the git commit and branch, and
 * a RunTrace summary built from a trace's JSON. from_payload first turns away documents nested too
 * deeply, then fills each field from the first usable place in the payload, using member and
 * object_member to look and truthy to judge. Request hashes go through object_hash and
 * canonical_json, so equal content hashes alike whatever its key order. The file and git helpers
 * report failure as an empty or zero result rather than an exception of their own.
 */
#include "quillsong/infrastructure/storage/observability.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/storage/json_safe.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;

// Python's notion of an empty value: null, false, zero, "", [] and {} are all "not there".
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<long long>() != 0;
        // The JSON library keeps signed and unsigned whole numbers as separate kinds, and parsing
        // gives a non-negative one the unsigned kind, so both need a case.
        case Json::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return false;
}

// Text form of a JSON value read back from a trace: text stays, other values as JSON.
std::string text_of(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Traces are a few levels deep. Copying and hashing a document follow its nesting on the stack,
// so one nested deeper than this is turned away first.
constexpr std::size_t kMaxTraceDepth = 256;

// Whether the value is nested deeper than `limit` levels (a scalar is one level), measured
// without recursion for the same reason.
bool nested_deeper_than(const Json& value, std::size_t limit) {
    // A worklist of pointers into the document, so no values are copied. For {"a": [1]} the object
    // has depth 1, the array 2 and the number 3, so a limit of 2 returns true.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        // Taken by value, because pop_back and the emplace_back calls below would leave a
        // reference dangling.
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) {
            return true;
        }
        if (item->is_structured()) {
            for (const Json& child : *item) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
    return false;
}

// Looks a key up without adding it. The pointer leads into `object` and is good only while that
// document lives unchanged. A key that holds null gives a non-null pointer, which is why callers
// test truthy as well.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Json* object_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

// Appends one fixed spelling of the value: keys sorted, ", " and ": " as separators, text beyond
// ASCII left unescaped. Stored hashes rest on these exact bytes, so any change in spacing or order
// changes them all. It recurses once per level, which from_payload bounds before it hashes.
void write_canonical(const Json& value, std::string& out) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, item] : value.items()) {
            keys.push_back(key);
        }
        // Byte order of UTF-8 is code-point order, which is how the keys are sorted.
        std::sort(keys.begin(), keys.end());
        out += '{';
        bool first = true;
        for (const auto& key : keys) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Dumping the key as a JSON string adds quotes and escapes; invalid UTF-8 is replaced
            // instead of raising an exception.
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            write_canonical(value.at(key), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            write_canonical(item, out);
        }
        out += ']';
    } else if (value.is_binary()) {
        // JSON cannot hold raw bytes; they are described the way the trace describes them.
        write_canonical(safe_dict(Json{{"v", value}})["v"], out);
    } else if (value.is_discarded()) {
        out += "null";
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// Assembles little-endian bytes whatever the host's order: 80 BB 00 00 in hex gives 0xBB80, or
// 48000. Each byte is widened before the shift, since a high top byte shifted by 24 would not fit
// a signed int.
std::uint32_t read_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t read_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// An empty string means the path is no regular file or could not be read; an empty file still
// gives a real digest.
std::string file_sha256(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    Sha256 digest;
    char block[8192];
    while (in) {
        in.read(block, sizeof block);
        // The last block is usually short, and that read sets the stream's fail state although
        // bytes arrived. gcount is therefore used before the loop tests the stream again.
        const auto got = in.gcount();
        if (got > 0) {
            digest.update(block, static_cast<std::size_t>(got));
        }
    }
    // End of file also stops the loop, so only bad() tells a real read error apart; a digest of
    // part of the file must not be returned.
    if (in.bad()) {
        return {};
    }
    return digest.hex_digest();
}

// Walks the RIFF chunks until "data" and computes the length from the headers, without reading
// samples. 0.0 stands for any failure, including a "data" chunk that comes before "fmt ", but also
// for a file with no audio.
double wav_duration_sec(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return 0.0;
    }
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) ||
        std::string_view(reinterpret_cast<char*>(header), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<char*>(header) + 8, 4) != "WAVE") {
        return 0.0;
    }
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    bool have_format = false;
    for (;;) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) {
            return 0.0;
        }
        const std::string_view id(reinterpret_cast<char*>(chunk), 4);
        const std::uint32_t size = read_u32(chunk + 4);
        if (id == "fmt ") {
            if (size < 16) {
                return 0.0;
            }
            unsigned char format[16];
            if (!in.read(reinterpret_cast<char*>(format), sizeof format)) {
                return 0.0;
            }
            if (read_u16(format) != 1) {  // PCM only
                return 0.0;
            }
            channels = read_u16(format + 2);
            rate = read_u32(format + 4);
            bits = read_u16(format + 14);
            have_format = true;
            // Skips what is left of a longer format chunk, plus the pad byte RIFF puts after an
            // odd size. A size of 18 skips 2 bytes.
            in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1U)), std::ios::cur);
        } else if (id == "data") {
            const std::uint32_t frame_bytes = channels * ((bits + 7U) / 8U);
            if (!have_format || frame_bytes == 0 || rate == 0) {
                return 0.0;
            }
            // For 24000 Hz mono at 16 bits a frame is 1 * (23 / 8) = 2 bytes, so 96000 bytes make
            // 48000 frames and 2.0 seconds. The whole-number division drops an incomplete last
            // frame.
            return static_cast<double>(size / frame_bytes) / static_cast<double>(rate);
        } else {
            // The size is widened before the pad byte is added, so the largest 32-bit size cannot
            // wrap to 0.
            in.seekg(static_cast<std::streamoff>(size) + (size & 1U), std::ios::cur);
        }
        if (!in) {
            return 0.0;
        }
    }
}

std::string canonical_json(const Json& value) {
    std::string out;
    write_canonical(value, out);
    return out;
}

// {"b": 1, "a": 2} is hashed as the text {"a": 2, "b": 1}, the same as with its keys swapped.
std::string object_hash(const Json& value) {
    return sha256_hex(canonical_json(value));
}

// Asks git twice, with up to two seconds for each call, so a caller may wait about four. A failed
// call leaves only its own field empty. On a detached HEAD, git answers the branch question with
// "HEAD".
SourceControlInfo lookup_source_control(const fs::path& folder) {
    auto ask = [&](std::vector<std::string> argv) -> std::string {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(2);
        options.working_dir = folder.string();
        const ProcessResult result = run_process(argv, options);
        if (!result.started || result.timed_out || result.exit_code != 0) {
            return {};
        }
        return utf8::trim(result.out);
    };
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        return {};
    }
    SourceControlInfo info;
    info.commit = ask({"git", "rev-parse", "HEAD"});
    info.branch = ask({"git", "rev-parse", "--abbrev-ref", "HEAD"});
    return info;
}

RunTrace RunTrace::from_payload(const fs::path& trace_path, const Json& payload) {
    // This must come before the payload is copied or hashed, as both follow the nesting on the
    // stack.
    if (nested_deeper_than(payload, kMaxTraceDepth)) {
        throw InvalidArgumentError("The run trace " + trace_path.string() +
                                   " is nested deeper than " + std::to_string(kMaxTraceDepth) +
                                   " levels");
    }
    RunTrace trace;
    trace.trace_path = trace_path;
    trace.payload = payload;

    // An empty or zero run_id counts as absent; "runs/a1.json" then gives the id "a1".
    const Json* run_id = member(payload, "run_id");
    trace.trace_id =
        run_id != nullptr && truthy(*run_id) ? text_of(*run_id) : trace_path.stem().string();

    const Json* request = member(payload, "request");
    const Json* text = member(payload, "text");
    // An empty request falls through to the text. With neither, the hash of {} is used, so the
    // field is always filled and such traces share one value.
    if (request != nullptr && truthy(*request)) {
        trace.request_hash = object_hash(*request);
    } else if (text != nullptr && truthy(*text)) {
        trace.request_hash = object_hash(*text);
    } else {
        trace.request_hash = object_hash(Json::object());
    }

    const Json* profile = object_member(payload, "profile");
    const Json* profile_hash = profile != nullptr ? member(*profile, "hash") : nullptr;
    const Json* voice_preset = object_member(payload, "voice_preset");
    const Json* voice_hash = voice_preset != nullptr ? member(*voice_preset, "hash") : nullptr;
    // The profile's hash wins over the voice preset's; with neither, the field keeps its default.
    if (profile_hash != nullptr && truthy(*profile_hash)) {
        trace.preset_hash = text_of(*profile_hash);
    } else if (voice_hash != nullptr && truthy(*voice_hash)) {
        trace.preset_hash = text_of(*voice_hash);
    }

    const Json* prompt = object_member(payload, "prompt");
    const Json* prompt_object_hash = prompt != nullptr ? member(*prompt, "hash") : nullptr;
    const Json* prompt_hash = member(payload, "prompt_hash");
    if (prompt_object_hash != nullptr && truthy(*prompt_object_hash)) {
        trace.prompt_hash = text_of(*prompt_object_hash);
    } else if (prompt_hash != nullptr && truthy(*prompt_hash)) {
        trace.prompt_hash = text_of(*prompt_hash);
    }

    trace.pronunciation_dict_version = "unknown";
    if (const Json* pronunciation = object_member(payload, "pronunciation")) {
        const Json* version = member(*pronunciation, "version");
        const Json* name = member(*pronunciation, "name");
        if (version != nullptr && truthy(*version)) {
            trace.pronunciation_dict_version = text_of(*version);
        } else if (name != nullptr && truthy(*name)) {
            trace.pronunciation_dict_version = text_of(*name);
        }
    }

    trace.provider_version = "unknown";
    const Json* provider = object_member(payload, "provider");
    const Json* provider_version = provider != nullptr ? member(*provider, "version") : nullptr;
    // The model from the config stands in when the provider gives no version.
    if (provider_version != nullptr && truthy(*provider_version)) {
        trace.provider_version = text_of(*provider_version);
    } else if (const Json* config = object_member(payload, "config")) {
        const Json* model = member(*config, "model");
        if (model != nullptr && truthy(*model)) {
            trace.provider_version = text_of(*model);
        }
    }

    // Here presence decides, not truthy: an empty chunk_settings object is still taken, and
    // adaptive_chunk_policy is read only when chunk_settings is missing or not an object.
    if (const Json* chunk_settings = object_member(payload, "chunk_settings")) {
        trace.chunk_settings = *chunk_settings;
    } else if (const Json* policy = object_member(payload, "adaptive_chunk_policy")) {
        trace.chunk_settings = *policy;
    }
    if (const Json* postprocess = object_member(payload, "postprocess")) {
        trace.postprocess_settings = *postprocess;
    }
    return trace;
}

}  // namespace quillsong
