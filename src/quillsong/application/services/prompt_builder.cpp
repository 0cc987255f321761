/*
 * Writes the text prompts for narration, one per chunk, from the voice profile, voice identity,
 * options and an optional prosody plan. The document methods all run through visit_each_chunk,
 * which hands each chunk the end of the previous one; that tail is the only thing carried between
 * chunks, so they must come in reading order. A prompt is the instruction blocks followed by the
 * transcript, and every block ends with a line feed so that joining them leaves blank lines
 * between. build_chunk_style gives a short prose form of the delivery instead, validate_prompt
 * checks a finished prompt for its required parts, and SimplePromptBuilder writes a separate fixed
 * layout.
 */
#include "quillsong/application/services/prompt_builder.h"

#include <algorithm>

#include "quillsong/common/decimal_text.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

// Limits both the tail of the previous chunk and the carry-over context.
constexpr std::size_t kContextChars = 60;
// Caps only the general list of pauses; paragraph breaks are listed in full on a line of their
// own.
constexpr std::size_t kMaxPauseHints = 4;
// Shared by the prose style and the PROSODY_HINTS block, so both name the same first words.
constexpr std::size_t kMaxEmphasisHints = 4;
constexpr std::size_t kMaxNotes = 2;

// A block: its lines, each ended by a line feed.
std::string block(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// The end of a chunk's text carried into the next prompt: trailing whitespace removed, at most
// the last 60 characters; nothing when that leaves nothing.
std::optional<std::string> tail_of(const std::string& text) {
    const std::string trimmed = utf8::trim_right(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // The cut goes by character count, so a tail can begin in the middle of a word.
    return utf8::length(trimmed) > kContextChars ? utf8::right(trimmed, kContextChars) : trimmed;
}

}  // namespace

// validate_prompt builds the same bracketed text to look for, so a change of form here must be
// made there as well.
std::string PromptTemplate::to_header_block() const {
    return block({"[" + header + "]"});
}

// Numbers the rules from 1 in their stored order; with no rules only the heading line remains.
std::string PromptTemplate::to_rules_block() const {
    std::vector<std::string> lines = {"RULES:"};
    for (std::size_t i = 0; i < rules.size(); ++i) {
        lines.push_back(std::to_string(i + 1) + ") " + rules[i]);
    }
    return block(lines);
}

// Derived from the header's ending alone: a header ending in "_V3" gives "3.0", any other "1.0".
std::string PromptBuilder::template_version() const {
    return utf8::ends_with(template_.header, "_V3") ? "3.0" : "1.0";
}

namespace {

// Calls `build(chunk, preceding_tail, total, plan)` for every chunk in order and collects what it
// returns: the i-th plan goes with the i-th chunk; every chunk after the first gets the tail of the
// one before it.
template <typename Build, typename Take>
void visit_each_chunk(const std::vector<Chunk>& chunks,
                      const std::vector<ProsodyAnalysis>* prosody_plans, Build build, Take take) {
    const int total = static_cast<int>(chunks.size());
    std::optional<std::string> preceding_tail;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The plan list may be missing or shorter than the chunks. With 3 chunks and 2 plans, the
        // third chunk is built with a null plan.
        const ProsodyAnalysis* plan =
            prosody_plans != nullptr && i < prosody_plans->size() ? &(*prosody_plans)[i] : nullptr;
        // Each result is handed over before the next is built, so a consumer that does not keep
        // them holds one at a time.
        take(build(chunks[i], preceding_tail, total, plan));
        // Set after the build, so a chunk never sees its own tail. A chunk of whitespace only
        // resets it to nothing; the tail of an earlier chunk is not kept.
        preceding_tail = tail_of(chunks[i].text());
    }
}

// The collecting form of the walk: the i-th result belongs to the i-th chunk.
template <typename Build>
std::vector<std::string> for_each_chunk(const std::vector<Chunk>& chunks,
                                        const std::vector<ProsodyAnalysis>* prosody_plans,
                                        Build build) {
    std::vector<std::string> out;
    out.reserve(chunks.size());
    visit_each_chunk(chunks, prosody_plans, build,
                     [&out](std::string built) { out.push_back(std::move(built)); });
    return out;
}

// A word for a pace factor.
const char* pace_word(double pace) {
    // The limits are uneven on purpose of the comparisons used: 0.9 is already "Medium-slow", 0.97
    // is "Medium", and 1.03 and 1.1 still belong to the slower word of their pair.
    if (pace < 0.9) {
        return "Slow";
    }
    if (pace < 0.97) {
        return "Medium-slow";
    }
    if (pace <= 1.03) {
        return "Medium";
    }
    if (pace <= 1.1) {
        return "Medium-fast";
    }
    return "Brisk";
}

// Example: primary "km" with secondary "en" gives "Speak Khmer, with English terms read clearly,
// in a ... accent." A code without a name here is put into the sentence as it stands.
std::string language_sentence(const LanguageProfile& language) {
    const auto name = [](const std::string& code) -> std::string {
        if (code == "km") {
            return "Khmer";
        }
        if (code == "en") {
            return "English";
        }
        if (code == "th") {
            return "Thai";
        }
        return code;
    };
    // "mixed" is not a language name, so it gets a fixed sentence, and the secondary languages are
    // not consulted.
    if (language.primary_language == "mixed") {
        return "Speak the Khmer and English passages each in their own language, naturally, in a " +
               language.accent + " accent.";
    }
    std::string sentence = "Speak " + name(language.primary_language);
    if (!language.secondary_languages.empty()) {
        std::vector<std::string> others;
        for (const auto& code : language.secondary_languages) {
            others.push_back(name(code));
        }
        sentence += ", with " + utf8::join(others, " and ") + " terms read clearly";
    }
    return sentence + ", in a " + language.accent + " accent.";
}

}  // namespace

