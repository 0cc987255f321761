#pragma once

// ProsodyPlanner: derives, by fixed text heuristics, a delivery plan for every chunk before
// synthesis: a recommended pace (never above 1.0; technical, numeric and long-worded text is read
// slower), a rhythm type, pause points, words to emphasise, how softly the chunk should end,
// phrase groups and advisory notes. The plan is not applied to audio; the prompt builder writes it
// into the chunk's prompt.
//
// The heuristics are tuned for English punctuation and words: the Khmer sign KHAN is no sentence
// end here. The marks inside protected tokens (protected_tokens.h: "e.g.", "10:30", "1,250.5",
// "user@mail.com") are no punctuation to the planner: no pause, rhythm count, breath point or
// phrase-group cut comes from them. Positions count code points.
//
// The planner holds only its word and pattern tables (compiled once at construction), never fails
// on text and may be used from any thread.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/dto/prosody_analysis.h"
#include "quillsong/domain/entities/chunk.h"
#include "quillsong/metrics/prosody_score.h"

namespace quillsong {

class ProsodyPlanner {
  public:
    // Word patterns (whole words, any case) and the level their matches get, in order.
    using TriggerTable = std::vector<std::pair<std::string, EmphasisLevel>>;
    // Phrase patterns (searched anywhere, any case) and their delivery style, in order.
    using PhraseTable = std::vector<std::pair<std::string, std::string>>;
    using PauseTable = std::vector<std::pair<std::string, PauseType>>;

    static const TriggerTable& default_emphasis_triggers();
    static const std::vector<std::string>& default_flow_words();  // the 38 words never stressed
    static const PhraseTable& default_phrase_group_patterns();
    // Declared with the tables; the pause rules of analyze_chunk are fixed and do not read it.
    static const PauseTable& default_pause_patterns();

    explicit ProsodyPlanner(TriggerTable emphasis_triggers = default_emphasis_triggers(),
                            std::vector<std::string> flow_words = default_flow_words(),
                            PhraseTable phrase_group_patterns = default_phrase_group_patterns(),
                            PauseTable pause_patterns = default_pause_patterns());

    const TriggerTable& emphasis_triggers() const { return emphasis_triggers_; }
    const std::vector<std::string>& flow_words() const { return flow_words_; }
    const PhraseTable& phrase_group_patterns() const { return phrase_group_patterns_; }
    const PauseTable& pause_patterns() const { return pause_patterns_; }

    // One plan per chunk, same order.
    std::vector<ProsodyAnalysis> analyze_document(const std::vector<Chunk>& chunks) const;

    // Reads the chunk's text, index, token_count and semantic_boundary_type.
    ProsodyAnalysis analyze_chunk(const Chunk& chunk) const;

    // compute_prosody_score of the texts and their PCM16 audio.
    ProsodyScore score(const std::vector<std::string>& chunks,
                       const std::vector<std::string>& pcm_parts, int sample_rate = 24000,
                       int channels = 1, int sample_width = 2) const;

  private:
    struct Compiled;
    TriggerTable emphasis_triggers_;
    std::vector<std::string> flow_words_;
    PhraseTable phrase_group_patterns_;
    PauseTable pause_patterns_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quillsong
