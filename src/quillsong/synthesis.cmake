# The synthesis library; see CMakeLists.txt for what it holds.
quillsong_library(quillsong_synthesis
    application/services/scene_classifier.cpp
    application/services/chunk_context.cpp
    application/services/speech_request_composer.cpp
    application/services/spoken_length_check.cpp
    application/services/prompt_memory.cpp
    application/services/retry_policy.cpp
    application/services/listening_check.cpp
    application/services/synthesis_repair_service.cpp
    application/services/usage_ledger.cpp
    application/services/cost_estimate.cpp
    application/usecases/chunk_synthesis_loop.cpp
    application/usecases/first_take_prefetcher.cpp
    application/usecases/metered_provider.cpp
    application/usecases/run_ledger.cpp
    application/usecases/run_preparation.cpp
    application/usecases/stored_run.cpp
    application/usecases/run_status.cpp
    application/services/run_progress.cpp
    application/usecases/synthesize_text.cpp
    application/usecases/export_run.cpp
    application/usecases/acx_set.cpp
    application/usecases/read_along_epub.cpp
    infrastructure/storage/chunk_store.cpp
    infrastructure/storage/json_safe.cpp
    infrastructure/storage/observability.cpp
    infrastructure/storage/run_manifest_file.cpp
    infrastructure/storage/batch_folder.cpp
    infrastructure/storage/designed_voices.cpp
    application/services/run_tracer.cpp
    application/services/cast_service.cpp
    application/services/cast_voice_designer.cpp
)
target_link_libraries(quillsong_synthesis
    PUBLIC quillsong_text quillsong_audio quillsong_delivery quillsong_gemini quillsong_foundation)
target_link_libraries(quillsong_core INTERFACE quillsong_synthesis)
