#pragma once

// The listening check: compares what a take was heard to say (a text model's transcript of its
// audio) with the text it was asked to speak, and says whether the words are the text.
//
//   ListenVerdict v = compare_heard(chunk_text, transcript, ListenThresholds{});
//   v.error_rate;  // character errors / written characters
//   v.spans;       // missing, repeated, replaced and inserted stretches, with their text
//   v.failures;    // WORDS_MISSING, WORDS_REPEATED, WORDS_MISREAD (empty: the take passes)
//
// Both texts are brought to one comparison form first: lower case; accents folded (so NFC and
// NFD spellings are equal); Khmer digits as Western digits; punctuation (Western, Khmer and
// general) as spaces; apostrophes, zero-width spaces and joiners, Khmer invisible vowels and
// soft hyphens dropped; English number words zero to twenty as digits; and a run of single
// Latin letters (a term spelled out letter by letter, "A P I") as one word ("api").
//
// Tokens: words for Latin-script text and digits; Khmer is written without spaces between words,
// so a Khmer stretch is cut into grapheme clusters (a base letter with its subscript consonants,
// vowel signs and diacritics), never bytes or code points. The tokens are aligned by edit
// distance (a substitution costs the share of characters that differ, so a misheard letter costs
// little and a different word costs a whole word). The stretches between matches become spans:
// only written tokens -> missing; only heard tokens -> repeated when they occur in the written
// text, else inserted; both -> replaced.
//
// When a take fails (the figures come from runs of the fake transcriber with a few per cent of
// characters misheard; see the README):
// - WORDS_MISSING: a missing run of at least `long_run` word units (a Latin word or number
//   counts 1, a Khmer cluster 0.5, so 4 words or 8 Khmer clusters);
// - WORDS_REPEATED: a repeated run of at least `long_run` word units;
// - WORDS_MISREAD: a replaced or inserted span with at least `misread_chars` character errors
//   that are at least `misread_share` of its characters (a different word, not a misheard
//   letter);
// - the error rate above `max_error`: the reason of the span with the most character errors.
//
// Pure functions; safe on any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/application/services/retry_policy.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

// LISTEN: repair (a failing take is tried again), flag (reported only), off (not transcribed).
enum class ListenMode { REPAIR, FLAG, OFF };

enum class HeardSpanKind { MISSING, REPEATED, REPLACED, INSERTED };

template <>
struct EnumTags<ListenMode> {
    static constexpr std::string_view name = "ListenMode";
    static constexpr std::array<std::pair<ListenMode, std::string_view>, 3> tags = {{
        {ListenMode::REPAIR, "repair"},
        {ListenMode::FLAG, "flag"},
        {ListenMode::OFF, "off"},
    }};
};

template <>
struct EnumTags<HeardSpanKind> {
    static constexpr std::string_view name = "HeardSpanKind";
    static constexpr std::array<std::pair<HeardSpanKind, std::string_view>, 4> tags = {{
        {HeardSpanKind::MISSING, "missing"},
        {HeardSpanKind::REPEATED, "repeated"},
        {HeardSpanKind::REPLACED, "replaced"},
        {HeardSpanKind::INSERTED, "inserted"},
    }};
};

struct ListenThresholds {
    double max_error = 0.15;     // LISTEN_MAX_ERROR: character error rate a take may have
    double long_run = 4.0;       // word units of a missing or repeated run that fails a take
    int misread_chars = 4;       // character errors of a span that reads a different word
    double misread_share = 0.5;  // ... and their least share of the span's characters
};

// One stretch where the heard text differs from the written one.
struct HeardSpan {
    HeardSpanKind kind = HeardSpanKind::REPLACED;
    std::string written;  // the written text of the stretch as the chunk has it (may be empty)
    std::string heard;    // the heard text as the transcript has it (may be empty)
    int written_at = 0;   // code point offset of the stretch in the written text
    int heard_at = 0;     // code point offset in the transcript
    double units = 0.0;   // word units of the stretch (written for missing/replaced, else heard)
    int char_errors = 0;  // character edit distance between the two texts of the stretch
};

struct ListenVerdict {
    std::string transcript;
    double error_rate = 0.0;  // character errors of all spans / characters of the written tokens
    int written_tokens = 0;
    int heard_tokens = 0;
    std::vector<HeardSpan> spans;       // in written order
    std::vector<RetryReason> failures;  // in the order missing, repeated, misread; none repeated
    // The span each failure stands for (same order as `failures`).
    std::vector<HeardSpan> failing_spans;

    bool passed() const { return failures.empty(); }
    // The repair text for the first failure (begins with one space; empty when the take passes),
    // naming its span: " Read the whole text exactly once; the part '...' was left out."
    std::string repair_text() const;
    // {"transcript", "error_rate", "passed", "failures": [...], "spans": [{"kind", "written",
    // "heard", "written_at", "heard_at", "char_errors"}, ...]}
    Json to_json() const;
};

// The comparison form of a text (see above), as one string with single spaces between tokens.
std::string listening_normal_form(std::string_view text);
// The comparison tokens of a text (see above).
std::vector<std::string> listening_tokens(std::string_view text);
// The grapheme clusters of a Khmer text (other code points come one per cluster).
std::vector<std::string> khmer_clusters(std::string_view text);

ListenVerdict compare_heard(std::string_view written, std::string_view heard,
                            const ListenThresholds& thresholds = {});

// The repair text of a listening reason for a span (used by ListenVerdict::repair_text).
std::string listening_repair_text(RetryReason reason, const HeardSpan& span);

// LISTEN as the run takes it; InvalidArgumentError "LISTEN must be repair, flag or off (got
// 'x')." for anything else (case and surrounding spaces do not matter; empty is repair).
ListenMode parse_listen_mode(std::string_view text);
// LISTEN_MAX_ERROR as the run takes it: a decimal number above 0 and at most 1; empty gives
// the default 0.15. InvalidArgumentError "LISTEN_MAX_ERROR must be a number above 0 and at most 1
// (got 'x')." for anything else.
double parse_listen_max_error(std::string_view text);

}  // namespace quillsong
