/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes already in memory or
 * piecewise through a context held in State. File hashing builds on the piecewise form, and the
 * text results pass through to_hex, so the 32 digest bytes become 64 digits.
 */
#include "quillsong/common/sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

#include "quillsong/common/errors.h"

namespace quillsong {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

// Writes the high nibble first: byte 0xAF becomes "af", and 0x05 keeps its leading zero as "05".
std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

std::array<std::uint8_t, 32> sha256_raw(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw RuntimeError("SHA-256 failed");
    }
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    const auto digest = sha256_raw(bytes);
    return to_hex(digest.data(), digest.size());
}

Sha256::Sha256() : state_(new State) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so both allocations are released
        // here. EVP_MD_CTX_free accepts null, which covers a failed EVP_MD_CTX_new.
        EVP_MD_CTX_free(state_->ctx);
        delete state_;
        throw RuntimeError("SHA-256 failed");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::hex_digest() {
    std::uint8_t digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &size);
    return to_hex(digest, size);
}

std::string sha256_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw RuntimeError("Cannot read file: " + path);
    }
    Sha256 hash;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = in.gcount();
        // The last, short read sets failbit yet still delivers bytes, so the count decides whether
        // to hash, not the stream state.
        if (got > 0) {
            hash.update(block.data(), static_cast<std::size_t>(got));
        }
    }
    // The loop ends with the stream failed even after a normal end of file; only badbit marks a
    // real read error.
    if (in.bad()) {
        throw RuntimeError("Cannot read file: " + path);
    }
    return hash.hex_digest();
}

}  // namespace quillsong
