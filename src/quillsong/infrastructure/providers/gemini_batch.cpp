// The Batch API: jobs of generateContent requests (inline or from an uploaded JSON-lines file),
// their state, the project's jobs, and their results.

#include "quillsong/common/files.h"
#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/providers/gemini_exchange.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <algorithm>

namespace quillsong {

namespace {

using namespace gemini_detail;

const Logger kLog("quillsong.gemini");

}  // namespace

namespace {

// "JOB_STATE_X" (the SDKs' spelling) and "BATCH_STATE_X" (the REST reference's) are one state.
std::string batch_state(std::string state) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    // "JOB_STATE_SUCCEEDED" loses ten characters and becomes "BATCH_STATE_SUCCEEDED", the spelling
    // that finished() and succeeded() compare with. Other text, the empty state included, passes
    // unchanged.
    if (state.rfind("JOB_STATE_", 0) == 0) {
        state = "BATCH_STATE_" + state.substr(10);
    }
    return state;
}

// Takes the name with or without its prefix and returns it with the prefix. The result goes into a
// URL path unencoded, so characters such as '/' and '?' in the id are refused.
std::string batch_resource_name(const std::string& name) {
    const std::string id = name.rfind("batches/", 0) == 0 ? name.substr(8) : name;
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_name_char)) {
        throw InvalidArgumentError("Not a batch job name: " + name);
    }
    return "batches/" + id;
}

// Builds a result with either an error or a response, not both. The key passed in is a fallback;
// one in "metadata" replaces it, and one on the item itself wins over both. create_batch writes
// the key to "metadata" for inline requests and beside the request in a file line, hence the two
// lookups.
GeminiBatchResult batch_result(const json& item, const std::string& key) {
    GeminiBatchResult result;
    result.key = key;
    if (const json* metadata = field(item, "metadata", "metadata");
        metadata && metadata->is_object()) {
        if (const json* named = field(*metadata, "key", "key"); named && named->is_string()) {
            result.key = named->get<std::string>();
        }
    }
    if (const json* named = field(item, "key", "key"); named && named->is_string()) {
        result.key = named->get<std::string>();
    }
    if (const json* error = field(item, "error", "error"); error && error->is_object()) {
        result.error = string_field(*error, "message");
        // Keeps error non-empty for a failed request even when the API sent no message.
        if (result.error.empty()) {
            result.error = "the request failed in the batch";
        }
        return result;
    }
    if (const json* response = field(item, "response", "response"); response) {
        // The replace handler swaps invalid UTF-8 for a substitute character; the default handler
        // would throw.
        result.response_json = response->dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        result.error = "the batch gave no answer for this request";
    }
    return result;
}

}  // namespace

// A state not listed here, or an empty one, counts as unfinished.
bool GeminiBatchJob::finished() const {
    return state == "BATCH_STATE_SUCCEEDED" || state == "BATCH_STATE_FAILED" ||
           state == "BATCH_STATE_CANCELLED" || state == "BATCH_STATE_EXPIRED";
}

bool GeminiBatchJob::succeeded() const {
    return state == "BATCH_STATE_SUCCEEDED";
}

