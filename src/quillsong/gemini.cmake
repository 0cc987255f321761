# The gemini library: the Gemini API's wire format over the HTTP layer, the speech client and
# provider.
quillsong_library(quillsong_gemini
    infrastructure/providers/base64.cpp
    infrastructure/providers/base_tts_provider.cpp
    infrastructure/providers/gemini_exchange.cpp
    infrastructure/providers/gemini_key_check.cpp
    infrastructure/providers/gemini_rest_client.cpp
    infrastructure/providers/gemini_generate.cpp
    infrastructure/providers/gemini_files.cpp
    infrastructure/providers/gemini_batch.cpp
    infrastructure/providers/gemini_voices_client.cpp
    infrastructure/providers/gemini_models_client.cpp
    infrastructure/providers/gemini_tts_client.cpp
    infrastructure/providers/gemini_listening.cpp
    infrastructure/providers/gemini_tts_provider.cpp
)
target_link_libraries(quillsong_gemini
    PUBLIC quillsong_foundation quillsong_audio quillsong_http)
target_link_libraries(quillsong_core INTERFACE quillsong_gemini)

# The fake Gemini API for tests and demos. Never linked into the core: only the tests and the
# quillsong-fake-gemini program use it.
add_library(quillsong_fake_gemini STATIC tools/fake_gemini_server.cpp)
target_include_directories(quillsong_fake_gemini PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillsong_fake_gemini
    PUBLIC quillsong_foundation quillsong_options
    PRIVATE quillsong_gemini PkgConfig::HTTPLIB Threads::Threads)

# The Windows build holds the studio only; its runs under Wine talk to the Linux build's fake.
if(WIN32)
    set_target_properties(quillsong_fake_gemini PROPERTIES EXCLUDE_FROM_ALL ON)
else()
    add_executable(quillsong-fake-gemini tools/fake_gemini_main.cpp)
    target_link_libraries(quillsong-fake-gemini PRIVATE quillsong_fake_gemini Threads::Threads)
    # Installed too: it lets a user try the studio, and the package's own check, without a key.
    if(NOT QUILLSONG_FUZZ)
        include(GNUInstallDirs)
        install(TARGETS quillsong-fake-gemini RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endif()
