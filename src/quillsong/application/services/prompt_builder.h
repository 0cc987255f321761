#pragma once

// PromptBuilder: builds the plain-text prompt the speech model receives for every chunk: a header
// tag, numbered reading rules, blocks of "name=value" lines (voice profile, language, delivery
// style, voice locks, prosody hints, emotional band, continuity with the neighbouring chunks,
// deterministic controls) and finally the chunk's transcript. Blocks are separated by one empty
// line; the prompt ends with the transcript and one line feed.
//
// Values are written as texts, enumeration tags and whole numbers; decimals in their shortest form
// that reads back the same, always with a fraction ("1.0", "0.85"); the prosody pace with two
// decimals.
//
// Models that speak every word they get take no prompt: for them the builder writes a short
// natural-language style instead (build_chunk_style) from the same profile, language, pacing and
// prosody data, with no "name=value" lines and no rules.
//
// SimplePromptBuilder is the older, simpler layout ("[AUDIO_PROFILE_V2]"); runs do not use it.
//
// Builders are immutable; building never fails for valid records and may happen on any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/application/dto/prosody_analysis.h"
#include "quillsong/domain/entities/chunk.h"
#include "quillsong/domain/value_objects/synthesis_options.h"
#include "quillsong/domain/value_objects/voice_identity.h"
#include "quillsong/domain/value_objects/voice_profile.h"

namespace quillsong {

struct PromptTemplate {
    std::string header = "QUILLSONG_COMPANY_PROFILE_V3";
    std::vector<std::string> rules = {
        "Follow the voice profile exactly.",
        "Read the transcript exactly as written.",
        "Do not add, remove, or modify words.",
        "Maintain consistent speaking style throughout.",
        "Preserve all punctuation and emphasis marks.",
        "Continue seamlessly across chunks with same voice character.",
    };

    // "[<header>]\n"
    std::string to_header_block() const;
    // "RULES:\n1) <rule>\n2) <rule>\n..."
    std::string to_rules_block() const;
};

// The result of validate_prompt.
struct PromptValidation {
    bool valid = false;
    std::vector<std::string> errors;
};

// Which optional blocks a PromptBuilder writes.
struct PromptBuilderOptions {
    bool inject_mood = true;               // the emotional-tone block
    bool inject_continuity = true;         // the continuity block
    bool inject_language_hints = true;     // the language block
    bool inject_style_constraints = true;  // the voice-locks block
};

class PromptBuilder {
  public:
    using Options = PromptBuilderOptions;

    PromptBuilder() : PromptBuilder(PromptTemplate{}, Options{}) {}
    explicit PromptBuilder(PromptTemplate prompt_template, Options options = {})
        : template_(std::move(prompt_template)), options_(options) {}

    const PromptTemplate& prompt_template() const { return template_; }
    const Options& options() const { return options_; }

    // "3.0" when the template header ends with "_V3", else "1.0" (recorded in run traces).
    std::string template_version() const;

    // One prompt per chunk, same order. The i-th plan (when given) goes with the i-th chunk;
    // chunks beyond the plans get none. Every prompt after the first shows the last 60 characters
    // of the chunk before it as its preceding context.
    std::vector<std::string> build_document_prompts(
        const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
        const VoiceIdentity& voice_identity, const SynthesisOptions& synthesis_options,
        const std::vector<ProsodyAnalysis>* prosody_plans = nullptr) const;

    // The prompts of build_document_prompts, each handed to `visit` as it is made and not kept.
    void visit_document_prompts(const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
                                const VoiceIdentity& voice_identity,
                                const SynthesisOptions& synthesis_options,
                                const std::vector<ProsodyAnalysis>* prosody_plans,
                                const std::function<void(const std::string&)>& visit) const;

    std::string build_chunk_prompt(const Chunk& chunk, const VoiceProfile& voice_profile,
                                   const VoiceIdentity& voice_identity,
                                   const SynthesisOptions& synthesis_options,
                                   const std::optional<std::string>& preceding_chunk_tail = {},
                                   int total_chunks = 1,
                                   const ProsodyAnalysis* prosody_analysis = nullptr) const;

    // The prompt of build_chunk_prompt without its transcript block: every block before
    // "TRANSCRIPT:", ending with the empty line that separates blocks.
    std::string build_chunk_instructions(
        const Chunk& chunk, const VoiceProfile& voice_profile, const VoiceIdentity& voice_identity,
        const SynthesisOptions& synthesis_options,
        const std::optional<std::string>& preceding_chunk_tail = {}, int total_chunks = 1,
        const ProsodyAnalysis* prosody_analysis = nullptr) const;

    // build_chunk_instructions for every chunk, as build_document_prompts pairs them.
    std::vector<std::string> build_document_instructions(
        const std::vector<Chunk>& chunks, const VoiceProfile& voice_profile,
        const VoiceIdentity& voice_identity, const SynthesisOptions& synthesis_options,
        const std::vector<ProsodyAnalysis>* prosody_plans = nullptr) const;

    // A direction for verbatim speech models, e.g. "Calm, warm Khmer teacher. Speak Khmer, with
    // English terms in a neutral accent. Medium-slow pace, deliberate rhythm, soft sentence
    // endings. Pause only at punctuation. Stress: API, GitHub. Keep the same timbre, pitch and
    // tone throughout." `persona` is the delivery profile's short description.
    std::string build_chunk_style(const VoiceProfile& voice_profile,
                                  const SynthesisOptions& synthesis_options,
                                  std::string_view persona,
                                  const ProsodyAnalysis* prosody_analysis = nullptr) const;

    // Checks that a prompt has its sections, this builder's header and a transcript. Never throws.
    PromptValidation validate_prompt(std::string_view prompt) const;

  private:
    PromptTemplate template_;
    Options options_;
};

// Profile identity shown by the simple builder.
struct PromptSpec {
    std::string profile_name = "custom";
    std::string profile_version = "0";
    std::optional<std::string> profile_hash;
};

class SimplePromptBuilder {
  public:
    // The profile text is kept with surrounding whitespace removed.
    explicit SimplePromptBuilder(std::string_view profile_text,
                                 std::optional<PromptSpec> spec = std::nullopt);

    const std::string& profile_text() const { return profile_text_; }
    const PromptSpec& spec() const { return spec_; }

    std::string build(std::string_view text, int chunk_index = 1, int total_chunks = 1,
                      std::string_view continuity_hint = {}) const;

  private:
    std::string profile_text_;
    PromptSpec spec_;
};

}  // namespace quillsong