// Holds every prompt in memory at once; visit_document_prompts produces the same texts one by one.
// `prosody_plans` may be null.
std::vector<std::string> PromptBuilder::build_document_prompts(
    const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
    const VoiceIdentity& voice_identity, const SynthesisOptions& synthesis_options,
    const std::vector<ProsodyAnalysis>* prosody_plans) const {
    return for_each_chunk(chunks, prosody_plans,
                          [&](const Chunk& chunk, const auto& tail, int total, const auto* plan) {
                              return build_chunk_prompt(chunk, voice_profile, voice_identity,
                                                        synthesis_options, tail, total, plan);
                          });
}

// The string passed to `visit` is a temporary, so a visitor that wants to keep it must copy it. An
// exception from `visit` ends the walk.
void PromptBuilder::visit_document_prompts(
    const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
    const VoiceIdentity& voice_identity, const SynthesisOptions& synthesis_options,
    const std::vector<ProsodyAnalysis>* prosody_plans,
    const std::function<void(const std::string&)>& visit) const {
    visit_each_chunk(
        chunks, prosody_plans,
        [&](const Chunk& chunk, const auto& tail, int total, const auto* plan) {
            return build_chunk_prompt(chunk, voice_profile, voice_identity, synthesis_options, tail,
                                      total, plan);
        },
        [&visit](const std::string& prompt) { visit(prompt); });
}

// The same walk as for full prompts, tails included, but without the TRANSCRIPT block.
std::vector<std::string> PromptBuilder::build_document_instructions(
    const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
    const VoiceIdentity& voice_identity, const SynthesisOptions& synthesis_options,
    const std::vector<ProsodyAnalysis>* prosody_plans) const {
    return for_each_chunk(chunks, prosody_plans,
                          [&](const Chunk& chunk, const auto& tail, int total, const auto* plan) {
                              return build_chunk_instructions(chunk, voice_profile, voice_identity,
                                                              synthesis_options, tail, total, plan);
                          });
}

// The transcript comes last and is the chunk's text unchanged, with one line feed added. The
// instructions already end in a blank line, so the heading stands apart from them.
std::string PromptBuilder::build_chunk_prompt(
    const Chunk& chunk, const VoiceProfile& voice_profile, const VoiceIdentity& voice_identity,
    const SynthesisOptions& synthesis_options,
    const std::optional<std::string>& preceding_chunk_tail, int total_chunks,
    const ProsodyAnalysis* prosody_analysis) const {
    return build_chunk_instructions(chunk, voice_profile, voice_identity, synthesis_options,
                                    preceding_chunk_tail, total_chunks, prosody_analysis) +
           block({"TRANSCRIPT:", chunk.text()});
}

