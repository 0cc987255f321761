#pragma once

// TextNormalizer: the first text stage of a synthesis run. Turns the user's raw text into
// speech-ready text: cleans whitespace, normalises punctuation, expands a few abbreviations,
// rewrites dates and money amounts, writes Western digits and sentence-final full stops in their
// Khmer forms, and breaks sentences that are too long for steady delivery.
//
// Patterns use Unicode semantics (quillsong::Regex): a digit is any decimal digit (Khmer ones
// included), whitespace includes line breaks, and word characters are the letters and digits of
// every script and "_" (Khmer vowel signs and the coeng are not). Every replacement applies to all
// non-overlapping matches, left to right.
//
// Language: the Khmer forms (digits, "។" for a final ".") are written only in Khmer text, as the
// run's language decides (text_language.h): in English text, and in the English sentences of a
// mixed text, Latin digits and "." stay, and "$3.2 million" reads "3.2 million dollars". Without
// a language every text is Khmer.
//
// Protected tokens (protected_tokens.h) stay whole: URLs, e-mail addresses, file names and the
// dotted abbreviations ("e.g.", "Dr.", "p.m.") are never changed, and a "," "." or ":" with a
// decimal digit directly on both sides gets no space after it, so "$1,200.50" reads
// "១,២០០.៥០ dollars", "v2.10.3" keeps its dots and "10:30" its colon.
//
// Paragraphs survive: a blank line comes out as exactly two line feeds, whatever stands before it.
//
// The record is immutable (its patterns are compiled once at construction and shared by copies);
// it never fails on text and may be used from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/text_language.h"

namespace quillsong {

class TextNormalizer {
  public:
    using AbbreviationTable = std::vector<std::pair<std::string, std::string>>;

    // "e.g." -> "for example", ..., "api" -> "A P I", "ai" -> "A I", in this order.
    static const AbbreviationTable& default_abbreviations();

    explicit TextNormalizer(int max_words_per_sentence = 28,
                            AbbreviationTable abbreviations = default_abbreviations());

    int max_words_per_sentence() const { return max_words_per_sentence_; }
    const AbbreviationTable& abbreviations() const { return abbreviations_; }

    // The whole pipeline: clean, punctuation, abbreviations, numbers/dates/currency, Khmer
    // digits and full stops (Khmer text only), sentence breaking, then surrounding whitespace
    // removed. Sentence breaking keeps each paragraph apart; within one, Khmer sentences of more
    // than `max_words_per_sentence` words are cut into groups of that many, each full group
    // ending with "។". English sentences are never cut (no full stop is invented): the chunker
    // cuts one that is longer than a chunk at a clause boundary.
    std::string normalize(std::string_view text, TextLanguage language = TextLanguage::KHMER) const;

    // The pipeline after cleaning, on a text that is already cleaned (clean_text) and masked
    // (protected_tokens::mask), in place: the tokens the stages reveal join the same mask, so a
    // run's whole text pass keeps one (text_pass.h). The result is not trimmed.
    void normalize_masked(protected_tokens::MaskedText& masked, TextLanguage language) const;

    // Stage 1: trim; CR LF and CR become LF; three or more LF become two; runs of spaces and tabs
    // become one space.
    std::string clean_text(std::string_view text) const;
    // Stage 2: "..." and longer become "…"; runs of "!"/"?" become their last mark; whitespace
    // before , . ; : ! ? is removed; a space is put after such a mark when a non-space follows.
    std::string normalize_punctuation(std::string_view text) const;
    // Stage 3: whole-word, case-insensitive abbreviations replaced in table order.
    std::string expand_abbreviations(std::string_view text) const;
    // Stage 4: ISO dates to day/month/year; "$" amounts, USD and KHR/riel amounts spelled out;
    // in English text a "$" amount with thousand/million/billion/trillion puts "dollars" last.
    std::string transform_numbers_dates_currency(std::string_view text,
                                                 TextLanguage language = TextLanguage::KHMER) const;
    // Stage 5 (Khmer rules): ASCII digits to Khmer digits; "." before whitespace or at the end
    // becomes "។". Every stage leaves the protected tokens (except numbers here) untouched.
    std::string prepare_khmer_readable_text(std::string_view text) const;

  private:
    // The stages on a text whose tokens are already masked.
    std::string punctuate(std::string_view text) const;
    std::string expand_masked(std::string_view text) const;
    std::string numbers_masked(std::string_view sentence, TextLanguage rules) const;
    std::string khmer_masked(std::string_view text) const;
    // A space after a dotted abbreviation that runs straight into a word.
    std::string space_after_dotted_tokens(const protected_tokens::MaskedText& masked) const;
    std::string break_long_sentences(std::string_view text, TextLanguage language) const;

    struct Patterns;
    int max_words_per_sentence_;
    AbbreviationTable abbreviations_;
    std::shared_ptr<const Patterns> patterns_;
};

}  // namespace quillsong
