#pragma once

// AdaptiveChunker (also TextChunker): a size-adaptive splitter. It picks a target size M from the
// text's make-up (Latin share, sentence length, punctuation density) and then cuts, while the rest
// is longer than M, at the best "safe" boundary inside the first M characters: sentence marks
// first, then clause marks and line feeds, then (when allowed) commas, else a hard cut at M. A
// cut is safe when no bracket or quote is left open before it. A mark inside a protected token
// ("e.g.", "10:30", "1,250", "user@mail.com"; protected_tokens.h) is no boundary. A short
// remainder is merged into the last piece. Serves LegacyChunkingService; synthesis runs use
// ChunkingService.
//
// All lengths count code points. Immutable; safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "quillsong/config/settings.h"

namespace quillsong {

class AdaptiveChunker {
  public:
    explicit AdaptiveChunker(config::AdaptiveChunkPolicy policy = {}) : policy_(policy) {}

    const config::AdaptiveChunkPolicy& policy() const { return policy_; }

    // base_max_chars, less 80 for mostly Latin text, less 120 (or 60) for long sentences, less 50
    // for dense punctuation, clamped to [min_chars, max_chars].
    int choose_max_chars(std::string_view text) const;

    // The pieces, stripped; empty or blank text gives none.
    std::vector<std::string> split(std::string_view text) const;

  private:
    config::AdaptiveChunkPolicy policy_;
};

using TextChunker = AdaptiveChunker;

}  // namespace quillsong
