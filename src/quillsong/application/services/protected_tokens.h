#pragma once

// Protected tokens: the pieces of a text that every text stage keeps whole, in every language.
// They are written with marks that elsewhere end a sentence or get a space after them, and
// tearing them apart ("user@mail. com", "10: 30", "e. g.") makes the speech model read nonsense.
//
//   URL           "https://example.org/a.b?x=1", "www.example.org/docs" (ASCII up to the next
//                 whitespace; closing marks . , ; : ! ? ) ] } ' " at its end are not part of it)
//   EMAIL         "user@mail.com"
//   FILE_NAME     a name with a known file extension or web domain ending: "README.md",
//                 "config.yaml", "Node.js", "docs.example.com"
//   ABBREVIATION  "e.g.", "i.e.", "a.m.", "p.m.", "Dr.", "Mr.", "Mrs.", "Ms.", "etc.", "vs."
//                 (any case); they are not sentence ends
//   NUMBER        digits joined by "." "," or ":" with digits on both sides: decimals and
//                 thousands ("12.5", "1,250,000"), versions ("2.10.3") and clock times ("10:30")
//
// The first four are verbatim: no stage changes a character of them. Numbers are only kept
// whole; in Khmer text their digits are still written as Khmer digits.
//
// Stages that rewrite text with patterns mask the tokens first: each token is replaced by a
// placeholder made of Unicode noncharacters (no letter, digit, mark or whitespace, so no rule
// matches it and no word boundary moves), and the originals are put back at the end. A run's text
// pass (normaliser and pronunciation) keeps one mask from start to end, masking the tokens a
// stage reveals on top of the known ones (mask_more).
//
// An address or e-mail address written directly against Khmer letters ("សូមចូលhttps://...") is
// still one: only ASCII letters and digits before it keep a token from starting. Stages that
// only read positions (chunker, prosody planner) ask for the spans.
//
// Stateless; the patterns are compiled once and shared. Safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::protected_tokens {

enum class TokenKind { URL, EMAIL, FILE_NAME, ABBREVIATION, NUMBER };

// Which kinds a call looks for.
enum class TokenSet {
    VERBATIM,  // URL, EMAIL, FILE_NAME, ABBREVIATION
    ALL,       // the verbatim kinds and NUMBER
};

struct Span {
    std::size_t start;  // offset of the first unit (bytes for UTF-8, code points for UTF-32)
    std::size_t end;    // one past the last
    TokenKind kind;
};

// The tokens of `text`, left to right and not overlapping. Where two candidates overlap, the one
// that starts first wins, then the longer one.
std::vector<Span> find(std::string_view text, TokenSet set = TokenSet::ALL);
// The same, with offsets in code points.
std::vector<Span> find(std::u32string_view text, TokenSet set = TokenSet::ALL);

// For each code point of `text`, whether it lies inside a token of the set.
std::vector<bool> inside_token(std::u32string_view text, TokenSet set = TokenSet::ALL);

// A text with its tokens replaced by placeholders, and the originals in order.
struct MaskedText {
    std::string text;
    std::vector<std::string> originals;
};

// Appends to `originals` of an existing mask when given one, so that masks can be layered:
// placeholders already in `text` are never found again.
MaskedText mask(std::string_view text, TokenSet set = TokenSet::VERBATIM);
MaskedText mask(std::string_view text, TokenSet set, std::vector<std::string> originals);

// Masks the tokens that became visible in an already masked text (a stage put a space before
// "Dr." or after "today."): they are numbered on after the ones known, so every token keeps its
// own place. One mask is meant to serve a whole text pass.
void mask_more(MaskedText& masked, TokenSet set = TokenSet::VERBATIM);

// Adds `original` as a token of its own (a text no later rule may change, such as the user's own
// spoken form of a term) and returns its placeholder, to be written into `masked.text`.
std::string protect(MaskedText& masked, std::string original);

// The number of the placeholder that ends right before byte `end` / starts at byte `start` of a
// masked text, if one does.
std::optional<std::size_t> token_before(std::string_view text, std::size_t end);
std::optional<std::size_t> token_after(std::string_view text, std::size_t start);

// Puts the tokens back: those numbered `first` and above (all by default). Placeholders of other
// numbers are left as they are.
std::string unmask(std::string_view text, const std::vector<std::string>& originals,
                   std::size_t first = 0);

}  // namespace quillsong::protected_tokens
