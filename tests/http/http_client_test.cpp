// The HTTP layer against real loopback servers: kept-alive connections, cancellation in the
// middle of a body, the stall watch, streamed bodies both ways, redirects under the address rule,
// and failure details without secrets.

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/http/http_client.h"
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillsong::http {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot bend the measured
// duration.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback server whose routes show one behaviour each. It records the connection ("address:
// port") of every request, so a test can tell how many connections its requests used.
class LoopbackServer {
  public:
    // Registers the routes, binds and starts listening, so the address is known and the server
    // normally runs by the time a test sends something. The route handlers hold `this` and run on
    // the library's worker threads, so whatever they share with the test thread needs the mutex or
    // the atomic flag.
    explicit LoopbackServer(const std::string& host = "127.0.0.1") {
        // httplib closes a kept-alive connection after this many requests. With a low limit the 20
        // sequential requests would need more than one connection, and the count of 1 would fail
        // because of the server and not the client.
        server_.set_keep_alive_max_count(100000);
        server_.set_keep_alive_timeout(5);
        // 64 MiB, far above the 200000 bytes that the upload test sends, so the server does not
        // turn that body away.
        server_.set_payload_max_length(64u * 1024u * 1024u);
        server_.Get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            // The Range header comes back in a header: httplib itself answers the range.
            response.set_header("X-Range", request.get_header_value("Range"));
            response.set_content("echo", "text/plain");
        });
        server_.Post("/size", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            // Answers with the length and hash of the body instead of the body itself. The test
            // compares with its own std::hash, which works because server and test run in the same
            // process.
            response.set_content(std::to_string(request.body.size()) + " " +
                                     std::to_string(std::hash<std::string>{}(request.body)),
                                 "text/plain");
        });
        server_.Get("/big", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            // Large enough to break the 1000-byte limit of one test and to reach a receiver in
            // more than one piece in another.
            response.set_content(std::string(300000, 'b'), "application/octet-stream");
        });
        // A first piece of the body at once, then silence until the server stops.
        server_.Get("/trickle", [this](const httplib::Request& request,
                                       httplib::Response& response) {
            record(request);
            response.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                    // httplib calls the provider again with the number of bytes sent so far:
                    // offset 0 sends 1000 bytes, and the next call comes with offset 1000 and
                    // falls through to the wait.
                    if (offset == 0) {
                        const std::string piece(1000, 't');
                        sink.write(piece.data(), piece.size());
                        return true;
                    }
                    // The 30 seconds lie above the 20-second request limit the tests use, so the
                    // client gives up first. The destructor's flag ends the wait earlier.
                    wait_for_stop(std::chrono::seconds(30));
                    sink.done();
                    return true;
                });
        });
        // No answer at all until the server stops.
        server_.Get("/silent",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        record(request);
                        wait_for_stop(std::chrono::seconds(30));
                        response.set_content("late", "text/plain");
                    });
        // A body that promises 1000 bytes and ends after 10.
        server_.Get("/cut", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content_provider(
                1000, "application/octet-stream",
                [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // The first call has offset 0 and writes 10 bytes; the second has offset 10
                    // and returns false, so 990 of the announced bytes are missing.
                    if (offset > 0) {
                        return false;  // breaks the connection
                    }
                    sink.write("0123456789", 10);
                    return true;
                });
        });
        server_.Get("/redirect",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        record(request);
                        // The test names the target in its own X-To header, so one route serves
                        // allowed and refused targets alike. Without a status argument
                        // set_redirect answers 302.
                        response.set_redirect(request.get_header_value("X-To"));
                    });
        server_.Get("/status",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        record(request);
                        response.status = 404;
                        response.set_content("{\"error\": \"not here\"}", "application/json");
                    });
        // Binding happens here and not in the thread, so the port chosen by the system is known
        // before the base address is built, and a failed bind throws before there is a thread to
        // join.
        port_ = server_.bind_to_any_port(host);
        if (port_ <= 0) {
            throw std::runtime_error("cannot bind " + host);
        }
        base_url_ = "http://" + host + ":" + std::to_string(port_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 500 times 2 ms, about a second, for the listening loop to start. A test
        // that ends at once would otherwise call stop() on a server that is not running yet.
        for (int i = 0; i < 500 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ~LoopbackServer() {
        // The flag must be set before the join: handlers still sitting in wait_for_stop see it
        // within about 10 ms, while without it the join could take up to 30 seconds.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return base_url_ + path; }
    int port() const { return port_; }

    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    std::size_t connection_count() const {
        std::lock_guard lock(mutex_);
        // The set folds repeated entries: twenty requests from one client port count as one
        // connection, and a second connection shows up through its different port.
        return std::set<std::string>(connections_.begin(), connections_.end()).size();
    }

  private:
    // Runs on the server's worker threads while the test thread may be reading the counts, hence
    // the lock. Each route calls it once per request, before it answers, so a request is already
    // counted when its answer arrives.
    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        connections_.push_back(request.remote_addr + ":" + std::to_string(request.remote_port));
    }

    // Sleeps in steps of 10 ms until the server stops or the limit is over, whichever comes first.
    void wait_for_stop(std::chrono::seconds limit) const {
        const auto until = Clock::now() + limit;
        while (!stopping_ && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    httplib::Server server_;
    std::thread thread_;
    // Written by the destructor on the test thread and read by handlers on worker threads, so it
    // has to be atomic.
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    std::string base_url_;
    mutable std::mutex mutex_;
    std::vector<std::string> connections_;
};

// A GET with limits that end a hanging test after 20 seconds at the latest. Tests change the
// returned request for other methods, bodies or shorter limits.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.connect_timeout = std::chrono::seconds(5);
    request.timeout = std::chrono::seconds(20);
    return request;
}

class HttpClientTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the client goes before the server it talks to.
    // GoogleTest builds a new fixture for each test, so the counts start at zero.
    LoopbackServer server;
    HttpClient client;
};

TEST_F(HttpClientTest, SequentialRequestsShareOneConnection) {
    for (int i = 0; i < 20; ++i) {
        // Even rounds are GETs and odd rounds are POSTs with bodies of 1000 to 19000 bytes, so the
        // connection has to stay usable after both kinds of request.
        HttpRequest request = get(server.url(i % 2 == 0 ? "/echo" : "/size"));
        if (i % 2 == 1) {
            request.method = "POST";
            request.headers = {"Content-Type: application/octet-stream"};
            request.body = std::string(static_cast<std::size_t>(1000 * i), 'p');
        }
        const HttpResult result = client.perform(request);
        ASSERT_TRUE(result.answered()) << to_text(result.failure) << ": " << result.detail;
        EXPECT_EQ(result.response.status, 200);
    }
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_EQ(server.connection_count(), 1u);

    // Another client has connections of its own.
    HttpClient other;
    ASSERT_TRUE(other.perform(get(server.url("/echo"))).answered());
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClientTest, ConcurrentRequestsUseOneConnectionEach) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        // The threads share one client. They add to an atomic counter that is checked after the
        // joins, and the joins also keep the captured locals alive long enough.
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                answered += client.perform(get(server.url("/echo"))).answered() ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered, 4 * 5);
    // The exact number depends on scheduling: a thread that starts after another has finished may
    // take over its connection. Four threads can therefore use between 1 and 4 connections, but
    // not more.
    EXPECT_GE(server.connection_count(), 1u);
    EXPECT_LE(server.connection_count(), static_cast<std::size_t>(kThreads));
}

