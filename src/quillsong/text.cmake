# The text library; see CMakeLists.txt for what it holds.
quillsong_library(quillsong_text
    application/services/text_patterns.cpp
    application/services/text_normalizer.cpp
    application/services/pronunciation_service.cpp
    presets/pronunciations/policies.cpp
    application/services/chunking_service.cpp
    application/services/adaptive_chunker.cpp
    infrastructure/repositories/pronunciation_repository.cpp
)
target_link_libraries(quillsong_text PUBLIC quillsong_foundation)
target_link_libraries(quillsong_core INTERFACE quillsong_text)
