#pragma once

// SHA-256 digests written as 64 lower-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillsong {

// Digest of the bytes (for text: of its UTF-8 encoding).
std::string sha256_hex(std::string_view bytes);
std::array<std::uint8_t, 32> sha256_raw(std::string_view bytes);

// Incremental digest for data that arrives in pieces (files, downloads).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Finishes the digest; the object may not be updated afterwards.
    std::string hex_digest();

  private:
    struct State;
    State* state_;
};

// Digest of a file's contents, read in 1 MiB blocks; throws RuntimeError when it cannot be read.
std::string sha256_file(const std::string& path);

std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace quillsong