TEST_F(HttpClientTest, CancelEndsATransferInTheMiddleOfItsBody) {
    std::atomic<bool> first_piece{false};
    std::string received;
    // The first member takes the head and is left empty here; the second takes the pieces of the
    // body, and returning true asks for more.
    const BodyReceiver receiver{{}, [&](std::string_view piece) {
                                    received.append(piece);
                                    first_piece = true;
                                    return true;
                                }};
    const auto start = Clock::now();
    // The probe turns true as soon as the receiver has seen a piece, so the cancellation falls
    // after the start of the body and before its end, without a timed guess.
    const HttpResult result = client.perform(
        get(server.url("/trickle")), [&] { return first_piece.load(); }, &receiver);
    EXPECT_EQ(result.failure, HttpFailure::kCancelled);
    EXPECT_EQ(received, std::string(1000, 't'));
    EXPECT_LT(seconds_since(start), 10.0);  // long before the server's silence ends

    // The broken-off connection is not reused; the next request gets a fresh one and its answer.
    const HttpResult next = client.perform(get(server.url("/echo")));
    ASSERT_TRUE(next.answered()) << next.detail;
    EXPECT_EQ(next.response.body, "echo");
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClientTest, ProbeThatIsAlreadyTrueSendsNothing) {
    // The probe has to be asked before the client connects, which is why both the connected flag
    // and the server's count are checked.
    const HttpResult result = client.perform(get(server.url("/echo")), [] { return true; });
    EXPECT_EQ(result.failure, HttpFailure::kCancelled);
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, StallWatchAndWholeRequestLimit) {
    struct Case {
        const char* path;
        std::chrono::milliseconds stall;
        std::chrono::milliseconds timeout;
        HttpFailure expected;
    };
    using std::chrono::milliseconds;
    // The first case stalls before any answer and the second after 1000 bytes of body; both must
    // end on the 500 ms watch, well before the 20-second limit. The third sets the watch to 0, so
    // the whole-request limit of 500 ms has to end it and the failure has another name.
    for (const Case& c :
         {Case{"/silent", milliseconds(500), milliseconds(20000), HttpFailure::kStalled},
          Case{"/trickle", milliseconds(500), milliseconds(20000), HttpFailure::kStalled},
          Case{"/silent", milliseconds(0), milliseconds(500), HttpFailure::kTimedOut}}) {
        HttpRequest request = get(server.url(c.path));
        request.stall_timeout = c.stall;
        request.timeout = c.timeout;
        const HttpResult result = client.perform(request);
        EXPECT_EQ(result.failure, c.expected) << c.path << ": " << result.detail;
        EXPECT_TRUE(result.connected) << c.path;
    }
}

