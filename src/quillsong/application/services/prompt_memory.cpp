/*
 * Appends each attempt to a history and keeps accepted, non-empty adjustments in a second list;
 * lookups scan the history, rejected entries included.
 */
#include "quillsong/application/services/prompt_memory.h"

#include <algorithm>

#include "quillsong/common/utf8.h"

namespace quillsong {

void PromptMemory::record(int chunk_index, int attempt, const std::string& adjustment,
                          bool accepted) {
    history_.push_back({chunk_index, attempt, adjustment, accepted});
    if (accepted && !adjustment.empty()) {
        successful_.push_back(adjustment);
    }
}

bool PromptMemory::has_been_tried(std::string_view adjustment) const {
    // Trimmed once, before the scan; a blank text matches an entry whose adjustment is empty.
    const std::string wanted = utf8::trim(adjustment);
    return std::any_of(history_.begin(), history_.end(), [&](const PromptMemoryEntry& entry) {
        return utf8::trim(entry.adjustment) == wanted;
    });
}

}  // namespace quillsong
