/*
 * Encrypts short texts into authenticated Fernet tokens and opens them again, using OpenSSL for
 * AES-128-CBC, HMAC-SHA256 and random bytes. A token is the URL-safe base64 form of version, time
 * stamp, IV, ciphertext and MAC, in that order. Encryption appends these parts to one buffer and
 * signs everything before the MAC. Decryption walks the same layout and checks form, optional age
 * and MAC before it runs the cipher. A token that cannot be opened gives nullopt, whereas a
 * malformed key or a failure while encrypting throws.
 */
#include "quillsong/infrastructure/security/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "quillsong/common/errors.h"

namespace quillsong {
namespace {

constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlockSize = 16;
// The position of a character is its 6-bit value, so the order must agree with alphabet_index. The
// last two characters replace the '+' and '/' of ordinary base64.
constexpr const char* kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* kBadKeyMessage = "Fernet key must be 32 url-safe base64-encoded bytes.";

int alphabet_index(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    // Covers '=', '+', '/' and whitespace too, so the decoder refuses a token with a line break or
    // with padding in its middle.
    return -1;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::array<std::uint8_t, 32> hmac_sha256(const std::array<std::uint8_t, 16>& key,
                                         const std::string& data) {
    std::array<std::uint8_t, 32> mac{};
    unsigned int size = 0;
    // The size check makes sure the whole array was filled, because callers compare and append all
    // 32 bytes.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
             &size) == nullptr ||
        size != mac.size()) {
        throw RuntimeError("HMAC-SHA256 failed");
    }
    return mac;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of four characters: 1 byte gives 3 / 3 * 4 = 4, and 4 bytes give 6
    // / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One left-over byte fills two characters, the second padded with four zero bits. The byte
    // 0x41 gives the values 16 and 16, hence "QQ==".
    if (rest == 1) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> urlsafe_b64decode(std::string_view text) {
    std::size_t data_size = text.size();
    // Padding is optional on input: "QQ==" and "QQ" both decode to the byte 0x41.
    while (data_size > 0 && text[data_size - 1] == '=') {
        --data_size;
    }
    const std::size_t padding = text.size() - data_size;
    // With padding the total must be whole quads; the unpadded tail may not be a single char.
    if (padding > 2 || (padding > 0 && text.size() % 4 != 0) || data_size % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(data_size / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_size; ++i) {
        const int value = alphabet_index(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        // Old bits may run off the top of the 32-bit buffer without harm, since only the bits not
        // yet written out are still needed. For "QQ" it holds 1040 after 12 bits; shifting by 4
        // yields 65, and four zero bits remain.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, as in every canonical encoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

Fernet::Fernet(std::string_view key) {
    const auto raw = urlsafe_b64decode(key);
    // 32 bytes correspond to 43 characters, or 44 with padding. Text that is not base64 and a key
    // of the wrong length give the same message.
    if (!raw || raw->size() != 32) {
        throw InvalidArgumentError(kBadKeyMessage);
    }
    // The first half signs and the second half encrypts. from_raw_key must split in the same way,
    // or the same key would produce tokens the other object cannot open.
    std::copy(raw->begin(), raw->begin() + 16, signing_key_.begin());
    std::copy(raw->begin() + 16, raw->end(), encryption_key_.begin());
}

Fernet::~Fernet() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to disappear.
    OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
    OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

Fernet Fernet::from_raw_key(const std::array<std::uint8_t, 32>& key) {
    Fernet fernet;
    std::copy(key.begin(), key.begin() + 16, fernet.signing_key_.begin());
    std::copy(key.begin() + 16, key.end(), fernet.encryption_key_.begin());
    return fernet;
}

std::string Fernet::generate_key() {
    std::array<std::uint8_t, 32> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw RuntimeError("The system's random source failed");
    }
    // 32 bytes become 44 characters, the last one '=', which the constructor accepts as they are.
    std::string text =
        urlsafe_b64encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    OPENSSL_cleanse(key.data(), key.size());
    return text;
}

std::string Fernet::encrypt(std::string_view plaintext) const {
    // A fresh IV for every call makes equal plaintexts give different tokens. CBC needs it to be
    // unpredictable, so it comes from RAND_bytes.
    std::array<std::uint8_t, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw RuntimeError("The system's random source failed");
    }
    return encrypt_at(plaintext, unix_now(), iv);
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::int64_t timestamp,
                               const std::array<std::uint8_t, 16>& iv) const {
    // The result depends only on the key and the arguments, so a fixed time stamp and IV reproduce
    // the same token. Callers that choose the IV themselves must not repeat it under one key.
    std::string data;
    data.reserve(kHeaderSize + plaintext.size() + kBlockSize + kMacSize);
    data += static_cast<char>(kVersion);
    const auto stamp = static_cast<std::uint64_t>(timestamp);
    // Writes the time stamp as eight bytes, most significant first, which is the order
    // decrypt_checked reads them in.
    for (int shift = 56; shift >= 0; shift -= 8) {
        data += static_cast<char>((stamp >> shift) & 0xFF);
    }
    data.append(reinterpret_cast<const char*>(iv.data()), iv.size());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                                   iv.data()) != 1) {
        throw RuntimeError("AES-128-CBC encryption failed");
    }
    const std::size_t header = data.size();
    // The cipher pads by 1 to 16 bytes, so one extra block is always enough: 5 bytes become 16,
    // and 16 bytes become 32. The output pointer is taken after the resize, which could move the
    // buffer.
    data.resize(header + plaintext.size() + kBlockSize);
    auto* out = reinterpret_cast<unsigned char*>(data.data()) + header;
    int written = 0;
    int final_written = 0;
    // EVP_EncryptUpdate takes an int length; API keys and tokens are far below that.
    if (plaintext.size() > static_cast<std::size_t>(INT32_MAX - 2 * kBlockSize) ||
        EVP_EncryptUpdate(ctx.get(), out, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        throw RuntimeError("AES-128-CBC encryption failed");
    }
    // The unused tail must be cut before signing, because the MAC covers exactly the bytes that go
    // into the token. A 5-byte text gives 25 + 16 + 32 = 73 bytes, or 100 characters.
    data.resize(header + static_cast<std::size_t>(written + final_written));

    const auto mac = hmac_sha256(signing_key_, data);
    data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return urlsafe_b64encode(data);
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
    // Without a lifetime the time stamp is not examined, so a token of any age opens if its MAC
    // matches.
    return decrypt_checked(token, std::nullopt, 0);
}

std::optional<std::string> Fernet::decrypt(std::string_view token, std::int64_t ttl_seconds,
                                           std::int64_t now) const {
    return decrypt_checked(token, ttl_seconds, now);
}

std::optional<std::string> Fernet::decrypt_checked(std::string_view token,
                                                   std::optional<std::int64_t> ttl_seconds,
                                                   std::int64_t now) const {
    const auto data = urlsafe_b64decode(token);
    // Smallest token: header, one cipher block, MAC.
    if (!data || data->size() < kHeaderSize + kBlockSize + kMacSize ||
        static_cast<std::uint8_t>((*data)[0]) != kVersion) {
        return std::nullopt;
    }
    std::uint64_t stamp = 0;
    for (std::size_t i = 1; i <= 8; ++i) {
        stamp = (stamp << 8) | static_cast<std::uint8_t>((*data)[i]);
    }
    if (ttl_seconds) {
        // Compare in unsigned 64-bit space so huge time stamps cannot overflow.
        const auto now_u = static_cast<std::uint64_t>(now < 0 ? 0 : now);
        const auto ttl_u = static_cast<std::uint64_t>(*ttl_seconds < 0 ? 0 : *ttl_seconds);
        // A token expires when its lifetime has fully passed: with stamp 1000 and a lifetime of 60
        // it still opens at 1060 and is refused at 1061. Stamps ahead of the clock are tolerated
        // up to kMaxClockSkewSeconds.
        if (stamp > now_u + static_cast<std::uint64_t>(kMaxClockSkewSeconds) ||
            (stamp <= UINT64_MAX - ttl_u && stamp + ttl_u < now_u)) {
            return std::nullopt;
        }
    }

    const std::size_t signed_size = data->size() - kMacSize;
    const auto expected = hmac_sha256(signing_key_, data->substr(0, signed_size));
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // show how much of a MAC matched.
    if (CRYPTO_memcmp(expected.data(), data->data() + signed_size, kMacSize) != 0) {
        return std::nullopt;
    }

    // Only a verified token reaches the cipher.
    const std::size_t cipher_size = signed_size - kHeaderSize;
    if (cipher_size % kBlockSize != 0) {
        return std::nullopt;
    }
    // The IV starts at offset 9, after the version byte and the eight bytes of the time stamp.
    const auto* iv = reinterpret_cast<const unsigned char*>(data->data()) + 9;
    const auto* cipher = reinterpret_cast<const unsigned char*>(data->data()) + kHeaderSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                                   iv) != 1) {
        return std::nullopt;
    }
    // OpenSSL may need up to one block more than the input while decrypting, so the buffer is
    // larger than the plaintext can be.
    std::string plain(cipher_size + kBlockSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    int final_written = 0;
    // The update step holds back the last block because it contains the padding, and the final
    // step checks and removes it. For a 5-byte text the first writes 0 bytes and the second 5.
    if (EVP_DecryptUpdate(ctx.get(), out, &written, cipher, static_cast<int>(cipher_size)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        // The buffer may already hold decrypted blocks when the padding check fails, so it is
        // wiped before it is released.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(written + final_written));
    return plain;
}

}  // namespace quillsong