// Gives one line of sentences in place of labelled blocks and does not look at the chunk's text.
// Example: no persona, no plan, a default pace of 1.0, natural pauses and both options off give
// "Medium pace. Use natural pauses."
std::string PromptBuilder::build_chunk_style(const VoiceProfile& voice_profile,
                                             const SynthesisOptions& synthesis_options,
                                             std::string_view persona,
                                             const ProsodyAnalysis* prosody_analysis) const {
    std::vector<std::string> sentences;
    const std::string trimmed_persona = utf8::trim(persona);
    if (!trimmed_persona.empty()) {
        sentences.push_back(trimmed_persona);
    }
    if (options_.inject_language_hints) {
        sentences.push_back(language_sentence(voice_profile.language_profile()));
    }
    // The plan's pace for this chunk replaces the profile's general one.
    const double pace = prosody_analysis != nullptr ? prosody_analysis->recommended_pace
                                                    : voice_profile.default_pace();
    std::string delivery = std::string(pace_word(pace)) + " pace";
    if (prosody_analysis != nullptr) {
        // The enum's text form uses underscores; hyphens let it read as an adjective in the
        // sentence.
        delivery +=
            ", " + prosody_analysis->rhythm_type + " rhythm, " +
            utf8::replace_all(to_text(prosody_analysis->sentence_ending_softness), "_", "-") +
            " sentence endings";
    }
    sentences.push_back(delivery + ".");
    // There is no default case: a policy added to the enum gets no sentence until it has a case
    // here.
    switch (synthesis_options.pause_policy()) {
        case PausePolicy::STRICT_PUNCTUATION:
            sentences.emplace_back("Pause only at punctuation.");
            break;
        case PausePolicy::MINIMAL:
            sentences.emplace_back("Keep pauses short.");
            break;
        case PausePolicy::NATURAL:
            sentences.emplace_back("Use natural pauses.");
            break;
    }
    // One sentence covers all the breaks, however many there are. They are recognised by the
    // hint's reason, not by its pause type.
    if (prosody_analysis != nullptr &&
        std::any_of(prosody_analysis->pause_hints.begin(), prosody_analysis->pause_hints.end(),
                    [](const PauseHint& hint) { return hint.reason == PARAGRAPH_BREAK_REASON; })) {
        sentences.emplace_back("Pause longer at each blank line, where a new paragraph starts.");
    }
    if (prosody_analysis != nullptr && !prosody_analysis->emphasis_hints.empty()) {
        std::vector<std::string> words;
        // The minimum keeps the index in range when there are fewer than four hints.
        for (std::size_t i = 0;
             i < std::min(kMaxEmphasisHints, prosody_analysis->emphasis_hints.size()); ++i) {
            words.push_back(prosody_analysis->emphasis_hints[i].text);
        }
        sentences.push_back("Stress: " + utf8::join(words, ", ") + ".");
    }
    if (options_.inject_style_constraints) {
        sentences.emplace_back("Keep the same timbre, pitch and tone throughout.");
    }
    return utf8::join(sentences, " ");
}

