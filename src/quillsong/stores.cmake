# The stores library; see CMakeLists.txt for what it holds.
quillsong_library(quillsong_stores
    infrastructure/repositories/api_key_repository.cpp
    infrastructure/repositories/source_done_repository.cpp
    infrastructure/repositories/source_record_repository.cpp
    infrastructure/repositories/source_search.cpp
    infrastructure/repositories/source_table.cpp
    infrastructure/repositories/sqlite_db.cpp
    infrastructure/security/fernet.cpp
    infrastructure/security/machine_key.cpp
)
target_link_libraries(quillsong_stores
    PUBLIC quillsong_foundation
    PRIVATE SQLite::SQLite3 OpenSSL::Crypto)
if(WIN32)
    target_link_libraries(quillsong_stores PRIVATE iphlpapi ws2_32)
endif()
target_link_libraries(quillsong_core INTERFACE quillsong_stores)
