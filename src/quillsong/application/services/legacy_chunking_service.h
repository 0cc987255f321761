#pragma once

// LegacyChunkingService: the compatibility wrapper over AdaptiveChunker for callers of the older
// size-based splitting. Immutable; safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "quillsong/application/services/adaptive_chunker.h"
#include "quillsong/config/settings.h"

namespace quillsong {

class LegacyChunkingService {
  public:
    explicit LegacyChunkingService(config::AdaptiveChunkPolicy policy = {}) : chunker_(policy) {}

    const AdaptiveChunker& chunker() const { return chunker_; }

    // The pieces of AdaptiveChunker::split.
    std::vector<std::string> split(std::string_view text) const { return chunker_.split(text); }

  private:
    AdaptiveChunker chunker_;
};

}  // namespace quillsong
