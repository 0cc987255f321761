/*
 * Turns an identifier of this computer into one process-wide Fernet cipher and seals or opens
 * texts with it. encrypt() and decrypt() both go through machine_cipher(), whose first successful
 * call runs get_machine_id() and derive_key(); later calls reuse the finished object. The
 * identifier comes from the platform's own source first, and from a network hardware address when
 * that yields nothing. It must stay the same byte for byte between runs, since a difference in
 * letter case or white space already gives another key and makes stored tokens unreadable.
 */
#include "quillsong/infrastructure/security/machine_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on
#elif defined(__APPLE__)
#include <ifaddrs.h>
#include <net/if_dl.h>
#include <sys/socket.h>
#endif

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/process.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/security/fernet.h"

namespace quillsong::machine_key {
namespace {

const Logger kLog("quillsong.machine_key");

using MacAddress = std::array<std::uint8_t, 6>;

// Rejects the two filler values, six zero bytes (as on a loopback interface) and six 0xFF bytes
// (the broadcast address). One differing byte is enough to pass, so 00:00:00:00:00:01 counts as
// usable.
bool is_usable(const MacAddress& mac) {
    return std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; }) &&
           std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0xFF; });
}

// Globally administered (bit 0x02 of the first octet clear) unicast addresses are the stable
// ones burnt into the hardware; locally administered ones are a second choice.
std::optional<MacAddress> pick_address(const std::vector<MacAddress>& candidates) {
    std::optional<MacAddress> local;
    for (const auto& mac : candidates) {
        // Bit 0x01 of the first octet marks a group address, which does not identify a single
        // interface.
        if (!is_usable(mac) || (mac[0] & 0x01) != 0) {
            continue;
        }
        // A first octet of 0x3C has bit 0x02 clear and ends the search at once; 0x3E has it set
        // and is only remembered.
        if ((mac[0] & 0x02) == 0) {
            return mac;
        }
        // The first local address wins, so the order of the candidates decides the result and with
        // it the key.
        if (!local) {
            local = mac;
        }
    }
    return local;
}

std::vector<MacAddress> interface_addresses() {
    std::vector<MacAddress> found;
#if defined(_WIN32)
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // When the buffer is too small the call stores the needed size in `size`, which the single
    // retry below uses.
    ULONG result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        // resize() may move the storage, so the pointer into it has to be taken again.
        list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size);
    }
    if (result == NO_ERROR) {
        for (auto* adapter = list; adapter != nullptr; adapter = adapter->Next) {
            if (adapter->PhysicalAddressLength == 6) {
                MacAddress mac{};
                std::copy(adapter->PhysicalAddress, adapter->PhysicalAddress + 6, mac.begin());
                found.push_back(mac);
            }
        }
    }
#elif defined(__APPLE__)
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (auto* item = list; item != nullptr; item = item->ifa_next) {
            // An entry may come without an address, and only AF_LINK entries carry the hardware
            // address; the others hold IP addresses.
            if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_LINK) {
                continue;
            }
            const auto* link = reinterpret_cast<const sockaddr_dl*>(item->ifa_addr);
            if (link->sdl_alen == 6) {
                MacAddress mac{};
                // LLADDR steps over the interface name that precedes the address bytes in the same
                // structure.
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(LLADDR(link));
                std::copy(bytes, bytes + 6, mac.begin());
                found.push_back(mac);
            }
        }
        freeifaddrs(list);
    }
#else
    // Linux: every interface lists its address in sysfs; sorted names give a stable order.
    std::error_code error;
    std::vector<std::filesystem::path> interfaces;
    // With the error_code overload a directory that cannot be opened gives an end iterator, so the
    // list stays empty and the caller moves on to its fallback.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
        interfaces.push_back(entry.path());
    }
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& folder : interfaces) {
        std::ifstream in(folder / "address");
        std::string text;
        if (!(in >> text)) {
            continue;
        }
        const auto parts = utf8::split(text, ":");
        if (parts.size() != 6) {
            continue;
        }
        MacAddress mac{};
        bool valid = true;
        for (std::size_t i = 0; i < 6 && valid; ++i) {
            // Two hexadecimal digits are required before std::stoi sees the part, so the
            // conversion cannot throw or exceed a byte; "3c" becomes 60.
            valid =
                parts[i].size() == 2 && std::all_of(parts[i].begin(), parts[i].end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c));
                });
            if (valid) {
                mac[i] = static_cast<std::uint8_t>(std::stoi(parts[i], nullptr, 16));
            }
        }
        if (valid) {
            found.push_back(mac);
        }
    }
#endif
    return found;
}

#if defined(_WIN32) || defined(__APPLE__)
std::optional<std::string> command_output(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.timeout = MACHINE_ID_COMMAND_TIMEOUT;
    const auto result = run_process(argv, options);
    // Output of a command that timed out or failed is dropped whole, so a partial text is not
    // taken for an identifier.
    if (!result.started || result.timed_out || result.exit_code != 0) {
        return std::nullopt;
    }
    return result.out;
}
#endif

