#pragma once

// The book's words of each chunk: what subtitles and chapter lists show. A chunk's text is what
// the speech model is asked to say ("៣.៥០ dollars", "ភាយថុន", "A P I"); people reading along
// want the words as the book writes them ("$3.50", "Python", "API"), tokens and digits included.
//
// The book's text is cleaned and spaced as the normaliser does it (whitespace, line ends, "..."
// to "…", a space after a mark; protected tokens untouched) and split into paragraphs, which the
// text stages keep one for one. Each chunk then takes the same paragraphs of the book; where a
// chunk starts or ends inside a paragraph, the cut is put after as many sentences as the spoken
// paragraph has before it when both have as many sentences, else at the word that stands at the
// same share of the paragraph's words. When the book and the spoken text do not have as many
// paragraphs, the spoken texts are returned as they are.
//
//   std::vector<std::string> shown = book_words_of_chunks(chunks, cmd.text, normalizer);
//
// Never fails; stateless; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "quillsong/application/services/text_normalizer.h"
#include "quillsong/domain/entities/chunk.h"

namespace quillsong {

std::vector<std::string> book_words_of_chunks(const std::vector<Chunk>& chunks,
                                              std::string_view book_text,
                                              const TextNormalizer& normalizer);

// The same from the chunks' spoken texts and how each ends (a run folder's manifest and trace).
std::vector<std::string> book_words_of_chunks(const std::vector<std::string>& spoken_texts,
                                              const std::vector<SemanticBoundaryType>& boundaries,
                                              std::string_view book_text,
                                              const TextNormalizer& normalizer);

}  // namespace quillsong
