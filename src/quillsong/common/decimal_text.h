#pragma once

// Decimal formatting of numbers for every text users and traces see (measurement messages, prompts,
// reports, the run summary). The texts were fixed by the original tool, which printed numbers the
// way Python does: fixed places with correct rounding of the exact binary value (ties to even),
// percentages as the value times 100, and a plain decimal as the shortest text that reads back as
// the same number. Pure functions; safe from any thread.

#include <string>

namespace quillsong {

// `value` with `places` decimals: fixed_text(2.5, 0) == "2", fixed_text(0.30001, 2) == "0.30".
std::string fixed_text(double value, int places);

// `value` × 100 with `places` decimals and a "%": percent_text(0.375, 0) == "38%".
std::string percent_text(double value, int places);

// The shortest decimal that reads back as `value`, with at least one decimal ("0.5", "1.0",
// "0.35"); scientific form below 1e-4 and from 1e16 on ("1e-05", "1e+16"); "inf", "-inf", "nan".
std::string repr_text(double value);

// `value` rounded to `places` decimals, ties to even on the exact binary value (0.125 -> 0.12,
// 2.675 -> 2.67 because 2.675 is stored a little below).
double round_to(double value, int places);

}  // namespace quillsong