// Assembles the blocks in a fixed order. The header, rules, voice profile, delivery style and
// deterministic controls are always present; the language, voice locks, mood and continuity blocks
// depend on the builder's options, and the prosody block on a plan being given.
std::string PromptBuilder::build_chunk_instructions(
    const Chunk& chunk, const VoiceProfile& voice_profile, const VoiceIdentity& voice_identity,
    const SynthesisOptions& synthesis_options,
    const std::optional<std::string>& preceding_chunk_tail, int total_chunks,
    const ProsodyAnalysis* prosody_analysis) const {
    std::vector<std::string> blocks;
    blocks.push_back(template_.to_header_block());
    blocks.push_back(template_.to_rules_block());

    // The profile's own id comes first, then the identity's, then "auto". An identity id that is
    // present but empty also ends as "auto", so the line never has an empty value.
    std::string voice_id = voice_profile.voice_id();
    if (voice_id.empty()) {
        voice_id = voice_identity.profile_id().value_or("");
    }
    if (voice_id.empty()) {
        voice_id = "auto";
    }
    // The fingerprint is shortened to its first 16 characters; substr accepts a shorter one and
    // takes all of it.
    blocks.push_back(block({
        "VOICE_PROFILE:",
        "profile_name=" + voice_profile.name(),
        "profile_version=" + voice_profile.version(),
        "voice_name=" + voice_identity.voice_name(),
        "model=" + voice_identity.model(),
        "voice_id=" + voice_id,
        "fingerprint=" + voice_identity.lock_fingerprint().substr(0, 16),
    }));

    if (options_.inject_language_hints) {
        const LanguageProfile& language = voice_profile.language_profile();
        std::vector<std::string> lines = {
            "LANGUAGE & LOCALITY:",
            "primary_language=" + language.primary_language,
            "accent=" + language.accent,
        };
        // Left out when the list is empty, so that no key appears without a value.
        if (!language.secondary_languages.empty()) {
            lines.push_back("secondary_languages=" +
                            utf8::join(language.secondary_languages, ", "));
        }
        blocks.push_back(block(lines));
    }

    blocks.push_back(block({
        "DELIVERY_STYLE:",
        "gender_style=" + to_text(voice_profile.gender_style()),
        "narration_tone=" + to_text(voice_profile.narration_tone()),
        "base_pace=" + repr_text(voice_profile.default_pace()),
        "temperature=" + repr_text(synthesis_options.temperature()),
        "speaking_rate=" + repr_text(synthesis_options.speaking_rate()),
        "style_strength=" + repr_text(synthesis_options.style_strength()),
        "pause_policy=" + to_text(synthesis_options.pause_policy()),
    }));

    if (options_.inject_style_constraints) {
        const std::string constraints = voice_identity.constraints_text();
        // With no constraints the heading goes as well; a lone VOICE_LOCKS line would announce
        // nothing.
        if (!constraints.empty()) {
            blocks.push_back(block({"VOICE_LOCKS:", constraints}));
        }
    }

    if (prosody_analysis != nullptr) {
        const ProsodyAnalysis& plan = *prosody_analysis;
        std::vector<std::string> lines = {
            "PROSODY_HINTS:",
            "pace=" + fixed_text(plan.recommended_pace, 2),
            "rhythm=" + plan.rhythm_type,
            "sentence_ending=" + to_text(plan.sentence_ending_softness),
        };
        // Each hint reads as its type, "@" and its position, so a hint at position 42 ends in
        // "@42". The first four are taken in the plan's order.
        if (!plan.pause_hints.empty()) {
            std::vector<std::string> parts;
            for (std::size_t i = 0; i < std::min(kMaxPauseHints, plan.pause_hints.size()); ++i) {
                const PauseHint& hint = plan.pause_hints[i];
                parts.push_back(to_text(hint.pause_type) + "@" + std::to_string(hint.position));
            }
            lines.push_back("pause_hints=" + utf8::join(parts, ", "));
            // The paragraph breaks, wherever they fall among the hints shown.
            std::vector<std::string> breaks;
            // Goes through all the hints, not just the first four, so a break that is seventh in
            // the list is still reported.
            for (const PauseHint& hint : plan.pause_hints) {
                if (hint.reason == PARAGRAPH_BREAK_REASON) {
                    breaks.push_back(std::to_string(hint.position));
                }
            }
            if (!breaks.empty()) {
                // The separator carries the prefix for every position after the first: breaks at
                // 120 and 340 give "paragraph_pauses=long@120, long@340".
                lines.push_back("paragraph_pauses=long@" + utf8::join(breaks, ", long@"));
            }
        }
        if (!plan.emphasis_hints.empty()) {
            std::vector<std::string> parts;
            for (std::size_t i = 0; i < std::min(kMaxEmphasisHints, plan.emphasis_hints.size());
                 ++i) {
                const EmphasisHint& hint = plan.emphasis_hints[i];
                parts.push_back(hint.text + "(" + to_text(hint.level) + ")");
            }
            lines.push_back("emphasis=" + utf8::join(parts, ", "));
        }
        if (!plan.notes.empty()) {
            // Copies at most the first two notes; the minimum keeps the end iterator inside the
            // list.
            const std::vector<std::string> notes(
                plan.notes.begin(),
                plan.notes.begin() + static_cast<long>(std::min(kMaxNotes, plan.notes.size())));
            lines.push_back("notes=" + utf8::join(notes, "; "));
        }
        blocks.push_back(block(lines));
    }

    // Only the two range figures come from the voice profile; the other lines are the same in
    // every prompt.
    if (options_.inject_mood) {
        blocks.push_back(block({
            "EMOTIONAL_TONE:",
            "emotion_min=" + std::to_string(voice_profile.emotional_range().minimum()),
            "emotion_max=" + std::to_string(voice_profile.emotional_range().maximum()),
            "consistency=STRICT",
            "avoid_harsh_tone=YES",
            "prefer_natural_cadence=YES",
        }));
    }

    // The chunk index is written as the chunk gives it, with no offset added. The optional lines
    // below need a value that is both present and not empty.
    if (options_.inject_continuity) {
        std::vector<std::string> lines = {
            "CONTINUITY:",
            "chunk_index=" + std::to_string(chunk.index()),
            "total_chunks=" + std::to_string(total_chunks),
            "semantic_boundary=" + to_text(chunk.semantic_boundary_type()),
        };
        if (chunk.pause_hint() && !chunk.pause_hint()->empty()) {
            lines.push_back("pause_hint=" + *chunk.pause_hint());
        }
        // A tail from the document walk already fits in 60 characters. The cut matters for callers
        // that pass a tail of their own, of which the first 60 are kept.
        if (preceding_chunk_tail && !preceding_chunk_tail->empty()) {
            lines.push_back("preceding_context=" +
                            utf8::left(*preceding_chunk_tail, kContextChars));
        }
        if (chunk.carry_over_context() && !chunk.carry_over_context()->empty()) {
            lines.push_back("carry_over_context=" +
                            utf8::left(*chunk.carry_over_context(), kContextChars));
        }
        // Stated in every continuity block, so that the first chunk asks for the same steady voice
        // as the later ones.
        lines.push_back("maintain_voice_character=YES");
        lines.push_back("reset_voice=NO");
        blocks.push_back(block(lines));
    }

    // Only the consistency mode varies; the other controls are fixed.
    blocks.push_back(block({
        "DETERMINISTIC_CONTROLS:",
        "consistency_mode=" + to_text(synthesis_options.consistency_mode()),
        "seed_based=YES",
        "pitch_stability=STRICT",
        "energy_consistency=STRICT",
        "phoneme_precision=YES",
    }));

    // Each block already ends its last line, so the joining line feed becomes a blank line between
    // blocks, and the final one a blank line before whatever is appended.
    return utf8::join(blocks, "\n") + "\n";
}

