// Full-text search over the studio's texts (SQLite FTS5 with trigrams): phrases in any script,
// query syntax kept inert, short queries, snippets with their marks.
#include "quillsong/infrastructure/repositories/source_search.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong {
namespace {

// The hits' (kind, key) pairs, best first.
std::vector<std::pair<std::string, std::string>> found(const std::vector<SearchHit>& hits) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const SearchHit& hit : hits) {
        out.emplace_back(hit.kind, hit.key);
    }
    return out;
}

TEST(SourceSearch, FindsPhrasesInAnyScriptAndKeepsQuerySyntaxInert) {
    const std::vector<SearchDocument> docs = {
        {"source", "1", "Rivers", "The river runs to the sea. Boats wait by the river bank."},
        {"done", "2", "មេរៀន", "សួស្តី ពិភពលោក។ ថ្ងៃនេះយើងរៀនភាសាខ្មែរជាមួយគ្នា។"},
        {"run", "tts_20270102T000000Z_0a1b2c3d", "Notes", "A GPU draws; \"quoted\" words OR not."},
    };
    struct Case {
        const char* query;
        std::vector<std::pair<std::string, std::string>> hits;
    };
    const Case cases[] = {
        {"RIVER BANK", {{"source", "1"}}},  // a phrase, in any case
        {"ភាសាខ្មែរ", {{"done", "2"}}},      // inside Khmer text without spaces
        {"rivers", {{"source", "1"}}},      // the title counts too
        {"\"quoted\" words OR", {{"run", "tts_20270102T000000Z_0a1b2c3d"}}},
        {"sea OR GPU", {}},  // no query syntax: a phrase nobody wrote
        {"NEAR(", {}},
        {"GP", {{"run", "tts_20270102T000000Z_0a1b2c3d"}}},  // two characters: LIKE
        {"50%", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(found(search_documents(docs, c.query)), c.hits) << c.query;
    }
    const auto hits = search_documents(docs, "river bank");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].snippet.find(std::string(1, kSearchMarkOpen) + "river bank" +
                                   std::string(1, kSearchMarkClose)),
              std::string::npos)
        << hits[0].snippet;
    EXPECT_EQ(search_documents(docs, "river", 0).size(), 0u);
}

}  // namespace
}  // namespace quillsong
