#pragma once

// Machine-bound encryption: values are sealed as Fernet tokens (see fernet.h) under a key derived
// from the identity of this computer, so a stored value is useless on any other machine.
//
//   key = urlsafe_b64( PBKDF2-HMAC-SHA256(password = UTF-8 machine identifier,
//                                         salt = MACHINE_KEY_SALT, 480000 rounds, 32 bytes) )
//
// The salt is part of the stored data's format: changing it makes every stored value unreadable.
//
// The cipher is derived on the first encrypt() or decrypt() of the process (about a third of a
// second of PBKDF2 work) and kept for the rest of the process; the machine identifier is not read
// again. The first use is thread-safe (one thread derives, others wait), and every function here
// may be called from any thread. Nothing here logs a key or a value.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong::machine_key {

// Fixed 34-byte application salt, the same for every installation.
inline constexpr std::string_view MACHINE_KEY_SALT = "quillsong.machine_key.salt.v1:2025";
static_assert(MACHINE_KEY_SALT.size() == 34);
inline constexpr int PBKDF2_ITERATIONS = 480000;
// Limit for the identifier commands of Windows and macOS.
inline constexpr std::chrono::seconds MACHINE_ID_COMMAND_TIMEOUT{5};

// The stable identifier of this computer, never empty: on Linux the trimmed content of
// "/etc/machine-id"; on Windows the SMBIOS product UUID ("wmic csproduct get UUID"); on macOS the
// IOPlatformUUID ("ioreg -rd1 -c IOPlatformExpertDevice"). When that source fails in any way or
// yields nothing, the 48-bit network hardware address as a decimal number. Commands run without
// a shell with a 5-second time-out. Failures are silent and lead to the next source.
std::string get_machine_id();

// The Fernet key (text form) derived from `machine_id` as described above. Costs 480000 rounds.
std::string derive_key(std::string_view machine_id);

// Empty for empty input; otherwise a Fernet token of the UTF-8 bytes under this machine's key.
std::string encrypt(std::string_view plaintext);

// Empty for empty input; otherwise the decrypted text, or empty when the value cannot be
// decrypted here (another machine's key, damage, not a token, not UTF-8). Never throws.
std::string decrypt(std::string_view ciphertext);

// True when the value is not empty and starts with "gAAAAA", the text every version-0x80 token
// starts with while its time stamp is below 2^36 seconds.
bool is_encrypted(std::string_view value);

// The pieces of get_machine_id(), exposed so each source can be tested on any system.

// Trimmed content of an identifier file such as "/etc/machine-id"; nullopt when unreadable or
// empty.
std::optional<std::string> read_machine_id_file(const std::filesystem::path& path);
// First trimmed line of "wmic csproduct get UUID" output that is not empty and not the "UUID"
// heading (any case).
std::optional<std::string> parse_wmic_uuid(std::string_view output);
// On the first output line of ioreg that contains "IOPlatformUUID", the text between the last
// two double quotes.
std::optional<std::string> parse_ioreg_uuid(std::string_view output);
// The 48-bit hardware address of a network interface as a decimal number, preferring globally
// administered addresses; when the machine has none, a random 48-bit number with the multicast
// bit set (so it can never collide with a real address), as the standard node look-up does.
std::string hardware_address_id();

}  // namespace quillsong::machine_key
