#pragma once

// Reads a price table file (PRICES_FILE) and lays it over the compiled-in prices of the model
// catalogue, so a user whose prices differ - a new price list, a negotiated rate, a model the
// studio does not know - gets estimates in their own figures without a new program.
//
// The file is JSON:
//
//   {"date": "2027-03-01", "source": "my invoice",
//    "models": {"gemini-3.8-flash-tts": {"input": 1.0, "audio_output": 16.0},
//               "gemini-4-flash-tts":   {"input": 1.2, "audio_output": 20.0}}}
//
// Each entry names any of "input", "audio_input", "text_output", "audio_output" (US dollars per
// million tokens); the fields given replace the compiled-in entry's, the others stay, and a model
// the compiled-in table lacks is added. "date" and "source" replace the table's (the source
// defaults to the file's path). Entries read from the file are not marked as estimates.
//
// Errors: RuntimeError "Cannot read PRICES_FILE <path>." for a missing or unreadable file;
// InvalidArgumentError "PRICES_FILE <path> is not a price table: <what>." for anything else that
// is not of the form above (not JSON, a price that is not a number of at least 0, ...). The file
// is opened per call and closed before returning; any thread.

#include <filesystem>

#include "quillsong/config/settings.h"
#include "quillsong/presets/model_prices.h"

namespace quillsong {

// The compiled-in table with the file's entries laid over it.
presets::models::PriceTable read_price_table(const std::filesystem::path& file);

// The prices in force for `settings`: the compiled-in table, or with PRICES_FILE laid over it.
presets::models::PriceTable price_table_for(const config::Settings& settings);

}  // namespace quillsong
