# The intake library; see CMakeLists.txt for what it holds.
#
# Content intake: the Gemini text client and transcript adaptation, file import (text, PDF through
# MuPDF, images, audio and video through the Gemini file store), video addresses to text (yt-dlp
# as an external program), video prompts, and the run workflow (direct or rewrite-then-speak, with
# the prompts beside the speech). The only library that links MuPDF.
quillsong_library(quillsong_intake
    infrastructure/providers/gemini_text_client.cpp
    application/services/text_adaptation_service.cpp
    infrastructure/repositories/pdf_text_reader.cpp
    application/services/file_import_service.cpp
    infrastructure/providers/ytdlp_client.cpp
    application/services/url_to_text_service.cpp
    application/services/video_prompt_service.cpp
    application/usecases/run_workflow.cpp
    application/usecases/batch_narration.cpp
    application/usecases/gemini_batch_takes.cpp
)
target_link_libraries(quillsong_intake
    PUBLIC quillsong_synthesis quillsong_gemini quillsong_foundation
    PRIVATE quillsong_mupdf)
target_link_libraries(quillsong_core INTERFACE quillsong_intake)
