/*
 * Checks the index and completes the counts once, at construction; a count is derived from the
 * text only when absent, so a given 0 is kept.
 */
#include "quillsong/domain/entities/chunk.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

Chunk::Chunk(ChunkFields fields) : f_(std::move(fields)) {
    if (f_.index < 1) {
        throw InvalidArgumentError("index must be >= 1");
    }
    if (!f_.token_count) {
        f_.token_count = static_cast<int>(utf8::split_whitespace(f_.text).size());
    }
    if (!f_.char_count) {
        f_.char_count = static_cast<int>(utf8::length(f_.text));
    }
}

}  // namespace quillsong
