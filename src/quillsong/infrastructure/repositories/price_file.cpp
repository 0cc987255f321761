/*
 * Builds the price table in force by starting from a copy of the compiled-in prices and writing a
 * JSON file's values over it. The file is read with a size limit, parsed, and checked piece by
 * piece; the first thing that doesn't fit ends the call with an exception, so a caller never gets
 * a half-applied table. Settings without a prices file skip all of this and get the compiled-in
 * table as it is.
 */
#include "quillsong/infrastructure/repositories/price_file.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"

namespace quillsong {

namespace {

[[noreturn]] void malformed(const std::filesystem::path& file, const std::string& what) {
    throw InvalidArgumentError("PRICES_FILE " + file.string() + " is not a price table: " + what +
                               ".");
}

}  // namespace

presets::models::PriceTable read_price_table(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw RuntimeError("Cannot read PRICES_FILE " + file.string() + ".");
    }
    // A price table is a few kilobytes; a file past this is not one.
    constexpr std::size_t kMaxBytes = 1u << 20;
    // The extra byte tells a file of exactly 1 MiB, which passes, from a longer one, which fills
    // the buffer and is refused without being read to its end.
    std::string text(kMaxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxBytes) {
        malformed(file, "larger than 1 MiB");
    }
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object
    // either, so the next check catches both cases.
    const Json doc = Json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        malformed(file, "not a JSON object");
    }
    presets::models::PriceTable table = presets::models::compiled_prices();
    // Set before the loop so that the path stays when the file has no "source" of its own.
    table.source = file.string();
    for (const char* key : {"date", "source"}) {
        if (doc.contains(key)) {
            if (!doc[key].is_string()) {
                malformed(file, std::string("\"") + key + "\" is not a text");
            }
            (key == std::string("date") ? table.date : table.source) = doc[key].get<std::string>();
        }
    }
    if (!doc.contains("models") || !doc["models"].is_object()) {
        malformed(file, "\"models\" is missing or not an object");
    }
    for (const auto& [model, entry] : doc["models"].items()) {
        if (!entry.is_object()) {
            malformed(file, "the entry of " + model + " is not an object");
        }
        presets::models::ModelPrice price{.model = model};
        if (const presets::models::ModelPrice* known = table.find(model)) {
            // Copying the known entry keeps the prices the file leaves out: {"input": 1.0} changes
            // one price and keeps the other three. An unknown model starts from the defaults of
            // ModelPrice.
            price = *known;
        }
        price.estimate = false;
        for (auto [key, field] : {std::pair{"input", &price.input},
                                  {"audio_input", &price.audio_input},
                                  {"text_output", &price.text_output},
                                  {"audio_output", &price.audio_output}}) {
            if (!entry.contains(key)) {
                continue;
            }
            const Json& value = entry[key];
            // The type is tested first because get<double> throws on a value that is not a number.
            if (!value.is_number() || !std::isfinite(value.get<double>()) ||
                value.get<double>() < 0.0) {
                malformed(file, "the " + std::string(key) + " price of " + model +
                                    " is not a number of at least 0");
            }
            *field = value.get<double>();
        }
        bool replaced = false;
        for (presets::models::ModelPrice& existing : table.models) {
            if (existing.model == price.model) {
                existing = price;
                replaced = true;
            }
        }
        if (!replaced) {
            table.models.push_back(std::move(price));
        }
    }
    return table;
}

presets::models::PriceTable price_table_for(const config::Settings& settings) {
    // Only an empty path selects the compiled-in prices; a path that is set but can't be read
    // throws instead of falling back to them.
    if (settings.prices_file.empty()) {
        return presets::models::compiled_prices();
    }
    return read_price_table(settings.prices_file);
}

}  // namespace quillsong
