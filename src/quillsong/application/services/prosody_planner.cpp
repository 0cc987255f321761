/*
 * Turns each chunk's text into a delivery plan through pattern searches, mark counts and fixed
 * thresholds. The constructor compiles the trigger and phrase tables into one shared read-only
 * block, and analyze_chunk then fills the plan step by step, from pace to notes. Word patterns run
 * on the UTF-8 string, positions come from its decoded code points, and punctuation is read from a
 * copy with the protected tokens blanked out. Phrase groups are cut on a masked form whose tokens
 * are restored before they enter the plan. Scoring uses none of this and goes straight to
 * compute_prosody_score.
 */
#include "quillsong/application/services/prosody_planner.h"

#include <algorithm>
#include <set>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

// Row n of triggers and phrases belongs to row n of emphasis_triggers_ and phrase_group_patterns_.
// analyze_chunk takes the level or style by that index, so a row must not be skipped or reordered
// while compiling.
struct ProsodyPlanner::Compiled {
    std::vector<Regex> triggers;
    std::vector<Regex> phrases;
    std::set<std::string> flow_words;
    Regex long_word{"\\b\\w{8,}\\b"};
    Regex technical_word{"\\b(?:algorithm|database|api|kubernetes|optimization)\\b",
                         Regex::kCaseless};
    Regex digit_run{"\\d+"};
    // Case matters here, unlike in the trigger patterns: "API" matches, while "Api" and a lone "A"
    // do not.
    Regex acronym{"\\b[A-Z]{2,}\\b"};
    Regex double_quoted{"\"([^\"]+)\""};
    Regex single_quoted{"'([^']+)'"};
    // The lookbehind leaves the mark with the sentence before it and consumes only the whitespace:
    // "Stop. Go" gives "Stop." and "Go".
    Regex sentence_gap{"(?<=[.!?])\\s+"};
    Regex sub_phrase{",|;|and|but|or"};
};

// Row order is a priority: a word found by one row is remembered and skipped by the rows after it.
const ProsodyPlanner::TriggerTable& ProsodyPlanner::default_emphasis_triggers() {
    static const TriggerTable table = {
        {"\\b(?:must|critical|important|essential|urgent|danger)\\b", EmphasisLevel::STRONG},
        {"\\b(?:MUST|CRITICAL)\\b", EmphasisLevel::STRONG},
        {"\\b(?:always|never|best|worst|first|last)\\b", EmphasisLevel::MEDIUM},
        {"\\b(?:please|thank|help|support)\\b", EmphasisLevel::LIGHT},
    };
    return table;
}

// Entries must be lower case, because the lookup compares them with the lower-cased match.
const std::vector<std::string>& ProsodyPlanner::default_flow_words() {
    static const std::vector<std::string> words = {
        "a",     "an",    "as",    "at",    "be",    "by",    "do",    "in",     "is",   "it",
        "of",    "on",    "or",    "to",    "and",   "are",   "but",   "can",    "for",  "had",
        "has",   "may",   "the",   "from",  "have",  "must",  "that",  "this",   "will", "with",
        "could", "might", "shall", "these", "those", "which", "would", "should",
    };
    return words;
}

// The first row that matches decides the style, so "Please be careful here" is "formal", although
// the "slow" row matches it too.
const ProsodyPlanner::PhraseTable& ProsodyPlanner::default_phrase_group_patterns() {
    static const PhraseTable table = {
        {"(?:database|server|client|network|system|protocol)\\s+"
         "(?:management|configuration|setup|admin)",
         "quick"},
        {"(?:please|kindly|make sure|ensure that)\\s+", "formal"},
        {"(?:warning|attention|caution|be careful|do not)\\s+", "slow"},
        {"(?:by the way|you know|as you can see|for example)\\s+", "casual"},
    };
    return table;
}

const ProsodyPlanner::PauseTable& ProsodyPlanner::default_pause_patterns() {
    static const PauseTable table = {
        {"[.!?]$", PauseType::MEDIUM},
        {"[,;]", PauseType::SHORT},
        {"-{1,}", PauseType::SHORT},
        {"[:\u2013]", PauseType::SHORT},
    };
    return table;
}

