/*
 * Keeps a run's manifest in step with its chunks, so that an interrupted or edited run can go on
 * without making finished audio again. stored_run_command rebuilds the command of an earlier run;
 * the RunLedger constructor compares its settings, applies redo edits, digests each chunk's first
 * request and decides which recorded chunks still hold. Through hooks, reuse hands back a recorded
 * chunk or nullopt and made records a new one; record_assembled then marks the run as assembled.
 * The manifest and the reuse lists are shared behind mutex_, and a chunk's record is written
 * before lighten_locked drops its carry.
 */
#include "quillsong/application/usecases/run_ledger.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/infrastructure/storage/observability.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/presets/models.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

// Raised whenever what the digest covers changes meaning, so older chunks stop matching.
constexpr int kDigestVersion = 1;

// The command as the manifest keeps it (its text aside): what a resume runs again.
Json command_json(const SynthesizeTextCommand& cmd, const std::string& model,
                  const std::string& output_filename) {
    // Pairs are kept as two-element arrays in a list, not as an object keyed by term, so their
    // order and a repeated term survive the round trip through command_from_json.
    Json say = Json::array();
    for (const auto& [term, spoken] : cmd.pronunciation_overrides) {
        say.push_back(Json::array({term, spoken}));
    }
    Json out = Json::object();
    out["voice"] = cmd.voice;
    out["pacing"] = cmd.pacing;
    out["profile"] = cmd.profile;
    out["language"] = cmd.language;
    // An unset option is written as an explicit null, because command_from_json reads these keys
    // with at(), which throws on a missing key.
    out["pronunciation"] = cmd.pronunciation ? Json(*cmd.pronunciation) : Json(nullptr);
    out["style"] = cmd.style ? Json(*cmd.style) : Json(nullptr);
    out["output_filename"] = output_filename;
    out["model"] = model;
    out["deterministic_mode"] = cmd.deterministic_mode;
    out["parameter_overrides"] = cmd.parameter_overrides;
    out["pronunciation_overrides"] = say;
    out["inject_phonetic_hints"] = cmd.inject_phonetic_hints;
    out["crossfade_ms"] = cmd.crossfade_ms;
    out["target_rms"] = cmd.target_rms;
    if (!cmd.chapters.empty()) {  // a command without chapters is kept as it always was
        out["chapters"] = chapter_marks_to_json(cmd.chapters);
    }
    if (cmd.cast) {  // kept with the run, so a resume and a redo speak each turn as it was
        out["cast"] = application::cast_to_json(*cmd.cast);
    }
    return out;
}

// Rebuilds a command from command_json's output and the separately stored text. Keys read with
// at() are required, while delivery_target, cast and chapters may be absent and then stay as a new
// command has them. A missing key or a wrong type surfaces as InvalidArgumentError instead of a
// JSON exception.
SynthesizeTextCommand command_from_json(const Json& stored, std::string text) {
    SynthesizeTextCommand cmd;
    cmd.text = std::move(text);
    try {
        cmd.voice = stored.at("voice").get<std::string>();
        cmd.pacing = stored.at("pacing").get<std::string>();
        cmd.profile = stored.at("profile").get<std::string>();
        cmd.language = stored.at("language").get<std::string>();
        const Json& pronunciation = stored.at("pronunciation");
        cmd.pronunciation = pronunciation.is_null()
                                ? std::nullopt
                                : std::optional<std::string>(pronunciation.get<std::string>());
        const Json& style = stored.at("style");
        cmd.style =
            style.is_null() ? std::nullopt : std::optional<std::string>(style.get<std::string>());
        cmd.output_filename = stored.at("output_filename").get<std::string>();
        cmd.model = stored.at("model").get<std::string>();
        cmd.deterministic_mode = stored.at("deterministic_mode").get<bool>();
        cmd.parameter_overrides = stored.at("parameter_overrides");
        for (const Json& pair : stored.at("pronunciation_overrides")) {
            cmd.pronunciation_overrides.emplace_back(pair.at(0).get<std::string>(),
                                                     pair.at(1).get<std::string>());
        }
        cmd.inject_phonetic_hints = stored.at("inject_phonetic_hints").get<bool>();
        cmd.crossfade_ms = stored.at("crossfade_ms").get<int>();
        cmd.target_rms = stored.at("target_rms").get<int>();
        cmd.delivery_target = stored.value("delivery_target", cmd.delivery_target);
        if (stored.contains("cast")) {
            cmd.cast = application::cast_from_json(stored.at("cast"));
        }
        if (stored.contains("chapters")) {
            cmd.chapters = chapter_marks_from_json(stored.at("chapters"));
        }
    } catch (const Json::exception& bad) {
        throw InvalidArgumentError(std::string("Malformed run manifest: its command: ") +
                                   bad.what());
    }
    return cmd;
}