TEST_F(HttpClientTest, TransportFailuresAreNamed) {
    // The head announces 1000 bytes and 10 arrive. A short body must count as a failure and not as
    // a complete answer.
    const HttpResult cut = client.perform(get(server.url("/cut")));
    EXPECT_EQ(cut.failure, HttpFailure::kCutOff) << cut.detail;

    const HttpResult refused = client.perform(get(testing::refused_base_url() + "/echo"));
    EXPECT_EQ(refused.failure, HttpFailure::kCannotConnect) << refused.detail;
    EXPECT_FALSE(refused.connected);

    HttpRequest limited = get(server.url("/big"));
    // The body has 300000 bytes, so the limit is passed while it arrives. The head is already
    // there by then, which is why the status can still be read as 200 below.
    limited.max_body_bytes = 1000;
    const HttpResult large = client.perform(limited);
    EXPECT_EQ(large.failure, HttpFailure::kTooLarge);
    EXPECT_EQ(large.response.status, 200);

    const HttpResult status = client.perform(get(server.url("/status")));
    // An error status is still an answer: the failure kinds are for the transport, and the caller
    // has to look at the status itself.
    ASSERT_TRUE(status.answered());
    EXPECT_EQ(status.response.status, 404);
    EXPECT_EQ(status.response.reason, "Not Found");
    // The name is asked for in lower case although the server sends Content-Type, so the lookup
    // must not depend on case.
    EXPECT_EQ(status.response.header("content-type"), "application/json");
    EXPECT_EQ(status.response.body, "{\"error\": \"not here\"}");
}

TEST_F(HttpClientTest, BodiesStreamBothWays) {
    testing::TempFolder folder;
    const auto file = folder.path() / "upload.bin";
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The pattern repeats after 251 bytes, a length that does not line up with the usual
        // buffer sizes, so a lost or swapped block changes the hash. It also contains zero bytes
        // and values above 127: index 0 gives 0, index 1 gives 7, index 36 gives 252 % 251 = 1.
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    testing::write_text(file, bytes);
    HttpRequest upload = get(server.url("/size"));
    upload.method = "POST";
    upload.headers = {"Content-Type: application/octet-stream"};
    upload.body_file = file;
    const HttpResult sent = client.perform(upload);
    ASSERT_TRUE(sent.answered()) << sent.detail;
    EXPECT_EQ(sent.response.body,
              std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)));

    // The request keeps its method and headers and only the file changes, so the failure comes
    // from the source of the body.
    upload.body_file = folder.path() / "missing.bin";
    EXPECT_EQ(client.perform(upload).failure, HttpFailure::kBodySourceFailed);

    long head_status = 0;
    std::size_t pieces = 0;
    std::size_t total = 0;
    // The head callback gets the status and announced length of the answer; the piece callback
    // then adds up what arrives, which must come to the same 300000.
    const BodyReceiver receiver{[&](const HttpResponse& head) {
                                    head_status = head.status;
                                    EXPECT_EQ(head.content_length, 300000);
                                    return true;
                                },
                                [&](std::string_view piece) {
                                    ++pieces;
                                    total += piece.size();
                                    return true;
                                }};
    const HttpResult streamed = client.perform(get(server.url("/big")), {}, &receiver);
    ASSERT_TRUE(streamed.answered()) << streamed.detail;
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(total, 300000u);
    EXPECT_GT(pieces, 1u);
    // What went to the receiver is not collected a second time in the response.
    EXPECT_TRUE(streamed.response.body.empty());

    // A receiver that declines the head ends the request; one that throws passes its error on.
    const BodyReceiver decline{[](const HttpResponse&) { return false; }, {}};
    EXPECT_EQ(client.perform(get(server.url("/big")), {}, &decline).failure,
              HttpFailure::kStoppedByReceiver);
    const BodyReceiver thrower{{},
                               [](std::string_view) -> bool { throw RuntimeError("disk full"); }};
    EXPECT_THROW(client.perform(get(server.url("/big")), {}, &thrower), RuntimeError);
    // The same client must still work after a declined request and after an exception that passed
    // through perform.
    EXPECT_TRUE(client.perform(get(server.url("/echo"))).answered());

    HttpRequest ranged = get(server.url("/echo"));
    // Asks for everything from byte 12345 on, so the range has no end. The route sends the header
    // back as X-Range, and that is all the test looks at.
    ranged.range_from = 12345;
    EXPECT_EQ(client.perform(ranged).response.header("x-range"), "bytes=12345-");
}