ProsodyPlanner::ProsodyPlanner(TriggerTable emphasis_triggers, std::vector<std::string> flow_words,
                               PhraseTable phrase_group_patterns, PauseTable pause_patterns)
    : emphasis_triggers_(std::move(emphasis_triggers)),
      flow_words_(std::move(flow_words)),
      phrase_group_patterns_(std::move(phrase_group_patterns)),
      pause_patterns_(std::move(pause_patterns)) {
    // The tables are already moved into the members, so the loops below read the members and not
    // the emptied parameters. The finished block is stored as a pointer to const, which copies of
    // the planner share.
    auto compiled = std::make_shared<Compiled>();
    for (const auto& [pattern, level] : emphasis_triggers_) {
        compiled->triggers.emplace_back(pattern, Regex::kCaseless);
    }
    for (const auto& [pattern, style] : phrase_group_patterns_) {
        compiled->phrases.emplace_back(pattern, Regex::kCaseless);
    }
    compiled->flow_words.insert(flow_words_.begin(), flow_words_.end());
    compiled_ = std::move(compiled);
}

// Nothing is carried from one chunk to the next: a word stressed in one chunk can be stressed
// again in another, and planning a chunk alone gives the same plan.
std::vector<ProsodyAnalysis> ProsodyPlanner::analyze_document(
    const std::vector<Chunk>& chunks) const {
    std::vector<ProsodyAnalysis> plans;
    plans.reserve(chunks.size());
    for (const Chunk& chunk : chunks) {
        plans.push_back(analyze_chunk(chunk));
    }
    return plans;
}

