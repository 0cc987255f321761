#pragma once

// One request to a speech model and what came back, in the studio's own terms. How the request
// is put on the wire (one text part, or a text part with speech_metadata) is the client's
// business, chosen from the model catalogue.

#include <string>

namespace quillsong {

struct SpeechRequest {
    // The text part: for instruction-following models the whole prompt (direction first, the
    // transcript last); for verbatim models the transcript alone, since every word is spoken.
    std::string text;
    // Delivery direction of a verbatim model (speech_metadata.style); empty for the others.
    std::string style;
};

// The tokens one answer was counted for (its usageMetadata), as the API reported them.
struct TokenUsage {
    long long prompt_tokens = 0;        // promptTokenCount
    long long output_tokens = 0;        // candidatesTokenCount
    long long audio_output_tokens = 0;  // candidatesTokensDetails, modality AUDIO
    long long thoughts_tokens = 0;      // thoughtsTokenCount
    long long total_tokens = 0;         // totalTokenCount
    bool reported = false;              // the answer carried usageMetadata
};

struct SpeechTake {
    std::string pcm;            // PCM16 mono in the run's format; empty when `failure` is set
    std::string finish_reason;  // the answer's finishReason ("STOP", "OTHER", ...), may be empty
    // Why no audio came back after the client's own retries (an empty, malformed, cut-off or
    // stalled answer); empty when the take has audio.
    std::string failure;
    // What the answer that gave this take was counted for (zeros for a take without an answer).
    TokenUsage usage;

    bool has_audio() const { return failure.empty(); }
};

}  // namespace quillsong
