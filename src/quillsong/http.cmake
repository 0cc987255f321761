# The http library: the one HTTP(S) layer over libcurl (addresses and their rule, redaction of
# messages, the client with its kept-alive connections). The only library that links libcurl.
quillsong_library(quillsong_http
    infrastructure/http/url.cpp
    infrastructure/http/redaction.cpp
    infrastructure/http/http_client.cpp
    infrastructure/http/request_limiter.cpp
)
target_link_libraries(quillsong_http
    PUBLIC quillsong_foundation
    PRIVATE CURL::libcurl)
target_link_libraries(quillsong_core INTERFACE quillsong_http)
