quillsong_library(quillsong_foundation
    application/services/parameter_resolver.cpp
    common/decimal_text.cpp
    common/errors.cpp
    common/file_lock.cpp
    common/files.cpp
    common/form_decode.cpp
    common/logging.cpp
    common/process.cpp
    common/regex.cpp
    common/sha256.cpp
    common/utf8.cpp
    config/env_file.cpp
    config/resource_path.cpp
    config/settings.cpp
    domain/entities/chunk.cpp
    domain/entities/synthesis_job.cpp
    domain/value_objects/run_id.cpp
    domain/value_objects/run_manifest.cpp
    domain/value_objects/batch_manifest.cpp
    domain/value_objects/synthesis_options.cpp
    domain/value_objects/synthesis_request.cpp
    domain/value_objects/synthesis_result.cpp
    domain/value_objects/voice_identity.cpp
    domain/value_objects/voice_profile.cpp
    infrastructure/repositories/preset_repository.cpp
    presets/languages.cpp
    presets/models.cpp
    presets/pacing.cpp
    presets/profiles/voice_profile.cpp
    presets/voices.cpp
    user_data/data_dirs.cpp
    user_data/stale_temp_files.cpp
)
target_link_libraries(quillsong_foundation
    PUBLIC nlohmann_json::nlohmann_json
    PRIVATE PkgConfig::PCRE2 OpenSSL::Crypto Threads::Threads)
target_link_libraries(quillsong_core INTERFACE quillsong_foundation)
