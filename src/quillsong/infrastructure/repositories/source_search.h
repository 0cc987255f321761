#pragma once

// Full-text search over the studio's texts: the source library, the finished runs of the done
// area and the run folders. The caller gathers the documents; search_documents indexes them in a
// private in-memory SQLite FTS5 table (the trigram tokenizer, so a Khmer word is found inside
// Khmer text that has no spaces between words, in any case for Latin letters) and returns the
// hits best first, each with a short snippet around the match.
//
//   std::vector<SearchDocument> docs = {{.kind = "source", .key = "12", .title = "...",
//                                        .text = "..."}};
//   for (const SearchHit& hit : search_documents(docs, "river")) { ... }
//
// The query is searched as written (a phrase): FTS5's query syntax in it has no effect, since it
// is quoted before it is bound as a parameter. A query of one or two characters, too short for
// trigrams, is looked for with LIKE instead (its hits are in document order, snippets from the
// text's start). A blank query finds nothing.
//
// Errors: RuntimeError from SQLite (for example a library built without FTS5). Stateless; any
// thread (the index lives for one call).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

struct SearchDocument {
    std::string kind;  // the caller's tag: "source", "done", "run"
    std::string key;   // the caller's key within the kind: a record number, a run id
    std::string title;
    std::string text;
};

// Snippet marks around each match in `snippet`.
inline constexpr char kSearchMarkOpen = '\x01';
inline constexpr char kSearchMarkClose = '\x02';

struct SearchHit {
    std::string kind;
    std::string key;
    std::string title;
    std::string snippet;  // a stretch of the title or text, matches between the marks above
};

std::vector<SearchHit> search_documents(const std::vector<SearchDocument>& documents,
                                        std::string_view query, std::size_t limit = 50);

}  // namespace quillsong
