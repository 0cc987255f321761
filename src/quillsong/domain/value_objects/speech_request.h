#pragma once

// One request to a speech model and what came back, in the studio's own terms. How the request
// is put on the wire (one text part, or a text part with speech_metadata) is the client's
// business, chosen from the model catalogue.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/domain/value_objects/token_usage.h"

namespace quillsong {

struct SpeechRequest {
    // The text part: for instruction-following models the whole prompt (direction first, the
    // transcript last); for verbatim models the transcript alone, since every word is spoken.
    std::string text;
    // Delivery direction of a verbatim model (speech_metadata.style); empty for the others.
    std::string style;
    // What the request is for; counted in the run's usage, never sent and never part of a
    // request's digest.
    UsageKind kind = UsageKind::FIRST_TAKE;
    // The voice of this request when it is not the run's (a character's line); empty: the run's.
    std::string voice;
    // A two-speaker request: the two (speaker, voice) pairs and the turns (speaker, text), one text
    // part each, spoken in their speakers' voices; `text` is then their texts joined (what is
    // checked against the audio). Empty: a single-voice request.
    std::vector<std::pair<std::string, std::string>> speakers;
    std::vector<std::pair<std::string, std::string>> turns;
};

// What a text model heard in a take (the listening check).
struct HeardTake {
    std::string transcript;  // may be empty: nothing was heard
    std::string model;       // the text model that listened
    // Why there is no transcript (an answer without candidates, cut off, unreadable); empty when
    // the take was heard.
    std::string failure;
    // What the transcription's answer was counted for (zeros without an answer).
    TokenUsage usage;

    bool heard() const { return failure.empty(); }
};

struct SpeechTake {
    std::string pcm;            // PCM16 mono in the run's format; empty when `failure` is set
    std::string finish_reason;  // the answer's finishReason ("STOP", "OTHER", ...), may be empty
    // Why no audio came back after the client's own retries (an empty, malformed, cut-off or
    // stalled answer); empty when the take has audio.
    std::string failure;
    // What the take's requests were counted for, the client's own retries included (zeros for a
    // take without an answer).
    TokenUsage usage;
    // What the listening check heard in the take, when it was transcribed as soon as it came
    // (by the requests sent ahead of a run); absent otherwise.
    std::optional<HeardTake> heard;
    // The answer came from a Gemini Batch API job (paid at the batch price when the job ran),
    // not from a request of this run.
    bool from_batch = false;

    bool has_audio() const { return failure.empty(); }
};

}  // namespace quillsong
