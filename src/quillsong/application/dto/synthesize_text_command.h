#pragma once

// The input of one narration run: the text and the user's choices. A plain value record built by
// the caller (desktop worker, command-line tool); SynthesizeTextUseCase::execute checks it.
//
//   SynthesizeTextCommand cmd{.text = text, .voice = "kore", .pacing = "narration_medium"};

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/common/json.h"

namespace quillsong {

struct SynthesizeTextCommand {
    std::string text;  // required: a text blank after trimming fails the run
    std::string voice = "charon";
    std::string pacing = "teacher_medium";
    std::string profile = "teacher_strict";
    std::string language = "km_teaching";
    std::optional<std::string> pronunciation = "km_translit";
    std::optional<std::string> style;
    std::optional<std::string> output_filename;  // absent: "final_<run id>.wav"
    std::optional<std::string> model;            // speech model; absent: the settings' choice
    bool deterministic_mode = true;
    Json parameter_overrides = Json::object();  // option name -> value
    std::vector<std::pair<std::string, std::string>> pronunciation_overrides;  // term -> spoken
    bool inject_phonetic_hints = false;
    int crossfade_ms = 80;
    int target_rms = 1600;
};

}  // namespace quillsong
