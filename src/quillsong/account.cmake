# The account library; see CMakeLists.txt for what it holds.
#
# Software update: the update record and states, version rules and installer start, the time-left
# estimate, the download job, and the resumable HTTP(S) download.
quillsong_library(quillsong_account
    application/dto/update_metadata.cpp
    application/services/eta_engine.cpp
    application/services/update_download_job.cpp
    application/services/update_service.cpp
    infrastructure/http/download_manager.cpp
)
# Sign-in and session: the sign-in records and service, the account server client, the Google
# installed-application flow with its loopback listener, and the encrypted session store.
target_sources(quillsong_account PRIVATE
    domain/value_objects/auth_result.cpp
    application/services/auth_service.cpp
    infrastructure/auth/google_auth_provider.cpp
    infrastructure/auth/loopback_redirect_listener.cpp
    infrastructure/http/auth_api_client.cpp
    infrastructure/repositories/session_repository.cpp
)
target_link_libraries(quillsong_account
    PRIVATE quillsong_stores PkgConfig::HTTPLIB OpenSSL::Crypto)
target_link_libraries(quillsong_account
    PUBLIC quillsong_foundation quillsong_http)
target_link_libraries(quillsong_core INTERFACE quillsong_account)
