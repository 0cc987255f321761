// The file store: resumable upload streamed from disk, state, deletion.

#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/http/url.h"
#include "quillsong/infrastructure/providers/gemini_exchange.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <fstream>

namespace quillsong {

namespace {

using namespace gemini_detail;

// Stores files with the API in two exchanges: the first announces size and type and gets an upload
// address back in a response header, the second streams the file to that address. Querying and
// deleting are single requests on the resource name that file_resource_name builds. Requests go
// through exchange_->perform, which retries and throws on failure, so the code after a call
// handles a 2xx answer. Answers that describe a file end in parse_file.
const Logger kLog("quillsong.gemini");

// A file whose processing failed is not turned into an exception here: the state stays the API's
// own text and an error object adds its message, so the caller has to look at both.
GeminiFile parse_file(const json& object) {
    GeminiFile file;
    file.name = string_field(object, "name");
    file.display_name = string_field(object, "displayName", "display_name");
    file.uri = string_field(object, "uri");
    file.mime_type = string_field(object, "mimeType", "mime_type");
    file.size_bytes = int_field(object, "sizeBytes");
    file.state = string_field(object, "state");
    if (const json* error = field(object, "error", "error"); error && error->is_object()) {
        file.error_message = string_field(*error, "message");
    }
    return file;
}

}  // namespace

GeminiFile GeminiRestClient::upload_file(const std::filesystem::path& path,
                                         const std::string& mime_type,
                                         const std::string& display_name,
                                         const CancelProbe& cancelled) const {
    std::error_code error;
    // This overload reports a failure through `error` instead of throwing. The test below reads
    // `error` first, because is_regular_file writes to the same variable.
    const auto size = std::filesystem::file_size(path, error);
    // An unreadable file fails here, before an upload session is opened for it.
    if (error || !std::filesystem::is_regular_file(path, error) ||
        !std::ifstream(path, std::ios::binary)) {
        throw RuntimeError("Cannot read the file to upload: " + path.string());
    }
    // Without a display name the last path component is used: "/a/b/talk.wav" becomes "talk.wav".
    const std::string name = display_name.empty() ? path.filename().string() : display_name;

    GeminiCall start;
    start.request.method = "POST";
    start.request.url = exchange_->base_url() + "/upload/v1beta/files";
    start.request.headers = {"Content-Type: application/json", "X-Goog-Upload-Protocol: resumable",
                             "X-Goog-Upload-Command: start",
                             "X-Goog-Upload-Header-Content-Length: " + std::to_string(size),
                             "X-Goog-Upload-Header-Content-Type: " + mime_type};
    // File names need not be valid UTF-8, and dump() throws on broken sequences by default; the
    // replace handler writes a replacement character instead.
    start.request.body = json{{"file", {{"displayName", name}}}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    kLog.debug("POST /upload/v1beta/files (start, %llu bytes)",
               static_cast<unsigned long long>(size));
    const http::HttpResponse started = exchange_->perform(start, {}, cancelled);
    const std::string upload_url = started.header("x-goog-upload-url");
    if (upload_url.empty()) {
        throw RuntimeError("The Gemini API did not return an upload address for the file.");
    }
    // The address comes from the server, so it is checked before use; the origin comparison
    // further down also dereferences this result.
    const auto upload_origin = http::parse_url(upload_url);
    if (!upload_origin || !http::is_allowed_address(upload_url)) {
        throw RuntimeError("The Gemini API returned an unusable upload address.");
    }

    GeminiCall send;
    send.request.method = "POST";
    send.request.url = upload_url;
    // Offset 0 together with "upload, finalize" sends the whole file as one piece, so there is no
    // loop over chunks.
    send.request.headers = {"X-Goog-Upload-Offset: 0", "X-Goog-Upload-Command: upload, finalize",
                            "Content-Type: " + mime_type};
    send.request.body_file = path;
    send.is_upload = true;
    // The upload address carries its own authorisation; the key goes only to the API's origin.
    send.send_key = http::parse_url(exchange_->base_url())->origin() == upload_origin->origin();
    kLog.debug("POST upload (upload, finalize)");
    const http::HttpResponse finished = exchange_->perform(send, {}, cancelled);
    const json doc = parse_json_object(finished.body, "the file upload");
    // The file object may sit under "file" or be the whole answer; both shapes are accepted.
    const json* file = field(doc, "file", "file");
    return parse_file(file ? *file : doc);
}

GeminiFile GeminiRestClient::get_file(const std::string& name, const CancelProbe& cancelled) const {
    const std::string resource = file_resource_name(name);
    GeminiCall call;
    call.request.url = exchange_->base_url() + "/v1beta/" + resource;
    kLog.debug("GET /v1beta/%s", resource.c_str());
    // The name goes into file_name, the second member, so that an error text can speak of the file
    // and not of a model.
    const http::HttpResponse answer =
        exchange_->perform(call, RequestContext{{}, resource}, cancelled);
    return parse_file(parse_json_object(answer.body, "a file state request"));
}

void GeminiRestClient::delete_file(const std::string& name, const CancelProbe& cancelled) const {
    const std::string resource = file_resource_name(name);
    GeminiCall call;
    call.request.method = "DELETE";
    call.request.url = exchange_->base_url() + "/v1beta/" + resource;
    kLog.debug("DELETE /v1beta/%s", resource.c_str());
    // The answer's content is not needed: returning without an exception means the deletion was
    // accepted.
    exchange_->perform(call, RequestContext{{}, resource}, cancelled);
}

}  // namespace quillsong
