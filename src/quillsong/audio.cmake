# The audio library; see CMakeLists.txt for what it holds.
quillsong_library(quillsong_audio
    infrastructure/audio/pcm_utils.cpp
    infrastructure/audio/wav_writer.cpp
    infrastructure/audio/wav_reader.cpp
    infrastructure/audio/audio_merger.cpp
    application/services/postprocess_audio.cpp
    application/services/final_audio_qa.cpp
    application/services/audio_quality_analyzer.cpp
    application/services/voice_consistency_service.cpp
    domain/entities/chunk_result.cpp
)
target_link_libraries(quillsong_audio PUBLIC quillsong_foundation)
target_link_libraries(quillsong_core INTERFACE quillsong_audio)
