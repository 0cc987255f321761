# The intake library; see CMakeLists.txt for what it holds.
#
# Content intake: the Gemini text client and transcript adaptation, file import (text, PDF, EPUB,
# FB2 and HTML through MuPDF, Markdown, Word files through libzip and pugixml, images, audio and
# video through the Gemini file store), video addresses to text (yt-dlp as an external program),
# video prompts, and the run workflow (direct or rewrite-then-speak, with the prompts beside the
# speech). The only library that links MuPDF, libzip and pugixml.
quillsong_library(quillsong_intake
    infrastructure/providers/gemini_text_client.cpp
    application/services/text_adaptation_service.cpp
    infrastructure/repositories/mupdf_support.cpp
    infrastructure/repositories/pdf_page_lines.cpp
    infrastructure/repositories/pdf_text_reader.cpp
    infrastructure/repositories/zip_archive.cpp
    infrastructure/repositories/import_limits.cpp
    infrastructure/repositories/html_cleanup.cpp
    infrastructure/repositories/book_text_reader.cpp
    infrastructure/repositories/docx_text_reader.cpp
    application/services/markdown_text.cpp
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
    PRIVATE quillsong_mupdf PkgConfig::LIBZIP PkgConfig::PUGIXML)
target_link_libraries(quillsong_core INTERFACE quillsong_intake)