// Collects what a plain resume must match. The constructor compares this object as a whole with
// the stored one, so a key added here makes runs recorded without it report a difference.
// setup.command and setup.options are dereferenced unchecked and must not be null.
Json run_settings(const RunLedgerSetup& setup) {
    const SynthesizeTextCommand& cmd = *setup.command;
    const SynthesisOptions& options = *setup.options;
    Json settings = Json::object();
    settings["text_sha256"] = sha256_hex(cmd.text);
    settings["model"] = setup.cfg.model;
    settings["voice_name"] = setup.cfg.voice_name;
    settings["language_code"] = setup.cfg.language_code;
    if (!setup.cfg.voice_description.empty()) {
        settings["voice_description"] = setup.cfg.voice_description;
    }
    settings["command"] = command_json(cmd, setup.cfg.model, setup.output_filename);
    Json style = Json::object();
    style["voice"] = options.voice();
    style["pacing"] = options.pacing();
    style["profile"] = options.profile();
    style["language"] = options.language();
    style["temperature"] = options.temperature();
    style["speaking_rate"] = options.speaking_rate();
    style["pause_policy"] = to_text(options.pause_policy());
    style["style_strength"] = options.style_strength();
    style["consistency_mode"] = to_text(options.consistency_mode());
    settings["final_options"] = style;
    const config::AdaptiveChunkPolicy& policy = setup.chunking;
    settings["chunking"] = {{"base_max_chars", policy.base_max_chars},
                            {"min_chars", policy.min_chars},
                            {"max_chars", policy.max_chars},
                            {"min_ratio", policy.min_ratio},
                            {"prefer_sentence", policy.prefer_sentence},
                            {"avoid_comma_split", policy.avoid_comma_split}};
    return settings;
}

// The keys of two settings objects whose values differ ("command.voice", "text_sha256", ...).
std::vector<std::string> changed_keys(const Json& before, const Json& after,
                                      const std::string& prefix = "") {
    // Walks the keys of both sides, so a key present in just one is found too, and seen keeps a
    // shared key from being reported twice. An absent key counts as null. Nested objects are
    // compared recursively: {"command": {"voice": "A"}} against {"command": {"voice": "B"}} gives
    // "command.voice", while an object against null gives just "command".
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const Json* side : {&before, &after}) {
        for (auto it = side->begin(); it != side->end(); ++it) {
            if (!seen.insert(it.key()).second) {
                continue;
            }
            const Json a = before.contains(it.key()) ? before[it.key()] : Json(nullptr);
            const Json b = after.contains(it.key()) ? after[it.key()] : Json(nullptr);
            if (a == b) {
                continue;
            }
            if (a.is_object() && b.is_object()) {
                for (std::string& key : changed_keys(a, b, prefix + it.key() + ".")) {
                    keys.push_back(std::move(key));
                }
            } else {
                keys.push_back(prefix + it.key());
            }
        }
    }
    return keys;
}

Json fingerprint_json(const VoiceFingerprint& fp) {
    return {{"avg_loudness", fp.avg_loudness},   {"avg_pitch", fp.avg_pitch},
            {"speaking_rate", fp.speaking_rate}, {"energy_level", fp.energy_level},
            {"pause_pattern", fp.pause_pattern}, {"prosody_variation", fp.prosody_variation}};
}

VoiceFingerprint fingerprint_from(const Json& j) {
    return VoiceFingerprint{
        .avg_loudness = j.at("avg_loudness").get<double>(),
        .avg_pitch = j.at("avg_pitch").get<double>(),
        .speaking_rate = j.at("speaking_rate").get<double>(),
        .energy_level = j.at("energy_level").get<double>(),
        .pause_pattern = j.at("pause_pattern").get<double>(),
        .prosody_variation = j.at("prosody_variation").get<double>(),
    };
}

