#pragma once

// What requests to a Gemini model used, in the model's own counts (its answer's usageMetadata):
// prompt tokens (the audio among them apart), answer tokens (the audio among them apart),
// thinking tokens, and how many requests they came from. Sums add up field by field, so one
// record holds one answer, a chunk's takes or a whole run.
//
// `UsageKind` says what a request was for; the run's ledger sums by it.
//
// Plain values; safe to copy between threads.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

// What a request to a model was for.
enum class UsageKind {
    FIRST_TAKE,          // a chunk's first speech request
    REPAIR,              // a speech request again after a take failed a check
    CONSISTENCY_RETAKE,  // a speech request again with a voice correction
    TRANSCRIPTION,       // a text model transcribing a take to compare it with its text
    REWRITE,             // the narration rewrite before the speech
    VIDEO_PROMPTS,       // a video prompt written beside the speech
    ADAPTATION,          // an imported transcript adapted to the run's language
    BATCH_FIRST_TAKE,    // a chunk's first take answered by a Gemini Batch API job
};

template <>
struct EnumTags<UsageKind> {
    static constexpr std::string_view name = "UsageKind";
    static constexpr std::array<std::pair<UsageKind, std::string_view>, 8> tags{{
        {UsageKind::FIRST_TAKE, "first_take"},
        {UsageKind::REPAIR, "repair"},
        {UsageKind::CONSISTENCY_RETAKE, "consistency_retake"},
        {UsageKind::TRANSCRIPTION, "transcription"},
        {UsageKind::REWRITE, "rewrite"},
        {UsageKind::VIDEO_PROMPTS, "video_prompts"},
        {UsageKind::ADAPTATION, "adaptation"},
        {UsageKind::BATCH_FIRST_TAKE, "batch_first_take"},
    }};
};

struct TokenUsage {
    long long prompt_tokens = 0;        // promptTokenCount
    long long output_tokens = 0;        // candidatesTokenCount
    long long audio_output_tokens = 0;  // candidatesTokensDetails, modality AUDIO
    long long thoughts_tokens = 0;      // thoughtsTokenCount (billed as output)
    long long total_tokens = 0;         // totalTokenCount
    long long audio_prompt_tokens =
        0;                   // promptTokensDetails, modality AUDIO (a take to transcribe)
    long long requests = 0;  // the requests these figures come from
    bool reported = false;   // an answer carried usageMetadata

    TokenUsage& operator+=(const TokenUsage& other) {
        prompt_tokens += other.prompt_tokens;
        output_tokens += other.output_tokens;
        audio_output_tokens += other.audio_output_tokens;
        thoughts_tokens += other.thoughts_tokens;
        total_tokens += other.total_tokens;
        audio_prompt_tokens += other.audio_prompt_tokens;
        requests += other.requests;
        reported = reported || other.reported;
        return *this;
    }

    bool operator==(const TokenUsage&) const = default;

    // {"requests", "prompt_tokens", "audio_prompt_tokens", "output_tokens", "audio_tokens" (the
    //  audio output), "thoughts_tokens", "total_tokens"}.
    Json to_json() const {
        return Json{{"requests", requests},
                    {"prompt_tokens", prompt_tokens},
                    {"audio_prompt_tokens", audio_prompt_tokens},
                    {"output_tokens", output_tokens},
                    {"audio_tokens", audio_output_tokens},
                    {"thoughts_tokens", thoughts_tokens},
                    {"total_tokens", total_tokens}};
    }

    // The inverse of to_json; missing or mistyped fields read as 0 (a document written by an
    // older program, or edited by hand, never fails a resume).
    static TokenUsage from_json(const Json& doc) {
        TokenUsage out;
        if (!doc.is_object()) {
            return out;
        }
        const auto number = [&doc](const char* key) -> long long {
            const auto found = doc.find(key);
            return found != doc.end() && found->is_number_integer() ? found->get<long long>() : 0;
        };
        out.requests = number("requests");
        out.prompt_tokens = number("prompt_tokens");
        out.audio_prompt_tokens = number("audio_prompt_tokens");
        out.output_tokens = number("output_tokens");
        out.audio_output_tokens = number("audio_tokens");
        out.thoughts_tokens = number("thoughts_tokens");
        out.total_tokens = number("total_tokens");
        out.reported = out.requests > 0;
        return out;
    }
};

}  // namespace quillsong