namespace {

std::size_t count_of(std::u32string_view text, char32_t c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

bool is_sentence_mark(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?';
}

}  // namespace

ProsodyAnalysis ProsodyPlanner::analyze_chunk(const Chunk& chunk) const {
    // t32 and marks have the same length, so an index into one is valid in the other. The notes
    // come last because they count the finished pause hints.
    const Compiled& c = *compiled_;
    const std::string& t = chunk.text();
    const std::u32string t32 = utf8::decode(t);
    const std::size_t word_count = utf8::split_whitespace(t).size();
    // The marks inside protected tokens ("e.g.", "10:30", "1,250.5", "user@mail.com") are part
    // of what is read, not punctuation: `marks` is the text with them blanked out, position for
    // position.
    std::u32string marks = t32;
    for (const protected_tokens::Span& span : protected_tokens::find(std::u32string_view(t32))) {
        // A one-for-one fill keeps every later mark in place: "at 10:30, go" becomes "at xxxxx,
        // go", with the comma still at index 8.
        std::fill(marks.begin() + static_cast<std::ptrdiff_t>(span.start),
                  marks.begin() + static_cast<std::ptrdiff_t>(span.end), U'x');
    }

    ProsodyAnalysis plan;
    plan.chunk_index = chunk.index();
    plan.text = t;

    // Pace: longer words, technical terms, numbers, brackets and quotes slow the reading down.
    const auto quote_marks =
        count_of(t32, U'(') + count_of(t32, U')') + count_of(t32, U'"') + count_of(t32, U'\'');
    // Weights add up, and one word can count twice. In "The database has 3 tables", "database"
    // scores 0.05 as a long word and 0.1 as a technical one, and the digit adds 0.03; 0.18 in
    // total gives a pace of 0.973.
    double complexity = 0.0;
    complexity += 0.05 * static_cast<double>(c.long_word.find_all(t).size());
    complexity += 0.1 * static_cast<double>(c.technical_word.find_all(t).size());
    complexity += 0.03 * static_cast<double>(c.digit_run.find_all(t).size());
    complexity += 0.02 * static_cast<double>(quote_marks);
    // Complexity is never negative, so the pace starts at 1.0 and only falls. The floor of 0.6 is
    // reached at a complexity of about 2.67, for instance with 54 long words (2.7).
    plan.recommended_pace = std::clamp(1.0 - 0.15 * complexity, 0.6, 1.8);

    // Rhythm.
    if (count_of(marks, U'!') > count_of(marks, U'.')) {
        // Exclamation marks must outnumber full stops: "Go! Now." has one of each and falls
        // through to the later tests.
        plan.rhythm_type = "rapid";
    } else if (count_of(marks, U'?') > 0) {
        plan.rhythm_type = "conversational";
    } else if (static_cast<double>(count_of(marks, U',') + count_of(marks, U'-')) >
               static_cast<double>(word_count) / 3.0) {
        // More than one comma or hyphen per three words is needed: with six words, two marks are
        // not enough and three are.
        plan.rhythm_type = "deliberate";
    } else {
        plan.rhythm_type = "natural";
    }

    // Pauses.
    std::vector<PauseHint> pauses;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const char32_t ch = marks[i];
        const int after = static_cast<int>(i + 1);
        if (is_sentence_mark(ch)) {
            // Only the last mark of a run makes a pause, so "Wait?!" gets a single hint, at
            // position 6.
            if (i + 1 == marks.size() || !is_sentence_mark(marks[i + 1])) {
                pauses.push_back({after, PauseType::MEDIUM, 350, "sentence_ending"});
            }
        } else if (ch == U',') {
            pauses.push_back({after, PauseType::SHORT, 150, "comma_break"});
        } else if (ch == U':' || ch == U';') {
            pauses.push_back({after, PauseType::SHORT, 200, "clause_break"});
        } else if (ch == U'-' || ch == U'\u2013' || ch == U'\u2014') {
            pauses.push_back({after, PauseType::SHORT, 120, "dash_connector"});
        }
    }
    // Breath points in the middle of long sentences. A piece is located by its first occurrence
    // in the text and measured without its leading space, as the pieces come out of the split.
    {
        std::size_t start = 0;
        // Handles the piece from `start` up to `end`. Sixteen words or more get a hint after the
        // first half, rounded down. For a text of 16 one-letter words, the first eight joined by
        // spaces measure 15, so the hint stands at 15.
        auto add_breath_point = [&](std::size_t end) {
            const std::u32string piece = t32.substr(start, end - start);
            const auto words = utf8::split_whitespace(utf8::encode(piece));
            if (words.size() > 15) {
                const std::vector<std::string> half(words.begin(),
                                                    words.begin() + words.size() / 2);
                const std::size_t offset = t32.find(piece);
                const std::size_t position = offset + utf8::length(utf8::join(half, " "));
                if (position > 0) {
                    pauses.push_back({static_cast<int>(position), PauseType::SHORT, 100,
                                      "natural_breath_point"});
                }
            }
        };
        // Sentence ends are looked up in marks, so a full stop inside a token does not cut a
        // piece, while the piece itself is taken from t32.
        std::size_t i = 0;
        while (i < marks.size()) {
            if (is_sentence_mark(marks[i])) {
                add_breath_point(i);
                while (i < marks.size() && is_sentence_mark(marks[i])) {
                    ++i;
                }
                start = i;
            } else {
                ++i;
            }
        }
        // Covers a last sentence without a closing mark. If the text ends with a mark, start
        // equals the size, the piece is empty and no hint is added.
        add_breath_point(t32.size());
    }
    // A paragraph break inside the chunk (packed paragraphs keep a blank line) is a long pause.
    for (std::size_t at = t32.find(U"\n\n"); at != std::u32string::npos;
         at = t32.find(U"\n\n", at + 2)) {
        // The position is that of the first newline, whereas a mark's hint stands after the mark;
        // in "One.\n\nTwo" both come out as 4.
        pauses.push_back(
            {static_cast<int>(at), PauseType::LONG, 700, std::string(PARAGRAPH_BREAK_REASON)});
    }
    std::vector<PauseHint> unique;
    // Repeated long sentences can yield the same breath point, since each is located by its first
    // occurrence; such doubles are dropped here.
    for (const PauseHint& hint : pauses) {
        if (std::find(unique.begin(), unique.end(), hint) == unique.end()) {
            unique.push_back(hint);
        }
    }
    // Stability matters: hints at one position stay in the order they were found, which is marks,
    // then breath points, then paragraph breaks.
    std::stable_sort(unique.begin(), unique.end(), [](const PauseHint& a, const PauseHint& b) {
        return a.position < b.position;
    });
    plan.pause_hints = std::move(unique);

