// The address parser, the https-or-loopback rule, the loggable form of addresses and the
// redaction of messages.

#include "quillsong/infrastructure/http/redaction.h"
#include "quillsong/infrastructure/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillsong::http {
namespace {

TEST(ParseUrl, SplitsTheParts) {
    // Scheme and host are lowered, while user information, path, query and fragment keep their
    // case. The port stays text, and the origin leaves out the user information.
    const auto url = parse_url("HTTPS://User:Pw@Example.COM:8443/a/b?x=1&y=2#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->user_info, "User:Pw");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, "8443");
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1&y=2");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_EQ(url->origin(), "https://example.com:8443");

    const auto ipv6 = parse_url("http://[::1]:9/");
    ASSERT_TRUE(ipv6.has_value());
    // The brackets belong to the host. Without them the colons of an IPv6 address could not be
    // told from the one before the port when the origin is put together.
    EXPECT_EQ(ipv6->host, "[::1]");
    EXPECT_EQ(ipv6->port, "9");
    EXPECT_EQ(ipv6->origin(), "http://[::1]:9");

    const auto bare = parse_url("https://host");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->path, "");
    // has_query tells an address without a question mark from one whose query is empty; the query
    // text alone would be the same for both.
    EXPECT_FALSE(bare->has_query);
    EXPECT_TRUE(parse_url("https://host/?")->has_query);
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteAddress) {
    // Covers missing schemes and hosts, spaces and line breaks, and bad ports: empty, with a
    // letter, or 99999, which is above 65535. The IPv6 forms lack the closing bracket or have text
    // right after it, and the last entry has user information but no host.
    for (const char* text :
         {"", "nonsense", "127.0.0.1:8000", "://host", "ht tp://host", "https://", "https:///path",
          "https://host:/", "https://host:99999", "https://host:12a", "https://[::1/",
          "https://[::1]x/", "https://ho st/", "https://host/a b", "https://host/\n",
          "https://@/"}) {
        EXPECT_FALSE(parse_url(text).has_value()) << text;
    }
}

// The one rule for where a request may go.
TEST(AddressRule, HttpsAnywherePlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://generativelanguage.googleapis.com", true},
        {"HTTPS://accounts.example.com/api?x=1", true},
        {"https://user@host/", true},
        {"http://127.0.0.1:8000", true},
        {"HTTP://LOCALHOST:8000/x", true},
        {"http://localhost", true},
        {"http://[::1]:8000/", true},
        {"http://user@127.0.0.1:1/", true},
        {"http://example.com", false},
        {"http://10.0.0.1:8000", false},
        {"http://127.0.0.2/", false},
        {"http://127.0.0.1.evil.com/", false},
        {"http://localhost.example/", false},
        {"http://evil.com/?127.0.0.1", false},
        {"http://evil.com/#@127.0.0.1", false},
        {"http://127.0.0.1@evil.com/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"gopher://localhost/", false},
        {"127.0.0.1:8000", false},
        {"https://", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_allowed_address(c.url), c.allowed) << c.url;
    }
}

TEST(AddressForLog, DropsUserInformationQueryAndFragment) {
    EXPECT_EQ(address_for_log("https://user:pw@host:1/a/b?sig=s3cr3t#frag"), "https://host:1/a/b");
    EXPECT_EQ(address_for_log("http://127.0.0.1:9/installer.exe"),
              "http://127.0.0.1:9/installer.exe");
    // An @ after the host is part of the path or the query. Cutting at the last @ would lose the
    // host here.
    EXPECT_EQ(address_for_log("https://host/p@th?x=@"), "https://host/p@th");
    // Text without a scheme still loses its query, so a malformed address does not bring a key
    // into the log.
    EXPECT_EQ(address_for_log("host/x?key=1"), "host/x");
}

TEST(FormEncode, EncodesAllButUnreservedCharacters) {
    // Encoding works on UTF-8 bytes, so é becomes two groups, %C3%A9. A space becomes %20 and not
    // a plus sign, and the tilde stays as it is.
    EXPECT_EQ(percent_encode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
    // Names are encoded as well as values, as the space in the first part of the second pair
    // shows; the = and & between them stay plain.
    EXPECT_EQ(form_encode({{"grant_type", "authorization_code"}, {"redirect uri", "http://x/"}}),
              "grant_type=authorization_code&redirect%20uri=http%3A%2F%2Fx%2F");
}

TEST(RedactMessage, HidesSecretsAndAddressQueries) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    };
    // Addresses are found in the middle of a sentence: a space, a quote or a bracket around them
    // survives, and the scheme keeps its case. In the K9 case the secret goes away together with
    // the query, so no *** is left behind.
    const std::vector<Case> cases = {
        {"API key not valid: AIza-123", {"AIza-123"}, "API key not valid: ***"},
        {"AIza-123 and AIza-123 again", {"AIza-123", ""}, "*** and *** again"},
        {"failed for url: https://h/x?signature=s3cr3t&e=1 (403)",
         {},
         "failed for url: https://h/x (403)"},
        {"see \"HTTP://user:pw@h:1/p#frag\", then http://127.0.0.1/a?b",
         {},
         "see \"HTTP://h:1/p\", then http://127.0.0.1/a"},
        {"redirect to http://h/?key=K9", {"K9"}, "redirect to http://h/"},
        {"no address here", {"absent"}, "no address here"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_message(c.text, c.secrets), c.expected) << c.text;
    }
}

TEST(RedactMessage, SecretHeaderNames) {
    // The names come in mixed case because header names do not depend on it. X-Goog-Upload-Command
    // in the second list shows that sharing a prefix with a key header is not enough.
    for (const char* name : {"Authorization", "x-goog-api-key", "X-Api-Key", "Cookie",
                             "Proxy-Authorization", "X-Refresh-Token"}) {
        EXPECT_TRUE(is_secret_header(name)) << name;
    }
    for (const char* name : {"Content-Type", "Accept", "X-Goog-Upload-Command", "Range"}) {
        EXPECT_FALSE(is_secret_header(name)) << name;
    }
}

}  // namespace
}  // namespace quillsong::http
