# The audio library; see CMakeLists.txt for what it holds.
quillsong_library(quillsong_audio
    infrastructure/audio/decimal_text.cpp
    infrastructure/audio/pcm_utils.cpp
    infrastructure/audio/wav_writer.cpp
    infrastructure/audio/wav_reader.cpp
    infrastructure/audio/audio_merger.cpp
    application/services/postprocess_audio.cpp
)
target_link_libraries(quillsong_audio PUBLIC quillsong_foundation)
target_link_libraries(quillsong_core INTERFACE quillsong_audio)