    // Emphasis.
    std::set<std::string> remembered;
    // Hints come out in table order, not text order. Lower-cased keys make "Critical" and
    // "critical" one hint, spelled like the first match.
    for (std::size_t row = 0; row < c.triggers.size(); ++row) {
        for (const Match& m : c.triggers[row].find_all(t)) {
            const std::string word = m.str();
            const std::string lowered = utf8::to_lower(word);
            if (remembered.count(lowered) == 0 && c.flow_words.count(lowered) == 0) {
                plan.emphasis_hints.push_back(
                    {word, emphasis_triggers_[row].second, "trigger_pattern"});
                remembered.insert(lowered);
            }
        }
    }
    for (const Match& m : c.acronym.find_all(t)) {
        const std::string word = m.str();
        if (remembered.count(word) == 0) {
            plan.emphasis_hints.push_back({word, EmphasisLevel::MEDIUM, "acronym_or_proper_noun"});
            remembered.insert(word);
        }
    }
    for (const Regex* quoted : {&c.double_quoted, &c.single_quoted}) {
        for (const Match& m : quoted->find_all(t)) {
            // A quote holding only spaces trims to nothing and is skipped. A quoted trigger word
            // such as "urgent" keeps the level it already has and is not added again as LIGHT.
            const std::string inner = utf8::trim(m.str(1));
            const std::string lowered = utf8::to_lower(inner);
            if (!inner.empty() && remembered.count(lowered) == 0) {
                plan.emphasis_hints.push_back({inner, EmphasisLevel::LIGHT, "quoted_term"});
                remembered.insert(lowered);
            }
        }
    }

    // Ending softness.
    const std::string ending = utf8::trim_right(t);
    const SemanticBoundaryType boundary = chunk.semantic_boundary_type();
    // The boundary type outranks the punctuation: a paragraph chunk ending in "!" is still
    // VERY_SOFT.
    if (boundary == SemanticBoundaryType::PARAGRAPH) {
        plan.sentence_ending_softness = SentenceEndingSoftness::VERY_SOFT;
    } else if (boundary == SemanticBoundaryType::CLAUSE || utf8::ends_with(ending, "?")) {
        plan.sentence_ending_softness = SentenceEndingSoftness::SOFT;
    } else if (utf8::ends_with(ending, "!")) {
        plan.sentence_ending_softness = SentenceEndingSoftness::NORMAL;
    } else if (utf8::ends_with(ending, "...")) {
        plan.sentence_ending_softness = SentenceEndingSoftness::VERY_SOFT;
    } else {
        plan.sentence_ending_softness = SentenceEndingSoftness::SOFT;
    }

    // Phrase groups, split on the masked text so that no token is cut.
    const protected_tokens::MaskedText masked =
        protected_tokens::mask(t, protected_tokens::TokenSet::ALL);
    // Unmasked, "See e.g. the list." would be cut after "e.g.". The masked sentence is kept beside
    // the restored one because the second split below needs it.
    for (const std::string& masked_sentence : c.sentence_gap.split(masked.text)) {
        const std::string sentence = protected_tokens::unmask(masked_sentence, masked.originals);
        const std::string stripped = utf8::trim(sentence);
        if (stripped.empty()) {
            continue;
        }
        std::string style = "normal";
        for (std::size_t row = 0; row < c.phrases.size(); ++row) {
            if (c.phrases[row].contains(sentence)) {
                style = phrase_group_patterns_[row].second;
                break;
            }
        }
        if (utf8::split_whitespace(sentence).size() > 20) {
            // From 21 words on, the sentence is cut further, and every piece inherits the style
            // found for the whole sentence.
            for (const std::string& part : c.sub_phrase.split(masked_sentence)) {
                // Restoring after the split keeps the comma of "1,250.5" from cutting the number.
                std::string piece = utf8::trim(protected_tokens::unmask(part, masked.originals));
                if (!piece.empty()) {
                    plan.phrase_groups.push_back(
                        {std::move(piece), true, style, "sub_phrase_of_long_sentence"});
                }
            }
        } else {
            plan.phrase_groups.push_back({stripped, true, style, "natural_grouping"});
        }
    }

    // Notes.
    if (t32.size() > 300) {
        plan.notes.push_back("Long chunk: consider breaking into smaller units");
    }
    if (chunk.token_count() > 60) {
        plan.notes.push_back("High word count: slower pacing recommended");
    }
    // The limit is one hint per 50 code points: 200 code points need five hints, while a text of
    // 40 needs only one.
    if (!plan.pause_hints.empty() &&
        static_cast<double>(plan.pause_hints.size()) > static_cast<double>(t32.size()) / 50.0) {
        plan.notes.push_back("Dense pause pattern: ensure good flow");
    }
    return plan;
}

// Reads neither the tables nor any plan; the texts and audio are passed on unchanged.
ProsodyScore ProsodyPlanner::score(const std::vector<std::string>& chunks,
                                   const std::vector<std::string>& pcm_parts, int sample_rate,
                                   int channels, int sample_width) const {
    return compute_prosody_score(chunks, pcm_parts, sample_rate, channels, sample_width);
}

}  // namespace quillsong
