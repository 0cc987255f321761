/*
 * Checks how a stable machine identifier is found, how it becomes a key and how stored values are
 * encrypted with it. The identifier comes from a system file, from the output of a platform tool
 * or from a hardware address, and key derivation turns it into a Fernet key. The parsers are
 * tested on literal text, so the Windows and macOS formats are covered on any platform. Encryption
 * and decryption share one cached cipher, and values it cannot read come back as an empty string
 * instead of an error.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/security/fernet.h"
#include "quillsong/infrastructure/security/machine_key.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace mk = machine_key;

TEST(MachineKey, DerivationIsFixedByFormat) {
    // Computed independently (PBKDF2-HMAC-SHA256, 480000 rounds, the application salt). A change
    // here means every stored key in the field becomes unreadable.
    EXPECT_EQ(mk::derive_key("test-machine-id"), "z-0lmsRfrqLuFf5vJ_Tu-a404dEN1sLFL-ASORHDbsI=");
    EXPECT_NE(mk::derive_key("test-machine-id2"), mk::derive_key("test-machine-id"));
}

TEST(MachineKey, MachineIdOnThisSystem) {
    const auto id = mk::get_machine_id();
    EXPECT_FALSE(id.empty());
    // The identifier feeds the key derivation, so stray whitespace or a change between calls would
    // produce a different key.
    EXPECT_EQ(id, utf8::trim(id));
    EXPECT_EQ(mk::get_machine_id(), id);
#ifdef __linux__
    // The file takes precedence; the hardware address is used only when the file gives no
    // identifier.
    if (const auto file_id = mk::read_machine_id_file("/etc/machine-id")) {
        EXPECT_EQ(id, *file_id);
    } else {
        EXPECT_EQ(id, mk::hardware_address_id());
    }
#endif
}

TEST(MachineKey, MachineIdFile) {
    testing::TempFolder folder;
    EXPECT_FALSE(mk::read_machine_id_file(folder.path() / "missing").has_value());
    // A file of nothing but whitespace counts as no identifier, not as an empty one.
    testing::write_text(folder.path() / "blank", " \n\t\n");
    EXPECT_FALSE(mk::read_machine_id_file(folder.path() / "blank").has_value());
    testing::write_text(folder.path() / "id", "  3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_EQ(mk::read_machine_id_file(folder.path() / "id").value_or(""),
              "3d1219c7c4c5404aaa1f6d2a48adfda4");
}

TEST(MachineKey, WmicOutput) {
    const std::string uuid = "4C4C4544-0038-3010-8052-B7C04F4E3732";
    // The header is matched in any letter case, and padding, doubled carriage returns and blank
    // lines around the value are dropped. A header with no value below it gives nothing.
    EXPECT_EQ(mk::parse_wmic_uuid("UUID  \r\r\n" + uuid + "  \r\r\n\r\r\n").value_or(""), uuid);
    EXPECT_EQ(mk::parse_wmic_uuid("uuid\n\n  " + uuid + "\n").value_or(""), uuid);
    EXPECT_FALSE(mk::parse_wmic_uuid("UUID\r\n\r\n").has_value());
    EXPECT_FALSE(mk::parse_wmic_uuid("").has_value());
}

TEST(MachineKey, IoregOutput) {
    const std::string output =
        "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110>\n"
        "  {\n"
        "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
        "    \"IOPlatformUUID\" = \"0E1F2A3B-4C5D-6E7F-8091-A2B3C4D5E6F7\"\n"
        "  }\n";
    EXPECT_EQ(mk::parse_ioreg_uuid(output).value_or(""), "0E1F2A3B-4C5D-6E7F-8091-A2B3C4D5E6F7");
    EXPECT_FALSE(mk::parse_ioreg_uuid("  \"IOPlatformSerialNumber\" = \"C02XYZ\"\n").has_value());
    // Only the quoted property name with a non-empty quoted value counts, so this bare form and
    // the empty string below are both refused.
    EXPECT_FALSE(mk::parse_ioreg_uuid("IOPlatformUUID = none\n").has_value());
    EXPECT_FALSE(mk::parse_ioreg_uuid("\"IOPlatformUUID\" = \"\"\n").has_value());
}

TEST(MachineKey, HardwareAddressIsA48BitNumber) {
    const auto id = mk::hardware_address_id();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // The address is written in decimal, so the largest possible value is 2^48 - 1 =
    // 281474976710655.
    EXPECT_LT(std::stoull(id), 1ULL << 48);
}

TEST(MachineKey, EncryptDecrypt) {
    // Empty text bypasses encryption in both directions, so an unset value stays empty in storage.
    EXPECT_EQ(mk::encrypt(""), "");
    EXPECT_EQ(mk::decrypt(""), "");
    const std::string key = "AIzaSyD-example_key-ខ្មែរ";
    const auto first = mk::encrypt(key);
    const auto second = mk::encrypt(key);
    EXPECT_TRUE(mk::is_encrypted(first));
    EXPECT_NE(first, second);
    EXPECT_EQ(mk::decrypt(first), key);
    EXPECT_EQ(mk::decrypt(second), key);
    // The cached cipher is the one derived from this machine's identifier.
    const Fernet own(mk::derive_key(mk::get_machine_id()));
    EXPECT_EQ(own.decrypt(first).value_or("<none>"), key);
    EXPECT_EQ(mk::decrypt(own.encrypt("from the same key")), "from the same key");
}

TEST(MachineKey, ForeignOrDamagedValuesReadAsEmpty) {
    const Fernet other_machine(mk::derive_key("some-other-machine"));
    const Fernet random_key(Fernet::generate_key());
    const auto good = mk::encrypt("value");
    // Two foreign keys, a cut token, a token with four characters overwritten inside its IV, two
    // texts that are not tokens, and one that decrypts correctly but is not valid UTF-8. Plain
    // text is not passed through, and a caller cannot tell these results from a stored empty
    // value.
    const std::vector<std::string> values{
        other_machine.encrypt("value"),
        random_key.encrypt("value"),
        good.substr(0, good.size() - 8),
        good.substr(0, 20) + "AAAA" + good.substr(24),
        "gAAAAAnot-a-token",
        "plain text key",
        mk::encrypt("\xff\xfe not utf-8"),
    };
    for (const auto& value : values) {
        EXPECT_EQ(mk::decrypt(value), "") << value;
    }
}

TEST(MachineKey, IsEncrypted) {
    // Only the first six characters decide, and case matters: the bare prefix passes although it
    // is no complete token, while five characters are too few.
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},      {"gAAAAA", true},         {"gAAAAABkx", true},
        {"gAAAA", false}, {"AIzaSyD-plain", false}, {"GAAAAAbc", false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(mk::is_encrypted(value), expected) << value;
    }
}

TEST(MachineKey, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves, and each thread writes only its own
    // slot without a lock.
    std::vector<std::string> results(4);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&results, i] {
            results[i] = mk::decrypt(mk::encrypt("thread " + std::to_string(i)));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], "thread " + std::to_string(i));
    }
}

}  // namespace
}  // namespace quillsong