GeminiBatchJob parse_gemini_batch(const std::string& body) {
    const json doc = parse_json_object(body, "a batch job request");
    // An Operation carries the job in "metadata" and its output in "response"; a bare job
    // carries both itself.
    const json* metadata = field(doc, "metadata", "metadata");
    // Refers to doc itself or to an object inside it, so it is valid only as long as doc is.
    const json& batch = metadata && metadata->is_object() ? *metadata : doc;
    GeminiBatchJob job;
    job.name = string_field(doc, "name");
    if (job.name.empty()) {
        job.name = string_field(batch, "name");
    }
    job.display_name = string_field(batch, "displayName", "display_name");
    job.model = string_field(batch, "model");
    job.state = batch_state(string_field(batch, "state"));
    // An Operation may carry an error at either level; when both have one, the job's own replaces
    // the outer one because it is read last. For a bare job both pointers name the same object.
    for (const json* holder : {&doc, &batch}) {
        if (const json* error = field(*holder, "error", "error"); error && error->is_object()) {
            job.error_message = string_field(*error, "message");
        }
    }
    const json* output = field(doc, "response", "response");
    if (output == nullptr || !output->is_object()) {
        output = field(batch, "output", "output");
    }
    if (output != nullptr && output->is_object()) {
        job.responses_file = string_field(*output, "responsesFile", "responses_file");
        if (const json* inlined = field(*output, "inlinedResponses", "inlined_responses")) {
            // {"inlinedResponses": {"inlinedResponses": [...]}} as the REST reference has it;
            // a plain array is read too.
            const json* list = inlined;
            if (inlined->is_object()) {
                list = field(*inlined, "inlinedResponses", "inlined_responses");
            }
            if (list != nullptr && list->is_array()) {
                // Set even for an empty list, so that batch_results can tell inline output without
                // items from output that sits in a file.
                job.inline_results = true;
                for (std::size_t i = 0; i < list->size(); ++i) {
                    // The position serves as the fallback key: "0" for the first answer, "1" for
                    // the second.
                    job.inlined.push_back(batch_result((*list)[i], std::to_string(i)));
                }
            }
        }
    }
    return job;
}

GeminiBatchJob GeminiRestClient::create_batch(const std::string& model,
                                              const std::string& display_name,
                                              const std::vector<GeminiBatchRequest>& requests,
                                              std::size_t inline_limit_bytes,
                                              const CancelProbe& cancelled) const {
    // Throws on an unusable model name before anything is uploaded or sent.
    const std::string model_id = model_path_id(model);
    // The requests as the batch takes them: the generateContent body with its model.
    std::vector<json> bodies;
    bodies.reserve(requests.size());
    std::size_t total = 0;
    for (const GeminiBatchRequest& item : requests) {
        json body = json::parse(gemini_request_json(item.request));
        body["model"] = "models/" + model_id;
        // Counts the bodies alone; the keys and the wrapping around them are covered by the 1024
        // bytes added in the comparison below.
        total += body.dump().size();
        bodies.push_back(std::move(body));
    }
    json input = json::object();
    std::string input_file;
    // With a limit of 20000 bytes, bodies of up to 18976 bytes in total go inline. Adding to the
    // total, and not subtracting from the limit, avoids unsigned wrap-around for limits below
    // 1024.
    if (total + 1024 <= inline_limit_bytes) {
        json list = json::array();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            list.push_back({{"request", bodies[i]}, {"metadata", {{"key", requests[i].key}}}});
        }
        input["requests"] = {{"requests", std::move(list)}};
    } else {
        const TempDir folder("quillsong_batch_");
        const std::filesystem::path lines = folder.path() / (display_name + ".jsonl");
        std::string text;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // Compact output has no line breaks, and those inside strings are escaped, so the
            // added "\n" is the only one and each request stays on one line.
            text += json{{"key", requests[i].key}, {"request", bodies[i]}}.dump(
                        -1, ' ', false, json::error_handler_t::replace) +
                    "\n";
        }
        write_file_atomic(lines, text);
        GeminiFile file = upload_file(lines, "application/jsonl", display_name, cancelled);
        // Waits 0.2 s before the first look and 1 s before later ones, at most 0.2 + 119 = 119.2 s
        // plus the time of the lookups. The probe is asked during these waits, and cancellation
        // leaves by exception.
        for (int poll = 0; file.state == "PROCESSING" && poll < 120; ++poll) {
            sleep_with_probe(poll == 0 ? 0.2 : 1.0, cancelled);
            file = get_file(file.name, cancelled);
        }
        if (file.state == "FAILED") {
            throw RuntimeError("Gemini rejected the batch's request file (" + file.name + ").");
        }
        input["file_name"] = file.name;
        // Recorded on the returned job; it stays empty when the requests went inline.
        input_file = file.name;
    }
    GeminiCall call;
    call.request.method = "POST";
    call.request.url =
        exchange_->base_url() + "/v1beta/models/" + model_id + ":batchGenerateContent";
    call.request.headers = {"Content-Type: application/json"};
    call.request.body =
        json{{"batch", {{"display_name", display_name}, {"input_config", std::move(input)}}}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    kLog.debug("POST /v1beta/models/%s:batchGenerateContent (%zu requests, %zu bytes)",
               model_id.c_str(), requests.size(), call.request.body.size());
    const http::HttpResponse answer =
        exchange_->perform(call, RequestContext{model_id, {}}, cancelled);
    GeminiBatchJob job = parse_gemini_batch(answer.body);
    // get_batch needs the name to find the job again, so an answer without one is treated as a
    // failure.
    if (job.name.empty()) {
        throw RuntimeError("The Gemini API created a batch job without a name.");
    }
    job.input_file = input_file;
    return job;
}

