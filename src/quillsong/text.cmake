# The text library; see CMakeLists.txt for what it holds.
quillsong_library(quillsong_text
    application/services/text_patterns.cpp
    application/services/protected_tokens.cpp
    application/services/text_language.cpp
    application/services/text_normalizer.cpp
    application/services/pronunciation_service.cpp
    application/services/text_pass.cpp
    application/services/run_choices.cpp
    application/services/book_words.cpp
    application/services/dialogue_finder.cpp
    presets/pronunciations/policies.cpp
    application/services/chunking_service.cpp
    application/services/adaptive_chunker.cpp
    application/services/prosody_planner.cpp
    metrics/prosody_score.cpp
    application/services/prompt_builder.cpp
    infrastructure/repositories/pronunciation_repository.cpp
)
# The prosody score measures audio with the PCM helpers of the audio library.
target_link_libraries(quillsong_text PUBLIC quillsong_foundation quillsong_audio)
target_link_libraries(quillsong_core INTERFACE quillsong_text)