// Collects every problem found and does not stop at the first, except for an empty prompt, where
// the remaining checks would only repeat the same fact. Text from build_chunk_instructions alone
// is reported as lacking TRANSCRIPT, since that block is added by build_chunk_prompt.
PromptValidation PromptBuilder::validate_prompt(std::string_view prompt) const {
    PromptValidation result;
    if (prompt.empty()) {
        result.errors.push_back("Prompt is empty");
        return result;
    }
    for (const char* section : {"VOICE_PROFILE:", "DELIVERY_STYLE:", "TRANSCRIPT:"}) {
        if (prompt.find(section) == std::string_view::npos) {
            result.errors.push_back(std::string("Missing required section: ") + section);
        }
    }
    const std::string header = "[" + template_.header + "]";
    if (prompt.find(header) == std::string_view::npos) {
        result.errors.push_back("Missing or incorrect header: " + header);
    }
    // An empty chunk text leaves the heading followed directly by two line feeds, which is what
    // this looks for. A transcript that begins with a blank line matches too, while one that opens
    // with "[" on the next line is accepted.
    if (prompt.find("TRANSCRIPT:\n[") == std::string_view::npos &&
        prompt.find("TRANSCRIPT:\n\n") != std::string_view::npos) {
        result.errors.push_back("Transcript section appears to be empty");
    }
    result.valid = result.errors.empty();
    return result;
}

// Without a spec the defaults of PromptSpec apply. The profile text is trimmed once here, so every
// prompt built later carries the same text.
SimplePromptBuilder::SimplePromptBuilder(std::string_view profile_text,
                                         std::optional<PromptSpec> spec)
    : profile_text_(utf8::trim(profile_text)), spec_(spec.value_or(PromptSpec{})) {}

// Uses a fixed layout with its own header and transcript marker. It writes no VOICE_PROFILE or
// DELIVERY_STYLE section, so it is not the form PromptBuilder::validate_prompt expects. A missing
// or empty hash is written as "none", and a total below 1 is shown as 1: chunk 1 of 0 reads
// "chunk=1/1".
std::string SimplePromptBuilder::build(std::string_view text, int chunk_index, int total_chunks,
                                       std::string_view continuity_hint) const {
    std::vector<std::string> lines = {
        "[AUDIO_PROFILE_V2]",
        "RULES:",
        "1) Follow the audio profile exactly.",
        "2) Read the transcript exactly as written.",
        "3) Do not add or remove words.",
        "4) Do not change speaking style mid-way.",
        "5) Continue seamlessly across chunks (same voice, pace, tone).",
        "",
        "PROFILE_ID:",
        "name=" + spec_.profile_name,
        "version=" + spec_.profile_version,
        "hash=" + (spec_.profile_hash && !spec_.profile_hash->empty() ? *spec_.profile_hash
                                                                      : std::string("none")),
        "",
        "CONTINUITY:",
        "chunk=" + std::to_string(chunk_index) + "/" + std::to_string(std::max(1, total_chunks)),
        "continue_seamlessly=YES",
        "reset_voice=NO",
    };
    // The flag line always appears; the hint's own text follows it on the next line only when
    // there is one.
    if (!continuity_hint.empty()) {
        lines.push_back("context_hint=YES");
        lines.emplace_back(continuity_hint);
    } else {
        lines.push_back("context_hint=NO");
    }
    lines.push_back("");
    lines.push_back("PROFILE:");
    lines.push_back(profile_text_);
    lines.push_back("");
    lines.push_back("[TRANSCRIPT_V2]");
    lines.emplace_back(text);
    // The empty last element makes the join end the transcript with a line feed.
    lines.push_back("");
    return utf8::join(lines, "\n");
}

}  // namespace quillsong