GeminiBatchJob GeminiRestClient::get_batch(const std::string& name,
                                           const CancelProbe& cancelled) const {
    // Checks the name before it becomes part of the address.
    const std::string resource = batch_resource_name(name);
    GeminiCall call;
    call.request.url = exchange_->base_url() + "/v1beta/" + resource;
    kLog.debug("GET /v1beta/%s", resource.c_str());
    const http::HttpResponse answer =
        exchange_->perform(call, RequestContext{{}, resource}, cancelled);
    GeminiBatchJob job = parse_gemini_batch(answer.body);
    // Falls back to the name asked for, so the returned job can be used for the next lookup.
    if (job.name.empty()) {
        job.name = resource;
    }
    return job;
}

std::vector<GeminiBatchJob> GeminiRestClient::list_batches(const CancelProbe& cancelled) const {
    GeminiCall call;
    call.request.url = exchange_->base_url() + "/v1beta/batches?pageSize=100";
    kLog.debug("GET /v1beta/batches");
    const http::HttpResponse answer = exchange_->perform(call, RequestContext{}, cancelled);
    const json doc = parse_json_object(answer.body, "a batch job listing");
    std::vector<GeminiBatchJob> jobs;
    // The listing is read under either key, and jobs found under both would be joined in this
    // order.
    for (const char* key : {"operations", "batches"}) {
        if (const json* list = field(doc, key, key); list && list->is_array()) {
            for (const json& item : *list) {
                // Goes back through text because the parser takes a body. An item that is not an
                // object makes it throw, which ends the whole listing.
                jobs.push_back(parse_gemini_batch(item.dump()));
            }
        }
    }
    return jobs;
}

std::vector<GeminiBatchResult> GeminiRestClient::batch_results(const GeminiBatchJob& job,
                                                               const CancelProbe& cancelled) const {
    // Inline results need no request. A job with neither inline results nor a file, such as one
    // still running, returns its empty list here.
    if (job.inline_results || job.responses_file.empty()) {
        return job.inlined;
    }
    const std::string resource = file_resource_name(job.responses_file);
    GeminiCall call;
    call.request.url =
        exchange_->base_url() + "/download/v1beta/" + resource + ":download?alt=media";
    kLog.debug("GET /download/v1beta/%s:download", resource.c_str());
    const http::HttpResponse answer =
        exchange_->perform(call, RequestContext{{}, resource}, cancelled);
    std::vector<GeminiBatchResult> results;
    std::size_t start = 0;
    std::size_t index = 0;
    while (start < answer.body.size()) {
        std::size_t end = answer.body.find('\n', start);
        // The last line may lack its line break; end is then the body size, and start moves past
        // it, which ends the loop.
        if (end == std::string::npos) {
            end = answer.body.size();
        }
        // Trimming also removes the '\r' of a CRLF line end, so such a blank line is skipped too.
        const std::string line = trim_ascii(answer.body.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const json item = json::parse(line, nullptr, false);
        // One unreadable line fails the whole call; the results collected so far are discarded
        // with it.
        if (item.is_discarded() || !item.is_object()) {
            throw RuntimeError("The Gemini API returned an unreadable line in the results of " +
                               job.name + ".");
        }
        // index moves only for lines that hold a result, so blank lines do not shift the fallback
        // keys.
        results.push_back(batch_result(item, std::to_string(index++)));
    }
    return results;
}

}  // namespace quillsong
