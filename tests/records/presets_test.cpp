/*
 * Pins down the tables of voices, pacings, languages, narration profiles and models: how keys are
 * looked up, which instruction texts are built, and what users are told about old models. A preset
 * turns its fields into an instruction text, and its fingerprint is a SHA-256 over a fixed set of
 * those data, so a change of wording shows as a new fingerprint. The expected texts are written
 * out in full, and an edit to a preset therefore needs the matching edit here. How tolerant a
 * lookup is differs from table to table, which the tests show side by side.
 */
#include <gtest/gtest.h>

#include <set>

#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/models.h"
#include "quillsong/presets/pacing.h"
#include "quillsong/presets/profiles/profiles.h"
#include "quillsong/presets/voices.h"

namespace quillsong {
namespace {

using namespace presets;

// Copies the names in the order of the list, so that comparing the result checks order as well as
// content.
std::vector<std::string> keys_of(const std::vector<voices::VoicePreset>& list) {
    std::vector<std::string> keys;
    for (const auto& preset : list) {
        keys.emplace_back(preset.name);
    }
    return keys;
}

TEST(Voices, ResolveVoiceName) {
    // Blank input gives the default voice. Keys are found after trimming and without regard to
    // case. A name that is not a key comes back trimmed and is no error, so voices outside the
    // table can still be used.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Puck"},
        {"   ", "Puck"},
        {"  CHARON ", "Charon"},
        {"aoede_story", "Aoede"},
        {"charli_story", "Charli"},
        {" Zubenelgenubi ", "Zubenelgenubi"},  // not a key: trimmed, case kept
        {"puck2", "puck2"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(voices::resolve_voice_name(value), expected) << "'" << value << "'";
    }
}

TEST(Voices, ByCategoryInRegistryOrder) {
    using C = voices::VoiceCategory;
    EXPECT_EQ(keys_of(voices::voices_by_category(C::NARRATION)),
              (std::vector<std::string>{"puck", "fenris", "aoede", "charli"}));
    // The category can also be given as text. That text must match exactly: the capital in
    // \"Narration\" below is refused.
    EXPECT_EQ(keys_of(voices::voices_by_category("documentary")),
              (std::vector<std::string>{"algenib", "achelous", "pegasus"}));
    EXPECT_EQ(keys_of(voices::voices_by_category(C::EDUCATION)),
              (std::vector<std::string>{"kore", "charon"}));
    EXPECT_THROW(voices::voices_by_category("Narration"), InvalidArgumentError);

    // Adds up the voices over all listed categories. A voice whose category is missing from
    // CATEGORIES would leave the sum short of the table's size.
    std::size_t total = 0;
    for (auto category : voices::CATEGORIES) {
        total += voices::voices_by_category(category).size();
    }
    EXPECT_EQ(total, voices::PRESETS.size());
    EXPECT_EQ(voices::PRESETS.size(), 15u);
}

TEST(Voices, GetVoiceAndFingerprint) {
    EXPECT_EQ(voices::get_voice(" Leda ").voice_name, "Leda");
    // This lookup throws for an unknown key, where resolve_voice_name would have handed the name
    // back.
    EXPECT_THROW(voices::get_voice("nobody"), NotFoundError);
    const auto& puck = voices::get_voice("puck");
    // The fields are joined with \"|\", and an empty field keeps its separator, as in
    // \"Puck||Stable\" and at the end. Without that, a text moving from one field to the next
    // could leave the fingerprint unchanged.
    EXPECT_EQ(puck.fingerprint(),
              sha256_hex("puck|1.0|Puck||Stable, clear voice. Ideal for instructional and "
                         "teaching content.|"));
    // A set drops duplicates, so its size equals the table's size exactly when no two voices share
    // a fingerprint.
    std::set<std::string> prints;
    for (const auto& preset : voices::PRESETS) {
        prints.insert(preset.fingerprint());
    }
    EXPECT_EQ(prints.size(), voices::PRESETS.size());
}

TEST(Voices, PreviewSampleIsOneKhmerTeacherGreeting) {
    // The sample of one category serves as the reference; the loop shows that the category makes
    // no difference.
    const std::string_view sample = voices::preview_sample(voices::VoiceCategory::SOCIAL);
    for (auto category : voices::CATEGORIES) {
        EXPECT_EQ(voices::preview_sample(category), sample);
    }
    // Counted in code points, since a Khmer character takes three bytes in UTF-8 and a byte count
    // would be far larger.
    const std::size_t length = utf8::length(sample);
    EXPECT_GE(length, 80u);
    EXPECT_LE(length, 130u);
    EXPECT_TRUE(utf8::ends_with(sample, "។"));
    std::size_t ai = 0;
    // The search goes on two characters after a hit, just past the \"AI\" it found, so no place is
    // counted twice and the loop comes to an end.
    for (std::size_t at = sample.find("AI"); at != std::string_view::npos;
         at = sample.find("AI", at + 2)) {
        ++ai;
    }
    EXPECT_EQ(ai, 3u);
}

TEST(Pacing, ExactKeysOnly) {
    EXPECT_EQ(pacing::get_pacing("teacher_medium").name, "teacher_medium");
    // Pacing keys are neither trimmed nor lowered, unlike voice and language keys: a single blank
    // or capital makes them unknown.
    for (const char* key : {"Teacher_Medium", " teacher_medium", "teacher_medium ", "unknown"}) {
        try {
            pacing::get_pacing(key);
            ADD_FAILURE() << key;
        } catch (const NotFoundError& error) {
            // The message must contain the key just as it was given, blanks included, so the
            // reader can see why it did not match.
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos);
        }
    }
}

TEST(Pacing, Instructions) {
    // The text is put together from sentences chosen by the preset's fields, in a fixed order:
    // pace, pauses, end of the text, chunk boundaries, cadence.
    EXPECT_EQ(pacing::get_pacing("teacher_medium").instructions(),
              "Speak at a steady medium pace with clear articulation. "
              "Pause briefly only at punctuation. Do not insert extra pauses. "
              "Do not speed up near the end. Keep the same pace from start to finish. "
              "Do not reset your voice or pace at chunk boundaries. Continue seamlessly across "
              "chunks. "
              "Keep an instructional classroom cadence (calm, consistent, not theatrical).");
    // Compared with teacher_medium, the sentences on pace, pauses and cadence change, while those
    // on the end and on chunk boundaries are the same.
    EXPECT_EQ(pacing::get_pacing("social_fast").instructions(),
              "Speak slightly faster than normal but remain clear and understandable. "
              "Use natural short pauses mainly at punctuation. Do not add dramatic pauses. "
              "Do not speed up near the end. Keep the same pace from start to finish. "
              "Do not reset your voice or pace at chunk boundaries. Continue seamlessly across "
              "chunks. "
              "Keep a neutral narration cadence (consistent, not emotional).");
    // Switches off what can be switched off: both flags are false, and \"other\" is a value that
    // no sentence belongs to. The pace sentence is what remains, without a trailing space.
    const pacing::PacingPreset bare{.name = "x",
                                    .version = "1.0",
                                    .pace = pacing::Pace::VERY_SLOW,
                                    .target_style = "other",
                                    .pause_policy = "other",
                                    .avoid_speedup_end = false,
                                    .avoid_chunk_reset = false};
    EXPECT_EQ(bare.instructions(), "Speak very slowly with clear articulation.");
    // The fingerprint covers the instruction text alone, so name and version do not enter it.
    EXPECT_EQ(bare.fingerprint(), sha256_hex("Speak very slowly with clear articulation."));
}

TEST(Pacing, ContinuityHintAndTail) {
    // Empty and absent context both give no hint, so the prompt does not get a lead-in with
    // nothing after it.
    EXPECT_EQ(pacing::continuity_hint(""), "");
    EXPECT_EQ(pacing::continuity_hint(std::optional<std::string>()), "");
    EXPECT_EQ(pacing::continuity_hint("ends here."),
              "Continue seamlessly from the previous context (do NOT restart): ends here.");
    EXPECT_EQ(pacing::tail_of("  0123456789 "), "0123456789");
    // Cutting by bytes could split a Khmer character; the last two code points are the consonant
    // and its vowel sign.
    EXPECT_EQ(pacing::tail_of("សួស្តី", 2), "តី");  // code points
    // Trimming comes before cutting. The other way round, the last three characters would be \"ef
    // \" and the result just \"ef\".
    EXPECT_EQ(pacing::tail_of(" abcdef ", 3), "def");
}

TEST(Languages, PickLanguage) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Shares are taken over the characters without blanks. A dominant language is looked for
    // first, which is why the row with 7 Khmer of 10 stays km_teaching despite its digit. When
    // neither dominates, a digit leads to mixed_tech_strict, and without digits the choice is
    // mixed_km_en, which blank text gets too.
    const Case cases[] = {
        {"", "mixed_km_en"},
        {" \n\t ", "mixed_km_en"},
        {"សួស្តីពិភពលោក", "km_teaching"},
        // 20 letters and 2 digits: English dominates, so digits do not matter.
        {"Hello there good friend 42", "en_neutral"},
        // 10 characters: 5 Khmer, 4 Latin, 1 digit.
        {"កខគឃង abcd 1", "mixed_tech_strict"},
        {"សួស្តី abcde", "mixed_km_en"},
        // 7 Khmer of 10 with 2 Latin: exactly 0.7 counts.
        {"ក ខ គ ឃ ង ច ឆ a b 1", "km_teaching"},
        // 7 Latin of 10 with 3 Khmer: Khmer ratio 0.3 is too high for English, digits none.
        {"abcdefg ក ខ គ", "mixed_km_en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languages::pick_language(c.text).name, c.expected) << c.text;
    }
}

TEST(Languages, GetLanguageAndInstructions) {
    // The key is trimmed and lowered before the lookup.
    EXPECT_EQ(languages::get_language("  KM_Teaching ").name, "km_teaching");
    try {
        languages::get_language(" Klingon ");
        ADD_FAILURE();
    } catch (const NotFoundError& error) {
        // The error names the cleaned key, klingon, and not the text that was passed in; pacing
        // errors do the opposite.
        EXPECT_STREQ(error.what(), "Unknown language preset: klingon");
    }
    // This preset reads numbers digit by digit, in contrast to the natural reading of km_teaching
    // below.
    EXPECT_EQ(languages::get_language("mixed_tech_strict").instructions(),
              "This is mixed-language content (Khmer + English). Keep both languages clear and "
              "consistent. Do not change accent or speaking style mid-way. Keep the same voice "
              "identity throughout. Read numbers digit by digit (e.g., 2026 as 2-0-2-6). Do not "
              "translate, paraphrase, or add explanations. Read exactly as written.");
    const auto& km = languages::get_language("km_teaching");
    EXPECT_EQ(km.instructions(),
              "Primary language is Khmer. Speak Khmer naturally and clearly. For English technical "
              "terms inside Khmer, pronounce them clearly and consistently. Do not change accent "
              "or speaking style mid-way. Keep the same voice identity throughout. Read numbers "
              "naturally as commonly spoken. Do not translate, paraphrase, or add explanations. "
              "Read exactly as written.");
    // Here the fingerprint covers name, version, language code and description besides the
    // instructions, so a new description changes it although the spoken instructions stay the
    // same.
    EXPECT_EQ(km.fingerprint(), sha256_hex("km_teaching|1.0|km|" + std::string(km.description) +
                                           "|" + km.instructions()));
    // Takes the branches that the two presets above leave out: English as the primary language, no
    // fixed accent, spelling of unclear terms and numbers as words.
    const languages::LanguagePreset custom{.name = "c",
                                           .version = "1.0",
                                           .primary = "en",
                                           .keep_same_accent = false,
                                           .spell_english_tech_terms = true,
                                           .read_numbers_as = "words"};
    EXPECT_EQ(custom.instructions(),
              "Primary language is English. Speak English clearly with a neutral accent. Keep "
              "overall style consistent. If an English technical term is ambiguous, spell it "
              "letter by letter (only when necessary). Read numbers as words naturally. Do not "
              "translate, paraphrase, or add explanations. Read exactly as written.");
}

TEST(Profiles, TextsAndFingerprints) {
    using profiles::ALL_PROFILES;
    // The loop below uses the same index for names, which has seven entries, so a longer list must
    // stop the test here.
    ASSERT_EQ(ALL_PROFILES.size(), 7u);
    const std::pair<std::string_view, std::string_view> names[] = {
        {"teacher_strict", "2.0"}, {"teacher", "1.0"}, {"general_narration", "1.0"},
        {"documentary", "1.0"},    {"news", "1.0"},    {"storytelling", "1.0"},
        {"social", "1.0"}};
    std::set<std::string> prints;
    for (std::size_t i = 0; i < ALL_PROFILES.size(); ++i) {
        // The list holds pointers to the profiles, hence the extra dereference.
        const auto& profile = *ALL_PROFILES[i];
        EXPECT_EQ(profile.name, names[i].first);
        EXPECT_EQ(profile.version, names[i].second);
        // Only "teacher" lacks the trailing space after its last full stop.
        EXPECT_EQ(utf8::ends_with(profile.instructions, ". "), profile.name != "teacher")
            << profile.name;
        EXPECT_EQ(profile.fingerprint(), sha256_hex(profile.instructions));
        prints.insert(profile.fingerprint());
    }
    // Seven different fingerprints mean that no two profiles have the same text.
    EXPECT_EQ(prints.size(), 7u);

    const auto& strict = profiles::teacher_strict_v2;
    EXPECT_TRUE(utf8::starts_with(strict.instructions,
                                  "You are a professional and kind Cambodian teacher. Speak in "
                                  "Khmer with an educational tone."));
    EXPECT_TRUE(utf8::ends_with(strict.instructions,
                                "Do not reset your voice or style at chunk boundaries. "));
    // The exact length in code points guards the long middle part, which the checks of beginning
    // and end do not cover.
    EXPECT_EQ(utf8::length(strict.instructions), 1546u);
    EXPECT_EQ(profiles::teacher_v1.instructions.back(), '.');

    // A trailing space alone changes the fingerprint.
    const profiles::VoiceProfile trimmed{
        .name = "general_narration",
        .version = "1.0",
        .instructions = profiles::general_narration_v1.instructions.substr(
            0, profiles::general_narration_v1.instructions.size() - 1)};
    // Name and version are the same in both, so the difference comes from the one character cut
    // off. Tidying blanks at the end of a profile therefore counts as a change of the profile.
    EXPECT_NE(trimmed.fingerprint(), profiles::general_narration_v1.fingerprint());
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

namespace models = presets::models;

TEST(ModelCatalogue, GenerationsStatusesAndReplacements) {
    struct Case {
        std::string id;
        models::SpeechGeneration generation;
        models::ModelStatus status;
        // Empty when there is nothing to recommend: for the current models and for an id the table
        // does not have.
        std::string replacement;
        // False marks an id outside the table; such an id still gets a usable model description
        // instead of an error.
        bool known;
    };
    using G = models::SpeechGeneration;
    using S = models::ModelStatus;
    // The last listed id has blanks around it and is still found, so ids are trimmed before the
    // lookup.
    const std::vector<Case> cases = {
        {"gemini-3.8-flash-tts", G::VERBATIM, S::GA, "", true},
        {"gemini-3.8-flash-lite-tts", G::VERBATIM, S::GA, "", true},
        {"gemini-3.1-flash-tts-preview", G::INSTRUCTIONS, S::PREVIEW, "gemini-3.8-flash-lite-tts",
         true},
        {"gemini-2.5-pro-preview-tts", G::INSTRUCTIONS, S::RESTRICTED, "gemini-3.8-flash-tts",
         true},
        {" gemini-2.5-flash-preview-tts ", G::INSTRUCTIONS, S::RESTRICTED, "gemini-3.8-flash-tts",
         true},
        // An id nobody knows never gets instructions it would read aloud.
        {"gemini-9-tts-experimental", G::VERBATIM, S::UNKNOWN, "", false},
    };
    for (const Case& c : cases) {
        const models::SpeechModel model = models::speech_model(c.id);
        EXPECT_EQ(model.generation, c.generation) << c.id;
        EXPECT_EQ(model.status, c.status) << c.id;
        EXPECT_EQ(model.replacement, c.replacement) << c.id;
        EXPECT_EQ(model.known, c.known) << c.id;
        // Verbatim models refuse sampling parameters and answer WAV.
        if (c.generation == G::VERBATIM) {
            EXPECT_FALSE(model.accepts_sampling) << c.id;
            EXPECT_EQ(model.answer, models::AnswerFormat::WAV) << c.id;
        }
    }
    // Keeps the default from pointing to a model that is in preview, restricted or gone.
    EXPECT_EQ(models::speech_model(models::kDefaultSpeechModel).status, S::GA);
}

TEST(ModelCatalogue, UnavailableMessagesNameTheReplacementAndTheSetting) {
    // This message says \"no longer available\" even for a model with restricted status; the
    // wording for restricted ones comes from a separate function further down.
    EXPECT_EQ(models::unavailable_speech_model_message("gemini-2.5-pro-preview-tts"),
              "The speech model gemini-2.5-pro-preview-tts is no longer available. Choose "
              "gemini-3.8-flash-tts (Settings, --model, or DEFAULT_MODEL).");
    EXPECT_EQ(models::unavailable_speech_model_message("gemini-3.1-flash-tts-preview"),
              "The speech model gemini-3.1-flash-tts-preview is no longer available. Choose "
              "gemini-3.8-flash-lite-tts (Settings, --model, or DEFAULT_MODEL).");
    // The default itself gone: the other current model is named, never the same one.
    EXPECT_EQ(models::unavailable_speech_model_message("gemini-3.8-flash-tts"),
              "The speech model gemini-3.8-flash-tts is no longer available. Choose "
              "gemini-3.8-flash-lite-tts (Settings, --model, or DEFAULT_MODEL).");
    // The 2.5 text models: restricted to older projects; the replacement and the setting named.
    EXPECT_EQ(models::unavailable_text_model_message("gemini-2.5-flash", "TEXT_MODEL"),
              "The text model gemini-2.5-flash is not available to this project (it is kept for "
              "projects that used it before). Choose gemini-3.8-flash (TEXT_MODEL).");
    // The \"models/\" prefix is accepted on input and left out of the message. The setting's name
    // is passed in by the caller and repeated at the end, so the reader knows what to change.
    EXPECT_EQ(models::unavailable_text_model_message("models/gemini-3.1-flash-lite-preview",
                                                     "REWRITE_MODEL"),
              "The text model gemini-3.1-flash-lite-preview is no longer available. Choose "
              "gemini-3.1-flash-lite (REWRITE_MODEL).");
    // An id the table does not know: the setting's own default is named.
    EXPECT_EQ(models::unavailable_text_model_message("gemini-9-flash", "REWRITE_MODEL"),
              "The text model gemini-9-flash is no longer available. Choose gemini-3.5-flash-lite "
              "(REWRITE_MODEL).");
    // The same model as in the first check, now with the reason that it is kept for projects that
    // used it before. The caller picks the function that fits the failure.
    EXPECT_EQ(models::restricted_speech_model_message("gemini-2.5-pro-preview-tts"),
              "The speech model gemini-2.5-pro-preview-tts is not available to this project (it "
              "is kept for projects that used it before). Choose gemini-3.8-flash-tts (Settings, "
              "--model, or DEFAULT_MODEL).");
    // The question covers text models and speech models alike.
    EXPECT_TRUE(models::is_restricted_model("gemini-2.5-flash"));
    EXPECT_TRUE(models::is_restricted_model("gemini-2.5-flash-preview-tts"));
    EXPECT_FALSE(models::is_restricted_model("gemini-3.8-flash"));
}

TEST(ModelCatalogue, TextModelsUsesDefaultsAndSampling) {
    using S = models::ModelStatus;
    using U = models::TextUse;
    struct Case {
        std::string id;
        S status;
        std::string replacement;
        bool accepts_sampling;
    };
    // ROUTED, SHUT_DOWN and RESTRICTED models name a replacement; GA and unknown ones do not.
    // Sampling is a property of the model and does not follow from its status: among the GA models
    // the two lite ones accept it and the others refuse it. An unknown id is treated as refusing
    // it.
    const std::vector<Case> cases = {
        {"gemini-3.8-flash", S::GA, "", false},
        {"gemini-3.6-flash", S::GA, "", false},
        {"gemini-3.5-flash-lite", S::GA, "", true},
        {"gemini-3.1-flash-lite", S::GA, "", true},
        {"gemini-3.7-flash", S::ROUTED, "gemini-3.8-flash", false},
        {"gemini-3.5-flash", S::ROUTED, "gemini-3.6-flash", false},
        {"gemini-3.1-flash-lite-preview", S::SHUT_DOWN, "gemini-3.1-flash-lite", true},
        {"models/gemini-2.5-flash", S::RESTRICTED, "gemini-3.8-flash", true},
        {"gemini-2.5-flash-lite", S::RESTRICTED, "gemini-3.5-flash-lite", true},
        {"gemini-9-flash", S::UNKNOWN, "", false},
    };
    for (const Case& c : cases) {
        const models::TextModel model = models::text_model(c.id);
        EXPECT_EQ(model.status, c.status) << c.id;
        EXPECT_EQ(model.replacement, c.replacement) << c.id;
        EXPECT_EQ(model.accepts_sampling, c.accepts_sampling) << c.id;
        // A model is known exactly when its status is not UNKNOWN; the two must not drift apart.
        EXPECT_EQ(model.known, c.status != S::UNKNOWN) << c.id;
    }
    // Every use has a current GA default, and the setting that chooses it.
    struct Use {
        U use;
        std::string model;
        std::string setting;
    };
    // Uses that share a setting must share a default as well, because the setting holds one model
    // for all of them. LISTENING has its own setting although its default is currently the same as
    // that of TEXT_MODEL.
    for (const Use& u : {Use{U::REWRITE, "gemini-3.5-flash-lite", "REWRITE_MODEL"},
                         Use{U::VIDEO_PROMPTS, "gemini-3.5-flash-lite", "REWRITE_MODEL"},
                         Use{U::ADAPTATION, "gemini-3.8-flash", "TEXT_MODEL"},
                         Use{U::OCR, "gemini-3.8-flash", "TEXT_MODEL"},
                         Use{U::TRANSCRIPTION, "gemini-3.8-flash", "TEXT_MODEL"},
                         Use{U::LISTENING, "gemini-3.8-flash", "LISTEN_MODEL"}}) {
        EXPECT_EQ(models::default_text_model(u.use), u.model) << to_text(u.use);
        // Looks the default up again in the catalogue, so a default that is later given another
        // status fails here.
        EXPECT_EQ(models::text_model(models::default_text_model(u.use)).status, S::GA);
        EXPECT_EQ(models::text_model_setting(u.use), u.setting) << to_text(u.use);
    }
}

TEST(ModelCatalogue, StoredOldIdsAreExplainedNotReplaced) {
    // An empty text means there is nothing to tell the user.
    EXPECT_EQ(models::text_model_notice("gemini-3.8-flash", "TEXT_MODEL"), "");
    // The wording follows the status. This model still gets answers, though from its successor, so
    // the notice explains that and names the setting to change.
    EXPECT_EQ(models::text_model_notice("gemini-3.7-flash", "TEXT_MODEL"),
              "TEXT_MODEL names gemini-3.7-flash, which the Gemini API now answers with "
              "gemini-3.8-flash; set TEXT_MODEL=gemini-3.8-flash.");
    EXPECT_EQ(models::text_model_notice("gemini-3.1-flash-lite-preview", "REWRITE_MODEL"),
              "REWRITE_MODEL names gemini-3.1-flash-lite-preview, which was shut down; set "
              "REWRITE_MODEL=gemini-3.1-flash-lite.");
    // The advice is conditional here, because the model goes on working for projects that used it
    // before.
    EXPECT_EQ(models::text_model_notice("gemini-2.5-flash", "TEXT_MODEL"),
              "TEXT_MODEL names gemini-2.5-flash, which new projects cannot use (only projects "
              "that used it before); set TEXT_MODEL=gemini-3.8-flash if requests fail.");
    // An unknown name may be intended, so the notice mentions the default of that setting without
    // asking for a change.
    EXPECT_EQ(models::text_model_notice("my-tuned-model", "REWRITE_MODEL"),
              "REWRITE_MODEL names my-tuned-model, a model the studio's catalogue does not know; "
              "the default is gemini-3.5-flash-lite.");
}

}  // namespace
}  // namespace quillsong
