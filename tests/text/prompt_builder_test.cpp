/*
 * Checks the exact text that two prompt builders produce for speech synthesis. Small factories
 * supply a fixed voice profile, voice identity, options and chunks, so the literals set there come
 * back in the expected prompts. The layout tests compare whole prompts byte for byte; the others
 * mostly search for fragments, often with newlines around them so that a match covers whole lines
 * and block borders. A PromptBuilder also validates prompts, against the header of its own
 * template. A change of wording, block order or blank lines in the builders has to be matched
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/services/prompt_builder.h"
#include "quillsong/common/utf8.h"

namespace quillsong {
namespace {

// profile() lists "en" as secondary language, while profile({}) passes an empty vector instead of
// the default; OptionalBlocks uses that to get a prompt without the secondary_languages line. The
// name, version and pace come back as profile_name, profile_version and base_pace.
VoiceProfile profile(std::vector<std::string> secondary = {"en"}) {
    return VoiceProfile(VoiceProfileFields{
        .name = "teacher_strict",
        .version = "2.0",
        .voice_name = "Charon",
        .instructions = "Speak calmly.",
        .narration_tone = NarrationTone::TEACHER,
        .default_pace = 0.98,
        .language_profile = {.primary_language = "km", .secondary_languages = secondary},
    });
}

// With false, both constraint lists stay empty, and the builder then drops the whole VOICE_LOCKS
// block rather than print a bare heading.
VoiceIdentity identity(bool with_constraints = true) {
    VoiceIdentityFields f{
        .model = "gemini-tts", .voice_name = "Charon", .profile_name = "teacher_strict"};
    if (with_constraints) {
        f.timbre_lock_hints = {"stable_timbre", "no_voice_reset"};
        f.tone_constraints = {"consistent_tone"};
    }
    return VoiceIdentity(f);
}

// The speaking rate of 1.0 must be printed as "1.0", so the builder keeps one decimal even for
// whole numbers.
SynthesisOptions options() {
    return SynthesisOptions(SynthesisOptionsFields{.temperature = 0.15,
                                                   .speaking_rate = 1.0,
                                                   .pause_policy = PausePolicy::STRICT_PUNCTUATION,
                                                   .style_strength = 0.7,
                                                   .consistency_mode = ConsistencyMode::HARD_LOCK});
}

// The whole text is also handed over as carry-over context, so any shortening seen in a prompt was
// done by the builder.
Chunk chunk(int index, const std::string& text,
            SemanticBoundaryType boundary = SemanticBoundaryType::PARAGRAPH) {
    return Chunk(ChunkFields{.index = index,
                             .text = text,
                             .semantic_boundary_type = boundary,
                             .carry_over_context = text,
                             .pause_hint = "long_pause"});
}

TEST(PromptBuilder, OneChunkDocumentLayout) {
    // Kept in a variable because the expected text needs the fingerprint of the same identity that
    // goes into the prompt, which shows its first 16 characters.
    const VoiceIdentity id = identity();
    const auto prompts =
        PromptBuilder().build_document_prompts({chunk(1, "សួស្តី API។")}, profile(), id, options());
    ASSERT_EQ(prompts.size(), 1u);
    // A lone chunk gets no preceding_context line, and without a prosody plan no PROSODY_HINTS
    // block stands before EMOTIONAL_TONE. One blank line parts the blocks, and a single newline
    // ends the prompt.
    const std::string expected =
        "[QUILLSONG_COMPANY_PROFILE_V3]\n"
        "\n"
        "RULES:\n"
        "1) Follow the voice profile exactly.\n"
        "2) Read the transcript exactly as written.\n"
        "3) Do not add, remove, or modify words.\n"
        "4) Maintain consistent speaking style throughout.\n"
        "5) Preserve all punctuation and emphasis marks.\n"
        "6) Continue seamlessly across chunks with same voice character.\n"
        "\n"
        "VOICE_PROFILE:\n"
        "profile_name=teacher_strict\n"
        "profile_version=2.0\n"
        "voice_name=Charon\n"
        "model=gemini-tts\n"
        "voice_id=Charon\n"
        "fingerprint=" +
        id.lock_fingerprint().substr(0, 16) +
        "\n"
        "\n"
        "LANGUAGE & LOCALITY:\n"
        "primary_language=km\n"
        "accent=neutral\n"
        "secondary_languages=en\n"
        "\n"
        "DELIVERY_STYLE:\n"
        "gender_style=neutral\n"
        "narration_tone=teacher\n"
        "base_pace=0.98\n"
        "temperature=0.15\n"
        "speaking_rate=1.0\n"
        "style_strength=0.7\n"
        "pause_policy=strict_punctuation\n"
        "\n"
        "VOICE_LOCKS:\n"
        "TIMBRE_LOCK_HINTS: stable_timbre | no_voice_reset\n"
        "TONE_CONSTRAINTS: consistent_tone\n"
        "\n"
        "EMOTIONAL_TONE:\n"
        "emotion_min=20\n"
        "emotion_max=40\n"
        "consistency=STRICT\n"
        "avoid_harsh_tone=YES\n"
        "prefer_natural_cadence=YES\n"
        "\n"
        "CONTINUITY:\n"
        "chunk_index=1\n"
        "total_chunks=1\n"
        "semantic_boundary=paragraph\n"
        "pause_hint=long_pause\n"
        "carry_over_context=សួស្តី API។\n"
        "maintain_voice_character=YES\n"
        "reset_voice=NO\n"
        "\n"
        "DETERMINISTIC_CONTROLS:\n"
        "consistency_mode=hard_lock\n"
        "seed_based=YES\n"
        "pitch_stability=STRICT\n"
        "energy_consistency=STRICT\n"
        "phoneme_precision=YES\n"
        "\n"
        "TRANSCRIPT:\n"
        "សួស្តី API។\n";
    EXPECT_EQ(prompts[0], expected);
    // Ties the layout to the validator: a required heading renamed in only one of them fails here.
    EXPECT_TRUE(PromptBuilder().validate_prompt(prompts[0]).valid);
}

TEST(PromptBuilder, PrecedingContextAndCarryOverAreCut) {
    const std::string forty(40, 'a');
    // The Khmer full stop is one character but three bytes in UTF-8, so this text has 71
    // characters and 73 bytes. A cut that counted bytes would leave 57 letters before the mark in
    // the third prompt, not 59.
    const std::string long_text = std::string(70, 'b') + "។";
    const auto prompts = PromptBuilder().build_document_prompts(
        {chunk(1, forty + "   ", SemanticBoundaryType::SENTENCE), chunk(2, long_text),
         chunk(3, "end")},
        profile(), identity(), options());
    // A wrong count must end the test here, since the checks below index up to prompts[2].
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[0].find("preceding_context="), std::string::npos);
    // Chunk 1 has 43 characters, which fits the limit of 60, so nothing is cut; its three trailing
    // spaces are trimmed off.
    EXPECT_NE(prompts[1].find("\npreceding_context=" + forty + "\n"), std::string::npos);
    EXPECT_NE(prompts[1].find("\ntotal_chunks=3\n"), std::string::npos);
    // Carry-over context is cut at the other end: the first 60 of the 71 characters stay, so the
    // closing mark is lost.
    EXPECT_NE(prompts[1].find("\ncarry_over_context=" + std::string(60, 'b') + "\n"),
              std::string::npos);
    // The tail of a long chunk is its last 60 characters, Khmer full stop included.
    EXPECT_NE(prompts[2].find("\npreceding_context=" + std::string(59, 'b') + "។\n"),
              std::string::npos);
}

TEST(PromptBuilder, OptionalBlocks) {
    const PromptBuilder lean(PromptTemplate{}, {.inject_mood = false,
                                                .inject_continuity = false,
                                                .inject_language_hints = false,
                                                .inject_style_constraints = true});
    const std::string prompt =
        lean.build_chunk_prompt(chunk(1, "x"), profile(), identity(), options());
    // Three of these blocks are switched off by the flags above; PROSODY_HINTS is missing because
    // no plan is passed.
    for (const char* absent :
         {"LANGUAGE & LOCALITY:", "EMOTIONAL_TONE:", "CONTINUITY:", "PROSODY_HINTS:"}) {
        EXPECT_EQ(prompt.find(absent), std::string::npos) << absent;
    }
    EXPECT_NE(prompt.find("\n\nVOICE_LOCKS:\n"), std::string::npos);
    EXPECT_NE(prompt.find("phoneme_precision=YES\n\nTRANSCRIPT:\nx\n"), std::string::npos);

    // No constraints: no voice-locks block; no secondary languages: no such line.
    const std::string bare =
        PromptBuilder().build_chunk_prompt(chunk(1, "x"), profile({}), identity(false), options());
    EXPECT_EQ(bare.find("VOICE_LOCKS:"), std::string::npos);
    EXPECT_EQ(bare.find("secondary_languages="), std::string::npos);
}

TEST(PromptBuilder, ProsodyBlockShowsTheFirstHints) {
    ProsodyAnalysis plan;
    plan.recommended_pace = 0.955;
    plan.rhythm_type = "deliberate";
    plan.sentence_ending_softness = SentenceEndingSoftness::VERY_SOFT;
    // Six hints at positions 10 to 60 go in and the prompt shows the first four. The MEDIUM one in
    // fourth place proves that each entry prints its own type.
    for (int i = 1; i <= 6; ++i) {
        plan.pause_hints.push_back(
            {i * 10, i == 4 ? PauseType::MEDIUM : PauseType::SHORT, 150, ""});
    }
    plan.emphasis_hints = {{"API", EmphasisLevel::MEDIUM, ""}, {"must", EmphasisLevel::STRONG, ""}};
    // One note more than the prompt prints, so "three" must not appear.
    plan.notes = {"one", "two", "three"};
    const std::string prompt = PromptBuilder().build_chunk_prompt(
        chunk(1, "x"), profile(), identity(), options(), std::nullopt, 1, &plan);
    EXPECT_NE(prompt.find("\n\nPROSODY_HINTS:\n"
                          "pace=0.95\n"  // 0.955 is stored a little below
                          "rhythm=deliberate\n"
                          "sentence_ending=very_soft\n"
                          "pause_hints=short@10, short@20, short@30, medium@40\n"
                          "emphasis=API(medium), must(strong)\n"
                          "notes=one; two\n"
                          "\nEMOTIONAL_TONE:\n"),
              std::string::npos)
        << prompt;
}

TEST(PromptBuilder, TemplateVersionAndValidation) {
    EXPECT_EQ(PromptBuilder().template_version(), "3.0");
    PromptTemplate old;
    old.header = "COMPANY_PROFILE_V2";
    const PromptBuilder builder(old);
    // Replacing only the header changes the reported version, and the result is "1.0": the number
    // is not read from the V2 in the name.
    EXPECT_EQ(builder.template_version(), "1.0");
    EXPECT_EQ(old.to_header_block(), "[COMPANY_PROFILE_V2]\n");

    // An empty prompt yields this single error; the missing sections are not listed as well.
    auto v = builder.validate_prompt("");
    EXPECT_FALSE(v.valid);
    EXPECT_EQ(v.errors, (std::vector<std::string>{"Prompt is empty"}));
    // Errors are collected, not stopped at the first: sections, then header, then transcript. The
    // V3 header is wrong here because this builder's template carries the V2 one, and a TRANSCRIPT
    // heading followed by blank lines counts as empty.
    v = builder.validate_prompt("[QUILLSONG_COMPANY_PROFILE_V3]\nTRANSCRIPT:\n\n");
    EXPECT_EQ(v.errors, (std::vector<std::string>{
                            "Missing required section: VOICE_PROFILE:",
                            "Missing required section: DELIVERY_STYLE:",
                            "Missing or incorrect header: [COMPANY_PROFILE_V2]",
                            "Transcript section appears to be empty",
                        }));
    // The header and these three headings are enough; blocks such as RULES are not required. A
    // transcript that starts with a bracket still counts as content.
    v = builder.validate_prompt(
        "[COMPANY_PROFILE_V2]\nVOICE_PROFILE:\nDELIVERY_STYLE:\nTRANSCRIPT:\n[x]\n\n");
    EXPECT_TRUE(v.valid);
}

TEST(SimplePromptBuilder, Layout) {
    const SimplePromptBuilder builder("  Calm teacher voice. \n");
    // A total of 0 is printed as 1, giving "1/1". The profile text is trimmed, and without a spec
    // the id falls back to custom, 0 and none.
    EXPECT_EQ(builder.build("Hello", 1, 0),
              "[AUDIO_PROFILE_V2]\n"
              "RULES:\n"
              "1) Follow the audio profile exactly.\n"
              "2) Read the transcript exactly as written.\n"
              "3) Do not add or remove words.\n"
              "4) Do not change speaking style mid-way.\n"
              "5) Continue seamlessly across chunks (same voice, pace, tone).\n"
              "\n"
              "PROFILE_ID:\n"
              "name=custom\n"
              "version=0\n"
              "hash=none\n"
              "\n"
              "CONTINUITY:\n"
              "chunk=1/1\n"
              "continue_seamlessly=YES\n"
              "reset_voice=NO\n"
              "context_hint=NO\n"
              "\n"
              "PROFILE:\n"
              "Calm teacher voice.\n"
              "\n"
              "[TRANSCRIPT_V2]\n"
              "Hello\n");
    const SimplePromptBuilder with_spec("p", PromptSpec{"teacher", "2.0", "abc"});
    // A context text turns context_hint to YES and is written on the line right after it, still
    // inside the CONTINUITY block.
    const std::string prompt = with_spec.build("t", 2, 3, "previous words");
    EXPECT_NE(prompt.find("name=teacher\nversion=2.0\nhash=abc\n"), std::string::npos);
    EXPECT_NE(prompt.find("chunk=2/3\n"), std::string::npos);
    EXPECT_NE(prompt.find("context_hint=YES\nprevious words\n\nPROFILE:"), std::string::npos);
}

}  // namespace
}  // namespace quillsong
