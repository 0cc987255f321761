/*
 * Turns the counts of an import into JSON, back again, and into sentences for the user. One table,
 * kKinds, drives all three: its rows are indexed by the numeric value of ImportChange, which is
 * also the index into counts_. to_json and from_json meet on the table's tags, while summary uses
 * its phrases and its flag. Zero counts are skipped on the way out, so an empty report gives {}
 * and an empty text.
 */
#include "quillsong/domain/value_objects/import_report.h"

#include "quillsong/common/errors.h"

#include <optional>
#include <vector>

namespace quillsong {

namespace {

struct KindText {
    const char* tag;
    const char* one;   // the phrase for a count of 1
    const char* many;  // for more
    bool left_out;
};

// Rows must stand in the order of ImportChange, since the enumerator's value picks the row. A new
// kind needs its enumerator, its row and a higher kImportChangeCount together: with too few rows
// the rest would hold null tags, and kind_index would compare a string with a null pointer.
constexpr KindText kKinds[kImportChangeCount] = {
    {"running_headers", "running header", "running headers", true},
    {"page_numbers", "page number", "page numbers", true},
    {"table_of_contents", "table of contents entry", "table of contents entries", true},
    {"cover_pages", "cover page", "cover pages", true},
    {"navigation_chrome", "navigation line", "navigation lines", true},
    {"hidden_blocks", "hidden block", "hidden blocks", true},
    {"code_blocks", "code block", "code blocks", true},
    {"footnotes", "footnote", "footnotes", true},
    {"note_markers", "note marker", "note markers", true},
    {"unplaced_chapters", "table entry without a place of its own",
     "table entries without a place of their own", true},
    {"hyphen_joins", "hyphenated word joined", "hyphenated words joined", false},
    {"ligatures", "ligature written out", "ligatures written out", false},
    {"soft_hyphens", "soft hyphen removed", "soft hyphens removed", false},
    {"table_cells", "table cell set apart", "table cells set apart", false},
};

std::optional<std::size_t> kind_index(const std::string& tag) {
    for (std::size_t i = 0; i < kImportChangeCount; ++i) {
        if (tag == kKinds[i].tag) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string to_text(ImportChange kind) {
    return kKinds[static_cast<std::size_t>(kind)].tag;
}

bool ImportReport::empty() const {
    for (const std::size_t count : counts_) {
        if (count != 0) {
            return false;
        }
    }
    return true;
}

Json ImportReport::to_json() const {
    Json out = Json::object();
    for (std::size_t i = 0; i < kImportChangeCount; ++i) {
        if (counts_[i] != 0) {
            out[kKinds[i].tag] = counts_[i];
        }
    }
    return out;
}

ImportReport ImportReport::from_json(const Json& json) {
    if (!json.is_object()) {
        throw InvalidArgumentError("Malformed import report: not an object");
    }
    ImportReport report;
    for (const auto& [tag, count] : json.items()) {
        // Checked before the tag is looked up, so a bad count throws even under an unknown kind.
        // Parsed values such as -1 or 2.5 fail here; 0 passes and is dropped again by to_json.
        if (!count.is_number_unsigned()) {
            throw InvalidArgumentError("Malformed import report: \"" + tag +
                                       "\" is not a whole number");
        }
        if (const auto index = kind_index(tag)) {
            report.counts_[*index] += count.get<std::size_t>();
        }
    }
    return report;
}

std::string ImportReport::summary() const {
    std::vector<std::string> left_out;
    std::vector<std::string> changed;
    // With 261 running headers and 1 ligature, left_out gets "261 running headers" and changed
    // gets "1 ligature written out", which gives "Left out: 261 running headers. Changed: 1
    // ligature written out."
    for (std::size_t i = 0; i < kImportChangeCount; ++i) {
        if (counts_[i] == 0) {
            continue;
        }
        std::string phrase =
            std::to_string(counts_[i]) + " " + (counts_[i] == 1 ? kKinds[i].one : kKinds[i].many);
        (kKinds[i].left_out ? left_out : changed).push_back(std::move(phrase));
    }
    const auto sentence = [](const char* head, const std::vector<std::string>& phrases) {
        std::string out = head;
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            out += i == 0 ? " " : ", ";
            out += phrases[i];
        }
        return out + ".";
    };
    std::string out;
    if (!left_out.empty()) {
        out = sentence("Left out:", left_out);
    }
    if (!changed.empty()) {
        if (!out.empty()) {
            out += ' ';
        }
        out += sentence("Changed:", changed);
    }
    return out;
}

}  // namespace quillsong
