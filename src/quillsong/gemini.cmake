# The gemini library: the Gemini REST layer over libcurl and the speech client.
quillsong_library(quillsong_gemini
    infrastructure/providers/base64.cpp
    infrastructure/providers/gemini_rest_client.cpp
    infrastructure/providers/gemini_tts_client.cpp
)
target_link_libraries(quillsong_gemini
    PUBLIC quillsong_foundation
    PRIVATE CURL::libcurl)
target_link_libraries(quillsong_core INTERFACE quillsong_gemini)