TEST_F(HttpClientTest, RedirectsFollowTheAddressRule) {
    HttpRequest follow = get(server.url("/redirect"));
    follow.follow_redirects = true;
    follow.headers = {"X-To: " + server.url("/echo")};
    const HttpResult followed = client.perform(follow);
    ASSERT_TRUE(followed.answered()) << followed.detail;
    EXPECT_EQ(followed.response.body, "echo");
    // The response carries the address that answered in the end, not the one first asked for.
    EXPECT_EQ(followed.response.url, server.url("/echo"));

    // 127.0.0.2 is this machine too, but plain http to it breaks the rule: the redirect is
    // refused before a request reaches it, and the detail holds neither the secret nor the query.
    LoopbackServer elsewhere("127.0.0.2");
    follow.headers = {"X-To: " + elsewhere.url("/echo/K-123?sig=s3cr3t")};
    follow.secrets = {"K-123"};
    const HttpResult refused = client.perform(follow);
    EXPECT_EQ(refused.failure, HttpFailure::kRedirectRefused);
    EXPECT_EQ(elsewhere.request_count(), 0u);
    // The key in the path becomes *** and everything from the question mark on is dropped, so the
    // address stays recognisable.
    EXPECT_EQ(refused.detail, "redirect to a refused address: " + elsewhere.url("/echo/***"));

    // A key in a header would travel along with a redirect: such a request does not follow one.
    follow.headers = {"X-To: " + server.url("/echo"), "x-goog-api-key: K-123"};
    // The target itself would be allowed here. The combination of a key header and
    // follow_redirects is enough to refuse, by an exception and not by a failed result.
    EXPECT_THROW(client.perform(follow), InvalidArgumentError);

    // Replacing the list also removes the key header, so this request is sent and the refusal
    // concerns the scheme of the target.
    follow.headers = {"X-To: file:///etc/passwd"};
    EXPECT_EQ(client.perform(follow).failure, HttpFailure::kRedirectRefused);

    // Without following, the redirect is the answer.
    HttpRequest plain = get(server.url("/redirect"));
    plain.headers = {"X-To: " + server.url("/echo")};
    EXPECT_EQ(client.perform(plain).response.status, 302);
}

TEST_F(HttpClientTest, AddressesOutsideTheRuleAreRefusedBeforeSending) {
    // One address for each reason: plain http to another machine, a wrong scheme even though the
    // host is loopback, and text that is no address at all.
    for (const char* url : {"http://example.com/", "ftp://127.0.0.1/", "nonsense"}) {
        try {
            client.perform(get(url));
            ADD_FAILURE() << "accepted " << url;
        } catch (const InvalidArgumentError& error) {
            // Searching backwards from position 0 can match at the start only, so a result of 0
            // means that the message begins with this text.
            EXPECT_EQ(std::string(error.what()).rfind("Invalid address (https:// is required", 0),
                      0u);
        }
    }
    try {
        client.perform(get("http://example.com/x?key=s3cr3t"));
        ADD_FAILURE() << "accepted";
    } catch (const InvalidArgumentError& error) {
        // The message may name the address but not the value from its query.
        EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace quillsong::http
