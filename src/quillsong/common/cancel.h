#pragma once

// The cancellation probe: an optional function without arguments that returns true once the user
// asked to stop. Workers pass it down to the services; an empty function never cancels.

#include <functional>

namespace quillsong {

using CancelProbe = std::function<bool()>;

inline bool is_cancelled(const CancelProbe& probe) {
    return probe && probe();
}

}  // namespace quillsong
