#pragma once

// PronunciationRepository: reads the optional term dictionary shipped with the program's
// resources, root + "infrastructure/resources/pronunciation_dictionary.json", a UTF-8 JSON object
// mapping term to pronunciation. The file is read afresh on every call; nothing is kept open.
// Synthesis runs do not consult it.
//
// Errors: RuntimeError "Pronunciation dictionary not found: <path>" when the file is missing;
// InvalidArgumentError "Pronunciation dictionary must be a JSON object" when the top level is not
// an object, "Pronunciation dictionary is not valid JSON: <path>" when it does not parse.
// Safe to use from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong::infrastructure {

class PronunciationRepository {
  public:
    using Dictionary = std::vector<std::pair<std::string, std::string>>;  // file order

    // `root` is the package folder the resources live under.
    explicit PronunciationRepository(std::filesystem::path root);

    const std::filesystem::path& path() const { return path_; }

    // Every key and value as text, trimmed; pairs with an empty key or value are dropped.
    Dictionary load_dictionary() const;
    Dictionary dictionary() const { return load_dictionary(); }

    // The value of the first key equal (lower-cased) to the trimmed, lower-cased term; nothing
    // for an empty term or no match.
    std::optional<std::string> lookup(std::string_view term) const;

  private:
    std::filesystem::path path_;
};

}  // namespace quillsong::infrastructure
