/*
 * Chains a text rewrite and a synthesis run, handing the rewritten text and the caller's choices
 * on as one command. The cancel probe is tested on both sides of the rewrite and also passed into
 * both steps, so a stop during the rewrite does not start a run.
 */
#include "quillsong/application/services/answer_to_tts_service.h"

#include "quillsong/common/errors.h"

namespace quillsong {

// Members are built in the order the class declares them: text_model_ has to stay ahead of
// text_client_, which reads it.
AnswerToTTSService::AnswerToTTSService(config::Settings& settings, ProviderFactory provider_factory,
                                       GeminiClientOptions options)
    : settings_(settings),
      text_model_(settings.rewrite_model),
      text_client_(text_model_, std::move(options)),
      use_case_(nullptr, &settings_, std::move(provider_factory)) {}

SynthesizeTextCommand AnswerToTTSService::command_for(const std::string& rewritten,
                                                      const RewriteThenSpeakArgs& args) {
    const auto given = [](const std::optional<std::string>& value, const char* fallback) {
        return value && !value->empty() ? *value : std::string(fallback);
    };
    SynthesizeTextCommand cmd;
    cmd.text = rewritten;
    cmd.voice = given(args.voice, "puck");
    cmd.pacing = given(args.pacing, "teacher_medium");
    cmd.profile = given(args.profile, "teacher_strict");
    cmd.language = given(args.language, "auto");
    // Assigned even when absent, which clears the command's own default pronunciation instead of
    // keeping it.
    cmd.pronunciation = args.pronunciation;
    cmd.style = args.style;
    return cmd;
}

std::pair<std::string, TTSResult> AnswerToTTSService::rewrite_then_speak(
    const RewriteThenSpeakArgs& args) {
    if (is_cancelled(args.cancelled)) {
        throw CancelledError(kIntakeCancelledMessage);
    }
    std::string rewritten = text_client_.rewrite_to_tts_ready_khmer(args.user_text, args.cancelled);
    if (is_cancelled(args.cancelled)) {
        throw CancelledError(kIntakeCancelledMessage);
    }
    TTSResult result = use_case_.execute(command_for(rewritten, args), args.cancelled);
    return {std::move(rewritten), std::move(result)};
}

}  // namespace quillsong
