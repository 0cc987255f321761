/*
 * Checks Fernet tokens and the URL-safe Base64 helpers against fixed data, against themselves and
 * against Python. Vector files supply the key, time and IV, so a token can be compared character
 * by character. Round trips with fresh keys then show that changed tokens, foreign keys and
 * malformed text are refused. The last group passes keys and tokens to a python3 process as
 * arguments and compares what it prints. A token that fails to decrypt gives an empty optional,
 * while a bad key throws from the constructor.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/infrastructure/security/fernet.h"
#include "quillsong/infrastructure/security/machine_key.h"

namespace quillsong {
namespace {

const std::filesystem::path kVectors = std::filesystem::path(QUILLSONG_TEST_DATA_DIR) / "fernet";

Json load_vectors(const char* name) {
    return Json::parse(read_file(kVectors / name));
}

// The vectors write times as RFC 3339 with an offset, e.g. "1985-10-26T01:20:01-07:00".
std::int64_t parse_rfc3339(const std::string& text) {
    std::tm tm{};
    // Fixed column positions are read below, so only the 25-character form with a numeric offset
    // fits; a time ending in "Z" would fail here.
    EXPECT_EQ(text.size(), 25u) << text;
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(8, 2));
    tm.tm_hour = std::stoi(text.substr(11, 2));
    tm.tm_min = std::stoi(text.substr(14, 2));
    tm.tm_sec = std::stoi(text.substr(17, 2));
    const int sign = text[19] == '-' ? -1 : 1;
    const int offset =
        sign * (std::stoi(text.substr(20, 2)) * 3600 + std::stoi(text.substr(23, 2)) * 60);
    // timegm reads the fields as UTC, so the result does not depend on the time zone of the test
    // machine. Subtracting the offset gives real UTC: 01:20:01-07:00 has offset -25200, which adds
    // seven hours and makes 08:20:01, or 499162801 for the date above.
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

TEST(FernetVectors, Generate) {
    for (const auto& v : load_vectors("generate.json")) {
        std::array<std::uint8_t, 16> iv{};
        for (std::size_t i = 0; i < iv.size(); ++i) {
            iv[i] = v["iv"][i].get<std::uint8_t>();
        }
        // With the time and the IV both taken from the vector, encryption has no random input left
        // and the whole token can be compared.
        const Fernet fernet(v["secret"].get<std::string>());
        EXPECT_EQ(fernet.encrypt_at(v["src"].get<std::string>(),
                                    parse_rfc3339(v["now"].get<std::string>()), iv),
                  v["token"].get<std::string>());
    }
}

TEST(FernetVectors, Verify) {
    for (const auto& v : load_vectors("verify.json")) {
        const Fernet fernet(v["secret"].get<std::string>());
        const auto token = v["token"].get<std::string>();
        const auto plain = fernet.decrypt(token, v["ttl_sec"].get<std::int64_t>(),
                                          parse_rfc3339(v["now"].get<std::string>()));
        // This must stop the test, because the next line dereferences the optional.
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, v["src"].get<std::string>());
        EXPECT_EQ(fernet.decrypt(token).value_or("<none>"), v["src"].get<std::string>());
    }
}

TEST(FernetVectors, InvalidTokensAreRejected) {
    const auto vectors = load_vectors("invalid.json");
    // An empty vector file would let the loop below pass without checking anything.
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        const Fernet fernet(v["secret"].get<std::string>());
        EXPECT_FALSE(fernet
                         .decrypt(v["token"].get<std::string>(), v["ttl_sec"].get<std::int64_t>(),
                                  parse_rfc3339(v["now"].get<std::string>()))
                         .has_value())
            << v["desc"].get<std::string>();
    }
}

TEST(Fernet, RoundTripAndFreshness) {
    const Fernet fernet(Fernet::generate_key());
    // The lengths cover the padding of 16-byte cipher blocks: nothing at all, a partial block,
    // exactly one block (which gains a full block of padding), multi-byte text and many blocks.
    for (const std::string& text : std::vector<std::string>{
             "", "x", "exactly sixteen!", "ភាសាខ្មែរ and English", std::string(1000, 'k')}) {
        const auto token = fernet.encrypt(text);
        // Six Base64 characters hold 36 bits: the version byte 0x80 and the top 28 bits of the
        // 64-bit timestamp. Those stay zero while the time is below 2^36 seconds, so the prefix is
        // constant.
        EXPECT_EQ(token.substr(0, 6), "gAAAAA");
        EXPECT_EQ(fernet.decrypt(token).value_or("<none>"), text);
    }
    // Each call draws a new IV, so equal texts give different tokens even within the same second.
    EXPECT_NE(fernet.encrypt("same"), fernet.encrypt("same"));
}

TEST(Fernet, WrongKeyOrTamperedTokenIsRejected) {
    const Fernet fernet(Fernet::generate_key());
    const Fernet other(Fernet::generate_key());
    const auto token = fernet.encrypt("secret value");
    EXPECT_FALSE(other.decrypt(token).has_value());

    // Flip one bit in every byte position of the decoded token in turn: the MAC catches all.
    const auto raw = urlsafe_b64decode(token).value();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto damaged = raw;
        // The damage is done on decoded bytes and encoded again, so the token stays well-formed
        // Base64 and only its content can cause the refusal.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_FALSE(fernet.decrypt(urlsafe_b64encode(damaged)).has_value()) << i;
    }
    // The 12-byte text makes a token of 1 + 8 + 16 + 16 + 32 = 73 bytes, or 100 characters.
    // Cutting four leaves 72 bytes of valid Base64 with a MAC one byte short, while appending
    // "AAAA" puts data after the padding.
    for (const std::string& bad :
         std::vector<std::string>{"", "gAAAAA", "not a token", token.substr(0, token.size() - 4),
                                  token + "AAAA", "!" + token.substr(1)}) {
        EXPECT_FALSE(fernet.decrypt(bad).has_value()) << bad;
    }
}

TEST(Fernet, BadKeysThrow) {
    // A key must decode to exactly 32 bytes. The third entry has 42 characters, enough for only 31
    // bytes; the last has the right length but uses the standard '+' and '/' alphabet.
    for (const std::string key : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e",
                                  "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="}) {
        // The braces matter: Fernet(key) as a statement would declare a new variable named key
        // instead of building a cipher from the string.
        EXPECT_THROW(Fernet{key}, InvalidArgumentError) << key;
    }
}

TEST(Base64, UrlSafeAlphabetAndPadding) {
    EXPECT_EQ(urlsafe_b64encode(""), "");
    EXPECT_EQ(urlsafe_b64encode("f"), "Zg==");
    EXPECT_EQ(urlsafe_b64encode("fo"), "Zm8=");
    EXPECT_EQ(urlsafe_b64encode("foo"), "Zm9v");
    // These three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the
    // URL-safe alphabet differs from the standard one.
    EXPECT_EQ(urlsafe_b64encode("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(urlsafe_b64decode("-_-_").value(), "\xfb\xff\xbf");
    EXPECT_EQ(urlsafe_b64decode("Zm8").value(), "fo");
    // Padding may be left out, but if present it must be exact. "Zh==" is refused because its
    // unused low bits are not zero; ignoring them would give "f", the same as "Zg==".
    for (const std::string bad : {"Zm8==", "Z", "Zm9v=", "Zm+v", "Zm/v", "Zm 9v", "Zh=="}) {
        EXPECT_FALSE(urlsafe_b64decode(bad).has_value()) << bad;
    }
}

// Interoperability with Python's `cryptography` package, the most widely used implementation.
class PythonFernet : public ::testing::Test {
  protected:
    // Skipping in SetUp keeps the test body from running at all.
    void SetUp() override {
        const auto probe = run_process({"python3", "-c", "import cryptography"});
        if (probe.exit_code != 0) {
            GTEST_SKIP() << "python3 with the cryptography package is not available";
        }
    }

    // After "-c script", the extra arguments reach the script as sys.argv[1] onwards.
    static ProcessResult python(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"python3", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }
};

TEST_F(PythonFernet, PythonReadsOurTokens) {
    const auto key = Fernet::generate_key();
    const Fernet fernet(key);
    const std::string text = "AIzaSy-example-key ខ្មែរ";
    // The script writes raw bytes through stdout.buffer, so the Khmer text does not depend on
    // Python's output encoding.
    const auto result = python(
        "import sys\n"
        "from cryptography.fernet import Fernet\n"
        "sys.stdout.buffer.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()))\n",
        {key, fernet.encrypt(text)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, text);
}

TEST_F(PythonFernet, WeReadPythonTokens) {
    const auto key = Fernet::generate_key();
    const std::string text = "token from python ភាសា";
    const auto result = python(
        "import sys\n"
        "from cryptography.fernet import Fernet\n"
        "sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt(sys.argv[2].encode()).decode())\n",
        {key, text});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Fernet(key).decrypt(result.out).value_or("<none>"), text);
    EXPECT_FALSE(Fernet(Fernet::generate_key()).decrypt(result.out).has_value());
}

TEST_F(PythonFernet, PythonRejectsTamperedTokens) {
    const auto key = Fernet::generate_key();
    auto raw = urlsafe_b64decode(Fernet(key).encrypt("value")).value();
    // The last byte belongs to the MAC, so the message itself is intact and only the signature
    // check can refuse it.
    raw[raw.size() - 1] = static_cast<char>(raw[raw.size() - 1] ^ 0x80);
    const auto result = python(
        "import sys\n"
        "from cryptography.fernet import Fernet, InvalidToken\n"
        "try:\n"
        "    Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode())\n"
        "    print('accepted')\n"
        "except InvalidToken:\n"
        "    print('rejected')\n",
        {key, urlsafe_b64encode(raw)});
    // The script catches InvalidToken itself, so a non-zero exit means that it could not run, not
    // that the token was refused.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "rejected\n");
}

TEST_F(PythonFernet, PythonReadsMachineBoundTokens) {
    // The whole chain: PBKDF2 over the machine identifier with the application salt, then Fernet.
    const std::string text = "stored api key";
    const auto result = python(
        "import sys, base64, hashlib\n"
        "from cryptography.fernet import Fernet\n"
        "raw = hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), sys.argv[2].encode(), "
        "int(sys.argv[3]), 32)\n"
        "key = base64.urlsafe_b64encode(raw)\n"
        "sys.stdout.buffer.write(Fernet(key).decrypt(sys.argv[4].encode()))\n",
        {machine_key::get_machine_id(), std::string(machine_key::MACHINE_KEY_SALT),
         std::to_string(machine_key::PBKDF2_ITERATIONS), machine_key::encrypt(text)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, text);
}

}  // namespace
}  // namespace quillsong