// What the run's state took from a chunk (see ManifestChunk::carry). Decimals are kept exactly
// (JSON numbers read back to the same double), so a run fed from it decides as the first did.
Json carry_json(const MadeChunk& made) {
    // Null stands for a chunk without a voice update or a memory entry; made_from expects both
    // keys to be there. The memory's chunk index is left out and taken from the chunk's own record
    // on reading.
    Json carry = Json::object();
    carry["accepted"] = made.accepted;
    carry["clipped"] = made.clipped;
    carry["voice_update"] = made.voice_update ? fingerprint_json(*made.voice_update) : nullptr;
    carry["memory"] = made.memory ? Json{{"attempt", made.memory->attempt},
                                         {"adjustment", made.memory->adjustment},
                                         {"accepted", made.memory->accepted}}
                                  : Json(nullptr);
    carry["log_entry"] = made.log_entry;
    return carry;
}

// The chunk as recorded, its audio read from `file`; nullopt when the record is not usable.
std::optional<MadeChunk> made_from(const ManifestChunk& chunk, const fs::path& file) {
    // A JSON error or an Error from reading the WAV means nullopt, so a damaged record costs a new
    // take of the chunk and does not stop the run. A carry already dropped by lighten_locked ends
    // the same way, since at() throws on null.
    try {
        const Json& carry = chunk.carry;
        MadeChunk made;
        if (!chunk.file.empty()) {
            made.pcm = read_wav(file).pcm;
        }
        made.accepted = carry.at("accepted").get<bool>();
        made.attempts = chunk.attempts;
        made.quality_score = chunk.quality_score;
        made.duration_sec = chunk.duration_sec;
        made.reasons = chunk.reasons;
        made.clipped = carry.at("clipped").get<bool>();
        if (!carry.at("voice_update").is_null()) {
            made.voice_update = fingerprint_from(carry.at("voice_update"));
        }
        if (const Json& memory = carry.at("memory"); !memory.is_null()) {
            // The index comes from the record, not from the carry: an outcome first made as chunk
            // 4 and taken from the store as chunk 6 enters the memory as chunk 6.
            made.memory = PromptMemoryEntry{
                .chunk_index = chunk.index,
                .attempt = memory.at("attempt").get<int>(),
                .adjustment = memory.at("adjustment").get<std::string>(),
                .accepted = memory.at("accepted").get<bool>(),
            };
        }
        made.log_entry = carry.at("log_entry");
        return made;
    } catch (const Json::exception&) {
        return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The record a store entry keeps: the chunk's outcome without its place in a run.
Json store_record(const ManifestChunk& chunk) {
    // Index, file name and file digest are left out because the same audio may fill another
    // position or run; reuse fills them in again for the chunk it serves.
    return {{"text", chunk.text},         {"duration_sec", chunk.duration_sec},
            {"attempts", chunk.attempts}, {"quality_score", chunk.quality_score},
            {"reasons", chunk.reasons},   {"carry", chunk.carry}};
}

void apply_edit(ChunkSpeech& speech, const Json& edit, bool verbatim) {
    for (const Json& pair : edit.at("say")) {
        speech.transcript = utf8::replace_all(speech.transcript, pair.at(0).get<std::string>(),
                                              pair.at(1).get<std::string>());
    }
    if (const Json& style = edit.at("style"); !style.is_null()) {
        if (verbatim) {
            // The user's words go after the run's own direction (profile, language, voice
            // lock), which is shortened at a word when both would pass the model's limit.
            const std::string words = utf8::trim(style.get<std::string>());
            const std::size_t limit = presets::models::kMaxStyleChars;
            // Room for the run's own direction is what the user's words and one joining space
            // leave. With a limit of 100 and 30 characters of words, room is 100 - 30 - 1 = 69,
            // and 69 + 1 + 30 is exactly 100. The test comes first because the subtraction is
            // unsigned and would wrap to a huge number. The user's words themselves are not cut
            // here.
            const std::size_t room =
                utf8::length(words) + 1 >= limit ? 0 : limit - utf8::length(words) - 1;
            const std::string own = cut_at_word(utf8::trim(speech.style), room);
            speech.style = own.empty() ? words : words.empty() ? own : own + " " + words;
        } else {
            speech.instructions.append("STYLE:\n").append(style.get<std::string>()).append("\n\n");
        }
    }
}

}  // namespace

// The limit in megabytes becomes bytes, so 500 gives 524288000. A negative setting is raised to 0
// before the cast, since as an unsigned number it would turn into an enormous limit.
std::shared_ptr<ChunkStore> run_chunk_store(const config::Settings& settings) {
    const auto megabytes = static_cast<std::uintmax_t>(std::max(0LL, settings.chunk_store_max_mb));
    return std::make_shared<ChunkStore>(settings.artifacts_dir() / "chunk_store",
                                        megabytes * 1024 * 1024);
}

// Identifies a chunk by its model, voice, audio format, target_rms and first request. Corrections
// made in later attempts are not part of it, so a chunk accepted on its third attempt still
// matches. Settings left out, such as crossfade_ms, can change without making a recorded chunk
// unusable. A new input that changes the sound has to be added here, or old audio would be taken
// for the new request.
std::string chunk_request_digest(const config::TTSConfig& cfg, const SpeechRequest& first_request,
                                 int target_rms) {
    Json key = Json::object();
    key["digest_version"] = kDigestVersion;
    key["model"] = cfg.model;
    key["voice"] = cfg.voice_name;
    key["sample_rate"] = cfg.sample_rate;
    key["channels"] = cfg.channels;
    key["sample_width"] = cfg.sample_width;
    key["target_rms"] = target_rms;
    key["text"] = first_request.text;
    key["style"] = first_request.style;
    // A cast's chunk: its own voice, speakers and turns (absent for a run without a cast, so
    // their digests stay as they were).
    if (!first_request.voice.empty()) {
        key["chunk_voice"] = first_request.voice;
    }
    if (!first_request.speakers.empty()) {
        key["speakers"] = first_request.speakers;
        key["turns"] = first_request.turns;
    }
    return sha256_hex(key.dump());
}

// Gives the id that names the run's directory. A fresh run takes the caller's id if there is one,
// or a new one; a resume requires that the run directory and its manifest file already exist. Ids
// from the command pass is_run_id before they are joined to a path here.
std::string run_id_for(const SynthesizeTextCommand& cmd, const fs::path& audio_dir) {
    if (!cmd.resume_run_id) {
        if (cmd.run_id) {
            if (!is_run_id(*cmd.run_id)) {
                throw InvalidArgumentError("Not a run id: " + *cmd.run_id);
            }
            return *cmd.run_id;
        }
        return new_run_id("tts");
    }
    const std::string& id = *cmd.resume_run_id;
    if (!is_run_id(id)) {
        throw InvalidArgumentError("Not a run id: " + id);
    }
    std::error_code error;
    if (!fs::is_directory(audio_dir / id, error)) {
        throw NotFoundError("No run " + id + " in " + audio_dir.string());
    }
    if (!fs::is_regular_file(audio_dir / id / kRunManifestFileName, error)) {
        throw NotFoundError("Run " + id +
                            " has no manifest (it was made before runs could be resumed)");
    }
    return id;
}

SynthesizeTextCommand stored_run_command(const fs::path& audio_dir, const std::string& run_id) {
    SynthesizeTextCommand probe;
    probe.resume_run_id = run_id;
    run_id_for(probe, audio_dir);
    const fs::path run_dir = audio_dir / run_id;
    const std::optional<RunManifest> manifest = read_run_manifest(run_dir);
    if (!manifest) {
        throw NotFoundError("Run " + run_id +
                            " has no manifest (it was made before runs could be resumed)");
    }
    const fs::path source = run_dir / manifest->source_file;
    std::string text;
    try {
        text = read_file(source);
    } catch (const Error&) {
    }
    // text_sha256 is looked for before it is read because operator[] on a const JSON object has
    // undefined behaviour for an absent key.
    if (manifest->source_file.empty() || !manifest->settings.contains("text_sha256") ||
        sha256_hex(text) != manifest->settings["text_sha256"]) {
        throw RuntimeError("The text of run " + run_id + " (" + source.string() +
                           ") is missing or was changed; the run cannot be resumed.");
    }
    SynthesizeTextCommand cmd = command_from_json(manifest->command, std::move(text));
    // command_json does not keep the resume id, so it is set here; without it the ledger would
    // treat the command as a fresh run.
    cmd.resume_run_id = run_id;
    return cmd;
}

// Reconciles the recorded run with the current chunks. The order matters: edits change the
// speeches, digests are taken from the edited speeches, and those digests decide which recorded
// chunks are kept. speeches must hold one entry per chunk. Mismatched settings and a bad redo are
// refused before the body writes the source text or removes chunk files. writer_ is built from
// setup_, since the parameter has been moved from, so setup_ has to be declared before it in the
// class.
RunLedger::RunLedger(RunLedgerSetup setup, const std::vector<Chunk>& chunks,
                     std::vector<ChunkSpeech> speeches, const std::string& tts_ready,
                     const SpeechRequestComposer& composer)
    : setup_(std::move(setup)), speeches_(std::move(speeches)), writer_(setup_.run_dir) {
    const SynthesizeTextCommand& cmd = *setup_.command;
    const std::string& id = setup_.run_id;
    resumed_ = cmd.resume_run_id.has_value();
    reuse_unchanged_ = cmd.reuse_unchanged;
    redo_ = cmd.redo;
    const Json settings = run_settings(setup_);
    const int total = static_cast<int>(chunks.size());

    std::optional<RunManifest> before;
    if (resumed_) {
        before = read_run_manifest(setup_.run_dir);
        if (!before) {
            throw NotFoundError("Run " + id +
                                " has no manifest (it was made before runs could be resumed)");
        }
        // A plain resume needs identical settings. With reuse_unchanged differences are let
        // through, because the digests then judge each chunk by itself.
        if (before->settings != settings && !reuse_unchanged_) {
            throw InvalidArgumentError(
                "Run " + id + " was made with other settings (" +
                utf8::join(changed_keys(before->settings, settings), ", ") +
                "). Resume it with the same settings, add --reuse-unchanged to take only the "
                "chunks whose requests did not change, or start a new run.");
        }
    }

    Json edits = before ? before->chunk_edits : Json::array();
    if (redo_) {
        if (!before || before->state() == RunState::INCOMPLETE) {
            const int done = before ? before->chunks_done() : 0;
            const int count = before ? before->chunks_total() : 0;
            throw InvalidArgumentError("Run " + id + " is incomplete (" + std::to_string(done) +
                                       " of " + std::to_string(count) +
                                       " chunks done); finish it first with: quillsong-cli "
                                       "narrate --resume " +
                                       id);
        }
        const int n = redo_->chunk;
        if (n < 1 || n > total) {
            throw InvalidArgumentError("Run " + id + " has " + std::to_string(total) +
                                       " chunks; there is no chunk " + std::to_string(n) + ".");
        }
        const std::string& text = chunks[static_cast<std::size_t>(n - 1)].text();
        Json say = Json::array();
        for (const auto& [term, spoken] : redo_->say) {
            if (term.empty() || text.find(term) == std::string::npos) {
                throw InvalidArgumentError("\"" + term + "\" does not occur in chunk " +
                                           std::to_string(n) + ".");
            }
            say.push_back(Json::array({term, spoken}));
        }
        // A chunk has at most one edit after a redo, the latest: its older one is dropped and not
        // merged. A redo with neither say nor style therefore takes the chunk back to its unedited
        // request.
        Json kept = Json::array();
        for (const Json& edit : edits) {
            if (edit.at("chunk").get<int>() != n) {
                kept.push_back(edit);
            }
        }
        if (!say.empty() || redo_->style) {
            kept.push_back({{"chunk", n},
                            {"text", text},
                            {"say", say},
                            {"style", redo_->style ? Json(*redo_->style) : Json(nullptr)}});
        }
        edits = std::move(kept);
    }

    // The redo edits apply to the chunk they were made for, as long as its text is unchanged.
    for (const Json& edit : edits) {
        const int n = edit.at("chunk").get<int>();
        // The upper bound matters when a changed text has fewer chunks than before: an edit for
        // chunk 9 of a run that now has 7 is skipped but stays in chunk_edits.
        if (n >= 1 && n <= total &&
            chunks[static_cast<std::size_t>(n - 1)].text() == edit.at("text").get<std::string>()) {
            apply_edit(speeches_[static_cast<std::size_t>(n - 1)], edit, composer.verbatim());
        }
    }

    const std::vector<ChunkPlace> places = place_chunks(chunks, tts_ready);
    digests_.reserve(chunks.size());
    for (int i = 0; i < total; ++i) {
        const auto position = static_cast<std::size_t>(i);
        // Composed after the edits above, so an edit that alters the request gives the chunk a new
        // digest, and its old audio or store entry no longer matches.
        const SpeechRequest first = composer.compose(
            speeches_[position], {composer.context_hint(places[position].context), ""});
        digests_.push_back(chunk_request_digest(setup_.cfg, first, cmd.target_rms));
    }

    RunManifest manifest;
    manifest.run_id = id;
    manifest.created_at = before ? before->created_at : utc_iso_now();
    manifest.updated_at = utc_iso_now();
    manifest.settings = settings;
    manifest.command = settings["command"];
    // Where the final is delivered changes no chunk, so it is kept with the command alone (not
    // in the settings a resume compares).
    manifest.command["delivery_target"] = setup_.command->delivery_target;
    manifest.source_file = kRunSourceFileName;
    manifest.chapters = setup_.chapters;
    // Usage carries on from the recorded figures, so a resumed run's totals include what earlier
    // sessions spent. This has to come before the first write_locked, which replaces the
    // manifest's usage with the current figures.
    if (before && setup_.usage != nullptr) {
        setup_.usage->restore(before->usage);
    }
    manifest.chunk_edits = edits;
    manifest.redo_history = before ? before->redo_history : Json::array();
    if (redo_) {
        // The final stays the run's until a passing take has replaced the chunk and the final is
        // made again: a redo that fails or is stopped leaves a finished run finished.
        manifest.assembled = before->assembled;
        manifest.final_file = before->final_file;
    }
    for (int i = 1; i <= total; ++i) {
        const auto position = static_cast<std::size_t>(i - 1);
        // Each chunk starts as a fresh record and is replaced by the old one when that still
        // holds. Say chunk 3 of 5 is redone: chunks 1, 2, 4 and 5 keep their records if digest and
        // file match, while chunk 3 keeps the fresh one and leaves its old figures in
        // redo_previous_.
        ManifestChunk chunk;
        chunk.index = i;
        chunk.text = chunks[position].text();
        chunk.request_digest = digests_[position];
        const bool redone = redo_ && redo_->chunk == i;
        if (before && i <= before->chunks_total()) {
            const ManifestChunk& old = before->chunks[position];
            if (redone) {
                redo_previous_ = {{"request_digest", old.request_digest},
                                  {"file_sha256", old.file_sha256},
                                  {"state", to_text(old.state)},
                                  {"quality_score", old.quality_score},
                                  {"duration_sec", old.duration_sec}};
            }
            // Only a file that still is what the manifest says is taken. A redo keeps the run's
            // rejected chunks as they are too (a resume makes them again).
            const bool kept_state =
                old.state == ChunkState::DONE || (redo_ && old.state == ChunkState::FAILED);
            // An empty file name is valid just for a FAILED chunk, one whose answers held no
            // audio. Otherwise the name has to be the one for this position and the file's digest
            // must agree, which catches a WAV that was replaced or cut short after it was
            // recorded.
            const bool file_intact =
                old.file.empty() ? old.state == ChunkState::FAILED
                                 : old.file == chunk_file_name(i) &&
                                       file_sha256(setup_.run_dir / old.file) == old.file_sha256;
            if (!redone && kept_state && old.request_digest == digests_[position] && file_intact) {
                chunk = old;
                reusable_in_place_.insert(i);
            }
        }
        manifest.chunks.push_back(std::move(chunk));
    }

    const fs::path source = setup_.run_dir / kRunSourceFileName;
    // The text is written before the manifest, so a manifest that reaches the disk on a first run
    // already has its source beside it. On a resume the file is rewritten when the text differs,
    // which the settings check lets through only with reuse_unchanged.
    if (!before || sha256_hex(cmd.text) != before->settings.value("text_sha256", "")) {
        write_file_durable(source, cmd.text);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        manifest_ = std::move(manifest);
        // A redo writes nothing until its take has passed: the manifest on disk stays byte for
        // byte as it was if the take fails, the model refuses or the redo is stopped.
        if (!redo_) {
            write_locked();
        }
    }

    // Chunk files the manifest has no chunk for (a shorter text after an edit) would otherwise
    // join the trace's file list.
    std::set<std::string> wanted;
    for (int i = 1; i <= total; ++i) {
        wanted.insert(chunk_file_name(i));
    }
    std::error_code error;
    // The error_code forms end the scan on a directory error, and a file that cannot be removed is
    // passed over, so clearing leftovers does not fail the run.
    for (fs::directory_iterator it(setup_.run_dir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (utf8::starts_with(name, "chunk_") && utf8::ends_with(name, ".wav") &&
            wanted.count(name) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// The callbacks capture this, so the ledger must outlive them and stay at its address. In the
// second one the parameter hides the method of the same name, hence this->made.
ChunkLoopHooks RunLedger::hooks() {
    return ChunkLoopHooks{
        .reuse = [this](int chunk) { return reuse(chunk); },
        .made = [this](int chunk, const MadeChunk& made) { this->made(chunk, made); },
    };
}

// Answers with a chunk's recorded audio and outcome, or nullopt when it has to be made. The run's
// own file is tried first, if the constructor accepted it. The store is asked when reuse_unchanged
// is set and the chunk is not the one being redone, since a redo wants a new take. WAVs are read
// and hashed without holding mutex_, which guards the manifest and the reuse list.
std::optional<MadeChunk> RunLedger::reuse(int chunk) {
    const auto position = static_cast<std::size_t>(chunk - 1);
    const fs::path file = setup_.run_dir / chunk_file_name(chunk);
    if (reusable_in_place_.count(chunk) != 0) {
        ManifestChunk recorded;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            recorded = manifest_.chunks[position];
        }
        // The lock taken inside this branch ends with it, which lets the fallback below lock
        // again; std::mutex must not be locked twice by one thread.
        if (std::optional<MadeChunk> made = made_from(recorded, file)) {
            const std::lock_guard<std::mutex> lock(mutex_);
            reused_.push_back({{"chunk", chunk}, {"from", "run"}});
            lighten_locked(position);
            return made;
        }
        // The record cannot be read back: the chunk is made again.
        const std::lock_guard<std::mutex> lock(mutex_);
        manifest_.chunks[position].state = ChunkState::PENDING;
        write_locked(position);
        return std::nullopt;
    }
    const bool redone = redo_ && redo_->chunk == chunk;
    if (!reuse_unchanged_ || redone || !setup_.store) {
        return std::nullopt;
    }
    const std::string& digest = digests_[position];
    const std::optional<Json> record = setup_.store->get(digest, file);
    if (!record) {
        return std::nullopt;
    }
    ManifestChunk chunk_record;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Starts from this run's record, which already has the index, text and digest; the store
        // supplies the outcome fields alone.
        chunk_record = manifest_.chunks[position];
    }
    try {
        chunk_record.duration_sec = record->at("duration_sec").get<double>();
        chunk_record.attempts = record->at("attempts").get<int>();
        chunk_record.quality_score = record->at("quality_score").get<double>();
        chunk_record.reasons = record->at("reasons").get<std::vector<std::string>>();
        chunk_record.carry = record->at("carry");
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    chunk_record.file = chunk_file_name(chunk);
    chunk_record.file_sha256 = file_sha256(file);
    chunk_record.state = ChunkState::DONE;
    // The record is turned into a MadeChunk before manifest_ changes, so an entry that cannot be
    // read or was not accepted leaves the manifest as it was and the chunk is made anew.
    std::optional<MadeChunk> made = made_from(chunk_record, file);
    if (!made || !made->accepted) {
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    manifest_.chunks[position] = std::move(chunk_record);
    write_locked(position);
    lighten_locked(position);
    reused_.push_back({{"chunk", chunk}, {"from", "store"}});
    return made;
}

// Records a chunk that was just made. The digest is taken from the file on disk, so when pcm is
// not empty the WAV must be written before this is called. The record is copied out, filled
// without the lock and put back whole, so two calls for the same chunk must not overlap.
void RunLedger::made(int chunk, const MadeChunk& made) {
    const auto position = static_cast<std::size_t>(chunk - 1);
    const fs::path file = setup_.run_dir / chunk_file_name(chunk);
    ManifestChunk record;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        record = manifest_.chunks[position];
    }
    if (made.pcm.empty()) {
        // No answer held audio: an older file of this chunk is not its audio any more.
        std::error_code ignored;
        fs::remove(file, ignored);
        record.file.clear();
        record.file_sha256.clear();
    } else {
        record.file = chunk_file_name(chunk);
        record.file_sha256 = file_sha256(file);
    }
    record.state = made.accepted ? ChunkState::DONE : ChunkState::FAILED;
    record.duration_sec = made.duration_sec;
    record.attempts = made.attempts;
    record.quality_score = made.quality_score;
    record.reasons = made.reasons;
    record.carry = carry_json(made);

    const std::lock_guard<std::mutex> lock(mutex_);
    if (redo_ && redo_->chunk == chunk) {
        // The history entry sets the replaced take, saved in redo_previous_ by the constructor,
        // beside the new one. It is added before write_locked so that one write covers both the
        // new record and its history.
        Json entry = Json::object();
        entry["chunk"] = chunk;
        entry["at"] = utc_iso_now();
        Json say = Json::array();
        for (const auto& [term, spoken] : redo_->say) {
            say.push_back(Json::array({term, spoken}));
        }
        entry["say"] = say;
        entry["style"] = redo_->style ? Json(*redo_->style) : Json(nullptr);
        entry["before"] = redo_previous_;
        entry["after"] = {{"request_digest", record.request_digest},
                          {"file_sha256", record.file_sha256},
                          {"state", to_text(record.state)},
                          {"quality_score", record.quality_score},
                          {"duration_sec", record.duration_sec}};
        manifest_.redo_history.push_back(std::move(entry));
    }
    // Copied and not moved: the store record below still needs the carry, which lighten_locked may
    // clear in the manifest's copy.
    manifest_.chunks[position] = record;
    write_locked(position);
    lighten_locked(position);
    synthesised_.push_back(chunk);
    if (record.state == ChunkState::DONE && setup_.store) {
        setup_.store->put(record.request_digest, file, store_record(record));
    }
}

// Marks the run as assembled and has the writer compact the manifest. Carries may already be null
// in manifest_, so no position is listed as changed and the writer keeps to the entries it holds.
void RunLedger::record_assembled(const fs::path& final_path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    manifest_.assembled = true;
    manifest_.final_file = final_path.string();
    manifest_.updated_at = utc_iso_now();
    writer_.compact(manifest_, {});
}

// Compacts a journal that is still pending. An exception leaving a destructor would end the
// program, so whatever is thrown here is swallowed.
RunLedger::~RunLedger() {
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (writer_.journal_pending()) {
            writer_.compact(manifest_, {});
        }
    } catch (...) {
        // Nothing is lost: the journal stays and a later read replays it.
    }
}

// The caller holds mutex_. With a position, just that chunk's entry is passed as changed; without
// one the whole manifest is written, as the constructor does at the start. Time and usage are
// refreshed on each call, so a run that stops keeps its usage up to the last recorded chunk.
void RunLedger::write_locked(std::optional<std::size_t> changed) {
    manifest_.updated_at = utc_iso_now();
    if (setup_.usage != nullptr) {
        manifest_.usage = setup_.usage->to_json();
    }
    if (changed) {
        writer_.write(manifest_, {*changed});
    } else {
        writer_.write(manifest_);
    }
}

// Frees the carry of a chunk whose entry has been written, which keeps memory from growing with
// each chunk's log. The caller holds mutex_ and must be done with the carry: afterwards made_from
// gives nullopt for this record.
void RunLedger::lighten_locked(std::size_t position) {
    // On disk, and in the writer's text of run.json: nothing here reads it again. Not before
    // the first whole write (a redo's), which makes every entry from these records.
    if (writer_.holds_entries(manifest_.chunks.size())) {
        manifest_.chunks[position].carry = nullptr;
    }
}

// The reused and synthesised lists cover this session alone, while redo_history also holds the
// entries of earlier sessions taken over from the manifest.
Json RunLedger::trace_section() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    Json section = Json::object();
    section["manifest"] = (setup_.run_dir / kRunManifestFileName).string();
    section["resumed"] = resumed_;
    section["reuse_unchanged"] = reuse_unchanged_;
    section["reused_chunks"] = reused_;
    section["synthesised_chunks"] = synthesised_;
    section["redo_history"] = manifest_.redo_history;
    return section;
}

// Gives the recorded digests by file name without reading the files again. Chunks that have no
// recorded file are left out.
std::map<std::string, std::string> RunLedger::chunk_file_digests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> digests;
    for (const ManifestChunk& chunk : manifest_.chunks) {
        if (!chunk.file.empty() && !chunk.file_sha256.empty()) {
            digests.emplace(chunk.file, chunk.file_sha256);
        }
    }
    return digests;
}

}  // namespace quillsong
