#pragma once

// One piece of text that is synthesised in one speech request, with how it ends and what it
// carries into the next chunk. Built by the chunker; read by prosody and the prompt builder.
//
//   Chunk chunk({.index = 1,
//                .text = "សួស្តី AI",
//                .semantic_boundary_type = SemanticBoundaryType::SENTENCE,
//                .pause_hint = "short"});
//   chunk.token_count();   // 2 (words), filled in because it was not given
//   chunk.char_count();    // code points of the text
//
//   ChunkFields changed = chunk.fields();   // an update builds a copy
//   changed.carry_over_context = "...";
//   Chunk next(changed);
//
// Validation (InvalidArgumentError): index below 1 -> "index must be >= 1".

#include <optional>
#include <string>

#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

// How a chunk ends.
enum class SemanticBoundaryType { SENTENCE, PARAGRAPH, CLAUSE, HARD_CUT, UNKNOWN };

template <>
struct EnumTags<SemanticBoundaryType> {
    static constexpr std::string_view name = "SemanticBoundaryType";
    static constexpr std::array<std::pair<SemanticBoundaryType, std::string_view>, 5> tags{{
        {SemanticBoundaryType::SENTENCE, "sentence"},
        {SemanticBoundaryType::PARAGRAPH, "paragraph"},
        {SemanticBoundaryType::CLAUSE, "clause"},
        {SemanticBoundaryType::HARD_CUT, "hard_cut"},
        {SemanticBoundaryType::UNKNOWN, "unknown"},
    }};
};

struct ChunkFields {
    int index = 0;  // 1-based position in the document (required)
    std::string text;
    std::optional<int> token_count;  // absent: number of whitespace-separated words
    std::optional<int> char_count;   // absent: length of text in code points
    SemanticBoundaryType semantic_boundary_type = SemanticBoundaryType::UNKNOWN;
    std::optional<std::string> carry_over_context;  // context carried into the next prompt
    std::optional<std::string> pause_hint;          // pause wanted after the chunk

    bool operator==(const ChunkFields&) const = default;
};

class Chunk {
  public:
    explicit Chunk(ChunkFields fields);

    int index() const { return f_.index; }
    const std::string& text() const { return f_.text; }
    int token_count() const { return *f_.token_count; }  // always present after construction
    int char_count() const { return *f_.char_count; }    // always present after construction
    SemanticBoundaryType semantic_boundary_type() const { return f_.semantic_boundary_type; }
    const std::optional<std::string>& carry_over_context() const { return f_.carry_over_context; }
    const std::optional<std::string>& pause_hint() const { return f_.pause_hint; }

    // The validated fields (counts filled in), to copy and change for an updated chunk.
    const ChunkFields& fields() const { return f_; }

    bool operator==(const Chunk&) const = default;

  private:
    ChunkFields f_;
};

}  // namespace quillsong
