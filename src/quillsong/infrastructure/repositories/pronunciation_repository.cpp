/*
 * Loads a JSON object of terms into a list of trimmed text pairs and searches it without regard to
 * case. Lookup goes through load_dictionary, so it parses the whole file per non-empty term and
 * passes on the same errors for a missing or malformed file. Callers with many terms do better to
 * load once and search the list themselves.
 */
#include "quillsong/infrastructure/repositories/pronunciation_repository.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"

namespace quillsong::infrastructure {

namespace {

// A JSON value as text, the way the dictionary's values are meant to read.
std::string value_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    // The text is not empty, so load_dictionary keeps a term whose value is null, with the
    // pronunciation "None".
    if (value.is_null()) {
        return "None";
    }
    // Numbers and containers become compact JSON, so 3 reads as "3"; invalid UTF-8 is replaced
    // instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

PronunciationRepository::PronunciationRepository(std::filesystem::path root)
    : path_(std::move(root) / "infrastructure" / "resources" / "pronunciation_dictionary.json") {}

PronunciationRepository::Dictionary PronunciationRepository::load_dictionary() const {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path_, error)) {
        throw RuntimeError("Pronunciation dictionary not found: " + path_.string());
    }
    Json document;
    try {
        document = Json::parse(read_file(path_));
    } catch (const Json::parse_error&) {
        throw InvalidArgumentError("Pronunciation dictionary is not valid JSON: " + path_.string());
    }
    if (!document.is_object()) {
        throw InvalidArgumentError("Pronunciation dictionary must be a JSON object");
    }
    Dictionary out;
    for (const auto& [key, value] : document.items()) {
        std::string term = utf8::trim(key);
        std::string pronunciation = utf8::trim(value_text(value));
        // Checked after trimming, so a key of spaces is dropped too.
        if (!term.empty() && !pronunciation.empty()) {
            out.emplace_back(std::move(term), std::move(pronunciation));
        }
    }
    return out;
}

std::optional<std::string> PronunciationRepository::lookup(std::string_view term) const {
    const std::string wanted = utf8::to_lower(utf8::trim(term));
    if (wanted.empty()) {
        return std::nullopt;
    }
    // Keys differing only in case both stay in the list; the earlier one wins.
    for (const auto& [key, value] : load_dictionary()) {
        if (utf8::to_lower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace quillsong::infrastructure
