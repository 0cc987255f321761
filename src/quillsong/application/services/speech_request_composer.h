#pragma once

// SpeechRequestComposer: puts one attempt's request for a chunk together, in the layout its speech
// model's generation needs. The only place in the run that tells the two generations apart.
//
// - Instruction-following models get one prompt: the builder's blocks (profile, rules, prosody,
//   continuity, ...), then a "DIRECTION:" block with this attempt's adjustments (the continuity
//   hint, repair texts, voice corrections), then "TRANSCRIPT:" and the chunk's text. Nothing
//   follows the transcript: a model that reads it would speak whatever did.
// - Verbatim models speak every word they get, so the text part holds the transcript alone and
//   everything else becomes the style: the chunk's base direction followed by the adjustments, at
//   most 1,000 characters (cut at a word).
//
// Immutable; any thread.

#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/retry_policy.h"
#include "quillsong/domain/value_objects/speech_request.h"
#include "quillsong/presets/models.h"

namespace quillsong {

// What stays the same across a chunk's attempts.
struct ChunkSpeech {
    std::string transcript;    // the chunk's TTS-ready text, exactly what is to be spoken
    std::string instructions;  // instruction models: the prompt blocks before the transcript
    std::string style;         // verbatim models: the chunk's base direction
    // A cast's chunk: its voice when not the run's, and for a two-speaker chunk the speakers
    // (speaker, voice) and turns (speaker, text); see SpeechRequest.
    std::string voice;
    std::string speaker;  // a cast's one speaker of the chunk; not sent
    std::vector<std::pair<std::string, std::string>> speakers;
    std::vector<std::pair<std::string, std::string>> turns;
    // A cast's chunk: each turn as the book writes it, quote marks kept (what its subtitles
    // show; one for a chunk of one speaker); not sent.
    std::vector<std::string> shown;
};

class SpeechRequestComposer {
  public:
    explicit SpeechRequestComposer(presets::models::SpeechModel model);

    const presets::models::SpeechModel& model() const { return model_; }
    bool verbatim() const;

    // The request of one attempt. Empty adjustments are skipped; each is trimmed.
    SpeechRequest compose(const ChunkSpeech& chunk,
                          const std::vector<std::string>& adjustments) const;

    // The continuity hint for a chunk: the full hint for instruction prompts; for verbatim models
    // only what shapes delivery (flow and scene), since the style is direction, not content.
    std::string context_hint(const ChunkContext& context) const;

    // A planned repair as one adjustment: its texts, then its prosody overrides - as
    // "[key=value]" tags in an instruction prompt, as words in a verbatim model's style.
    std::string repair_adjustment(const RepairAction& repair) const;

  private:
    presets::models::SpeechModel model_;
};

// Cuts `text` to at most `max_chars` code points at the last space before the limit (or at the
// limit when there is none).
std::string cut_at_word(const std::string& text, std::size_t max_chars);

}  // namespace quillsong