std::optional<std::string> system_machine_id() {
#if defined(_WIN32)
    if (auto out = command_output({"wmic", "csproduct", "get", "UUID"})) {
        return parse_wmic_uuid(*out);
    }
    return std::nullopt;
#elif defined(__APPLE__)
    if (auto out = command_output({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"})) {
        return parse_ioreg_uuid(*out);
    }
    return std::nullopt;
#elif defined(__linux__)
    return read_machine_id_file("/etc/machine-id");
#else
    return std::nullopt;
#endif
}

const Fernet& machine_cipher() {
    // A function-local static is initialised exactly once even when several threads arrive
    // together; if derivation throws, the next call tries again.
    static const Fernet cipher(derive_key(get_machine_id()));
    return cipher;
}

}  // namespace

std::optional<std::string> read_machine_id_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Trimming makes the identifier independent of a final line break in the file, which would
    // otherwise become part of the key material.
    std::string text = utf8::trim(buffer.str());
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> parse_wmic_uuid(std::string_view output) {
    for (const auto& raw : utf8::split(utf8::trim(output), "\n")) {
        std::string line = utf8::trim(raw);
        if (!line.empty() && utf8::to_upper(line) != "UUID") {
            return line;
        }
    }
    return std::nullopt;
}

std::optional<std::string> parse_ioreg_uuid(std::string_view output) {
    for (const auto& line : utf8::split(output, "\n")) {
        if (line.find("IOPlatformUUID") == std::string::npos) {
            continue;
        }
        // The value is found from the right: in "IOPlatformUUID" = "AB-12" the last quote closes
        // the value and the one before it opens it, leaving AB-12. A quote at position 0 is
        // refused because `last - 1` would wrap around.
        const auto last = line.rfind('"');
        if (last == std::string::npos || last == 0) {
            return std::nullopt;
        }
        const auto before = line.rfind('"', last - 1);
        if (before == std::string::npos) {
            return std::nullopt;
        }
        std::string value = line.substr(before + 1, last - before - 1);
        if (value.empty()) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::string hardware_address_id() {
    std::uint64_t node = 0;
    if (const auto mac = pick_address(interface_addresses())) {
        // The first octet ends up highest: 00:00:00:00:01:02 gives 1 * 256 + 2 = 258.
        for (const auto byte : *mac) {
            node = (node << 8) | byte;
        }
        return std::to_string(node);
    }
    kLog.warning(
        "No network hardware address found; values encrypted now will not be readable "
        "after a restart");
    std::array<std::uint8_t, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw RuntimeError("The system's random source failed");
    }
    for (const auto byte : random) {
        node = (node << 8) | byte;
    }
    // After the shifts the first octet occupies bits 40 to 47, so bit 40 is its 0x01 bit, the one
    // pick_address() refuses.
    return std::to_string(node | (std::uint64_t{1} << 40));
}

std::string get_machine_id() {
    if (auto id = system_machine_id(); id && !id->empty()) {
        return *id;
    }
    return hardware_address_id();
}

std::string derive_key(std::string_view machine_id) {
    std::array<std::uint8_t, 32> raw{};
    if (PKCS5_PBKDF2_HMAC(machine_id.data(), static_cast<int>(machine_id.size()),
                          reinterpret_cast<const unsigned char*>(MACHINE_KEY_SALT.data()),
                          static_cast<int>(MACHINE_KEY_SALT.size()), PBKDF2_ITERATIONS,
                          EVP_sha256(), static_cast<int>(raw.size()), raw.data()) != 1) {
        throw RuntimeError("Key derivation failed");
    }
    // The 32 raw bytes become 44 characters of Base64, the text form the Fernet constructor takes.
    std::string key =
        urlsafe_b64encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // Unlike a plain memset of a dying buffer, this wipe is not removed by the optimiser.
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

// Unlike decrypt(), this lets a failed key derivation or cipher error reach the caller as an
// exception, so a value is not silently lost. Empty input returns before the cipher is derived.
std::string encrypt(std::string_view plaintext) {
    if (plaintext.empty()) {
        return {};
    }
    return machine_cipher().encrypt(plaintext);
}

std::string decrypt(std::string_view ciphertext) {
    if (ciphertext.empty()) {
        return {};
    }
    try {
        // The overload without a time-to-live is used, so a stored value does not expire with age.
        auto plain = machine_cipher().decrypt(ciphertext);
        if (!plain || !utf8::is_valid(*plain)) {
            return {};
        }
        return std::move(*plain);
    } catch (const std::exception&) {
        // The contract is "empty when it cannot be decrypted": a failed derivation counts too.
        return {};
    }
}

// Six Base64 characters cover 36 bits: the 8-bit version and the top 28 bits of the 64-bit time
// stamp, which leaves 36 bits free to vary. Only the prefix is compared; nothing is decoded or
// verified, so plain text with this beginning also gives true.
bool is_encrypted(std::string_view value) {
    return utf8::starts_with(value, "gAAAAA");
}

}  // namespace quillsong::machine_key
