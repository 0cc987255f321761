/*
 * Builds a throwaway trigram index in an in-memory database for one call, fills it with the
 * caller's documents and queries it. phrase and like_pattern turn the trimmed query into the bound
 * value, so its special characters match literally. The query's length picks one of two statements
 * that return the same five columns, and one loop turns their rows into hits.
 */
#include "quillsong/infrastructure/repositories/source_search.h"

#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/sqlite_db.h"

namespace quillsong {

namespace {

// A phrase query: the text in double quotes, inner quotes doubled.
std::string phrase(std::string_view query) {
    // Example: a "b" c becomes "a ""b"" c", which FTS5 reads as one string.
    std::string out = "\"";
    for (const char c : query) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// A LIKE pattern for the text anywhere, with the pattern characters escaped by "\".
std::string like_pattern(std::string_view query) {
    std::string out = "%";
    for (const char c : query) {
        // The backslash is the ESCAPE character of the LIKE statement below, so it is escaped too:
        // 5%_a gives %5\%\_a%.
        if (c == '%' || c == '_' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "%";
}

}  // namespace

std::vector<SearchHit> search_documents(const std::vector<SearchDocument>& documents,
                                        std::string_view query, std::size_t limit) {
    const std::string wanted = utf8::trim(query);
    std::vector<SearchHit> hits;
    if (wanted.empty() || documents.empty() || limit == 0) {
        return hits;
    }
    SqliteDb db(":memory:");
    // kind and key are stored but not searchable, so a query cannot hit a tag. snippet() below
    // counts columns from 0: title is 2, body 3.
    db.exec(
        "CREATE VIRTUAL TABLE search USING fts5(kind UNINDEXED, key UNINDEXED, title, body, "
        "tokenize = 'trigram')");
    db.exec("BEGIN");
    {
        auto insert = db.prepare("INSERT INTO search (kind, key, title, body) VALUES (?, ?, ?, ?)");
        for (const SearchDocument& doc : documents) {
            insert.bind(1, doc.kind).bind(2, doc.key).bind(3, doc.title).bind(4, doc.text);
            insert.run();
            insert.reset();
        }
    }
    db.exec("COMMIT");

    // The index holds runs of three characters, so MATCH finds nothing for a shorter text: "abc"
    // uses it, "ab" goes to LIKE.
    const bool trigrams = utf8::length(wanted) >= 3;
    const std::string open(1, kSearchMarkOpen);
    const std::string close(1, kSearchMarkClose);
    auto statement =
        trigrams ? db.prepare(
                       "SELECT kind, key, title, snippet(search, 3, ?, ?, '\u2026', 30), "
                       "snippet(search, 2, ?, ?, '\u2026', 30) FROM search WHERE search MATCH ? "
                       "ORDER BY rank LIMIT ?")
                 : db.prepare(
                       "SELECT kind, key, title, substr(body, 1, 60), '' FROM search "
                       "WHERE body LIKE ? ESCAPE '\\' OR title LIKE ? ESCAPE '\\' "
                       "ORDER BY rowid LIMIT ?");
    if (trigrams) {
        statement.bind(1, open).bind(2, close).bind(3, open).bind(4, close);
        statement.bind(5, phrase(wanted)).bind(6, static_cast<std::int64_t>(limit));
    } else {
        const std::string pattern = like_pattern(wanted);
        statement.bind(1, pattern).bind(2, pattern).bind(3, static_cast<std::int64_t>(limit));
    }
    while (statement.step()) {
        SearchHit hit{statement.text(0), statement.text(1), statement.text(2), statement.text(3)};
        // A match in the title only: its snippet shows where.
        if (trigrams && hit.snippet.find(kSearchMarkOpen) == std::string::npos) {
            // LIKE rows carry no marks and an empty fifth column, so without the trigrams test
            // their snippets would be lost.
            hit.snippet = statement.text(4);
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace quillsong
