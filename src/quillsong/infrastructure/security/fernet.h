#pragma once

// Fernet tokens (version 0x80) as the public Fernet specification defines them, so that tokens
// are interchangeable with every standard implementation:
//
//   token = base64url( 0x80 | timestamp (8 bytes, big-endian seconds) | IV (16 bytes)
//                      | AES-128-CBC ciphertext with PKCS7 padding | HMAC-SHA256 (32 bytes) )
//
// The 32-byte key is split into the signing key (first 16 bytes) and the encryption key (last
// 16 bytes); the HMAC covers everything before it. Decryption checks the version byte, the
// optional time window and the HMAC (in constant time) before any decryption is attempted, so a
// token that fails verification is never decrypted.
//
// A Fernet object is immutable after construction and may be used from any thread at once.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

// URL-safe Base64 ("-" and "_" instead of "+" and "/") with "=" padding.
std::string urlsafe_b64encode(std::string_view bytes);
// Strict decoding: only the URL-safe alphabet, padding only at the end; a missing padding is
// accepted. nullopt for anything else.
std::optional<std::string> urlsafe_b64decode(std::string_view text);

class Fernet {
  public:
    static constexpr std::uint8_t kVersion = 0x80;
    // Tokens from up to this many seconds in the future are accepted by a time-checked decrypt.
    static constexpr std::int64_t kMaxClockSkewSeconds = 60;

    // `key` is the URL-safe Base64 of 32 bytes; anything else throws InvalidArgumentError with
    // "Fernet key must be 32 url-safe base64-encoded bytes.".
    explicit Fernet(std::string_view key);
    // Wipes the key bytes.
    ~Fernet();
    Fernet(const Fernet&) = default;
    Fernet& operator=(const Fernet&) = default;
    static Fernet from_raw_key(const std::array<std::uint8_t, 32>& key);

    // A fresh random key in its text form.
    static std::string generate_key();

    // Token for the bytes, stamped with the current time and a random IV from OpenSSL's
    // strong random source. Throws RuntimeError when the random source or cipher fails.
    std::string encrypt(std::string_view plaintext) const;
    // Deterministic form for known-answer tests: given time stamp and IV.
    std::string encrypt_at(std::string_view plaintext, std::int64_t timestamp,
                           const std::array<std::uint8_t, 16>& iv) const;

    // The plaintext bytes, or nullopt when the token is not a valid token for this key. Without
    // a time-to-live the token's time stamp is not checked (as in the standard implementations).
    std::optional<std::string> decrypt(std::string_view token) const;
    // With a time-to-live: also rejects tokens older than `ttl_seconds` at `now` (Unix seconds)
    // or stamped more than kMaxClockSkewSeconds after `now`.
    std::optional<std::string> decrypt(std::string_view token, std::int64_t ttl_seconds,
                                       std::int64_t now) const;

  private:
    Fernet() = default;
    std::optional<std::string> decrypt_checked(std::string_view token,
                                               std::optional<std::int64_t> ttl_seconds,
                                               std::int64_t now) const;

    std::array<std::uint8_t, 16> signing_key_{};
    std::array<std::uint8_t, 16> encryption_key_{};
};

}  // namespace quillsong
