#pragma once

// PromptMemory: the run-wide memory of prompt adjustments. The repair loop records one entry per
// chunk after its last attempt (the text that attempt's prompt carried beyond the prompt with its
// context hint, trimmed, and whether the kept result was acceptable); repair planning skips repair
// texts already tried and reuses adjustments that worked.
//
// Mutable; one per synthesis run, created empty before the first chunk and used by the run's one
// thread only (no locks).

#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

struct PromptMemoryEntry {
    int chunk_index = 0;
    int attempt = 0;
    std::string adjustment;
    bool accepted = false;

    bool operator==(const PromptMemoryEntry&) const = default;
};

class PromptMemory {
  public:
    // Appends an entry; an accepted, non-empty adjustment also joins the successful list.
    void record(int chunk_index, int attempt, const std::string& adjustment, bool accepted);

    // In recording order.
    const std::vector<PromptMemoryEntry>& history() const { return history_; }
    std::vector<std::string> successful_adjustments() const { return successful_; }

    // True when an entry's adjustment equals `adjustment`, both with surrounding whitespace
    // removed (the repair texts start with a space; recorded adjustments do not).
    bool has_been_tried(std::string_view adjustment) const;

  private:
    std::vector<PromptMemoryEntry> history_;
    std::vector<std::string> successful_;
};

}  // namespace quillsong
