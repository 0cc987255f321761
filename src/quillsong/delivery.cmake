# The delivery library; see CMakeLists.txt for what it holds.
#
# Delivery of a finished narration: loudness measuring (libebur128), delivery to a loudness
# target (one gain, a true-peak limiter), encoding to MP3, Opus, M4B and FLAC through FFmpeg's
# libraries, chapters and subtitles from the run's chunk timing, ZIP writing (libzip) for the
# read-along EPUB. The only library that links
# libebur128 and FFmpeg.
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(DELIVERY_LIBZIP REQUIRED IMPORTED_TARGET libzip)

quillsong_library(quillsong_delivery
    presets/delivery_targets.cpp
    infrastructure/audio/wav_stream.cpp
    infrastructure/audio/loudness_meter.cpp
    infrastructure/audio/true_peak_limiter.cpp
    infrastructure/audio/pause_expander.cpp
    infrastructure/audio/media_encoder.cpp
    infrastructure/storage/zip_writer.cpp
    application/services/loudness_delivery.cpp
    application/services/run_timeline.cpp
    application/usecases/run_delivery.cpp
)
target_link_libraries(quillsong_delivery
    PUBLIC quillsong_text quillsong_audio quillsong_foundation
    PRIVATE PkgConfig::EBUR128 PkgConfig::FFMPEG PkgConfig::DELIVERY_LIBZIP)
target_link_libraries(quillsong_core INTERFACE quillsong_delivery)
