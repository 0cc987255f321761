// Version rules, sizes, time-left text, the estimate's first reports, the installer's file name and
// the update record.

#include "quillsong/application/dto/update_metadata.h"
#include "quillsong/application/services/eta_engine.h"
#include "quillsong/application/services/update_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/user_data/data_dirs.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillsong {
namespace {

// Checks the decisions and texts around an update, mostly through tables of inputs and expected
// results. Version comparison feeds the question whether an update is justified, and the version
// text also becomes part of the installer's file name. The speed estimate is driven by a clock
// variable that the tests move by hand, so no test waits. The last tests read the update record
// from a server reply and convert states to tags and back.
struct VersionPair {
    const char* current;
    const char* latest;
    bool newer;
};

// Parts are compared as numbers from left to right. For one release the rows give the order dev,
// a, b, rc, final, and a post or + suffix ranks above the plain version. If either side cannot be
// read the answer is false.
TEST(UpdateVersions, NewerVersionByDottedComparison) {
    const std::vector<VersionPair> cases = {
        {"1.2.8", "1.2.10", true},  // numeric parts, not text: 10 > 8
        {"1.9", "1.10", true},
        {"1.10", "1.9", false},
        {"1.2.8", "1.2.8", false},
        {"1.2", "1.2.0", false},  // missing parts count as zero
        {"1.2.8", "1.3", true},
        {"1.2.8", "2", true},
        {"2.0.0", "1.99.99", false},
        {"1.2.8", " 1.2.9 ", true},  // surrounding blanks ignored
        {"1.2.8", "v1.2.9", true},
        {"1.3.0rc1", "1.3.0", true},  // a final release is above its pre-releases
        {"1.3.0", "1.3.0rc1", false},
        {"1.3.0a2", "1.3.0b1", true},
        {"1.3.0.dev1", "1.3.0a1", true},
        {"1.2.8", "1.2.8.post1", true},
        {"1.2.8", "1.2.8+build.7", true},
        {"1.2.8", "", false},  // unreadable versions never justify an update
        {"", "1.2.9", false},
        {"1.2.8", "latest", false},
        {"1.2.8", "1..3", false},
        {"1.2.8", "1.3-", false},
        {"1.2.8", "../../9", false},
        {"junk", "9.9.9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateService::is_newer_version(c.current, c.latest), c.newer)
            << c.current << " -> " << c.latest;
    }
}

TEST(UpdateVersions, BelowMinimum) {
    struct Case {
        const char* current;
        const char* minimum;
        bool below;
    };
    const std::vector<Case> cases = {
        {"1.2.8", "", false},  // no minimum
        {"1.2.8", "1.3", true}, {"1.2.8", "1.2.10", true},   {"1.3", "1.3.0", false},
        {"1.4", "1.3", false},  {"1.2.8", "unknown", false}, {"", "1.3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateService::is_below_minimum(c.current, c.minimum), c.below)
            << c.current << " vs minimum " << c.minimum;
    }
}

// Two separate reasons are tried in turn: a minimum above the current version, and a latest
// version above it. In the second step 1.2.8 is already the latest, yet the minimum 1.2.9 alone is
// enough.
TEST(UpdateVersions, SameVersionWithLowerMinimumDoesNotJustifyAnUpdate) {
    UpdateMetadata metadata;
    metadata.current_version = "1.2.8";
    metadata.latest_version = "1.2.8";
    metadata.min_version = "1.0";
    EXPECT_FALSE(UpdateService::justifies_update(metadata));
    metadata.min_version = "1.2.9";
    EXPECT_TRUE(UpdateService::justifies_update(metadata));
    metadata.min_version = "";
    metadata.latest_version = "1.2.9";
    EXPECT_TRUE(UpdateService::justifies_update(metadata));
}

// Units change at powers of 1024. Plain bytes have no decimals and larger units have two, so 1536
// / 1024 gives 1.50 KB. Zero and negative sizes are shown as a dash.
TEST(UpdateService, FormatBytes) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "-"},
        {-5, "-"},
        {1, "1 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1.00 MB"},
        {1572864, "1.50 MB"},
        {1073741824, "1.00 GB"},
        {1099511627776, "1.00 TB"},
        {1125899906842624, "1024.00 TB"},  // no unit above TB
    };
    for (const auto& [n, text] : cases) {
        EXPECT_EQ(UpdateService::format_bytes(n), text) << n;
    }
}

// Either flag alone is enough, and a default record has neither set.
TEST(UpdateService, IsForceUpdate) {
    UpdateMetadata metadata;
    EXPECT_FALSE(UpdateService::is_force_update(metadata));
    metadata.update_required = true;
    EXPECT_TRUE(UpdateService::is_force_update(metadata));
    metadata.update_required = false;
    metadata.force_update = true;
    EXPECT_TRUE(UpdateService::is_force_update(metadata));
}

TEST(UpdateService, DownloadPathIsInTheDataFolderUpdates) {
    testing::ScopedHome home;
    user_data::reset_data_root();
    const UpdateService service;
    EXPECT_EQ(service.download_dir(), user_data::data_root() / "updates");

    UpdateMetadata metadata;
    // Blanks around the version are trimmed before it goes into the file name; a version of blanks
    // alone falls back to latest.
    metadata.latest_version = " 1.3.0 ";
    EXPECT_EQ(service.build_download_path(metadata),
              user_data::data_root() / "updates" / "quillsong-1.3.0.exe");
    metadata.latest_version = "  ";
    EXPECT_EQ(service.build_download_path(metadata).filename(), "quillsong-latest.exe");
}

TEST(UpdateService, UnsafeVersionTextNeverLeavesTheUpdatesFolder) {
    const UpdateService service("/data/updates", {});
    // The string with an embedded zero is built with an explicit length of 5, otherwise it would
    // end at 1.0. The 300 characters exercise the length limit.
    const std::vector<std::string> versions = {
        "../../x",
        "..",
        "/etc/passwd",
        "..\\..\\x",
        "1.0/../../../evil",
        "a\nb",
        std::string("1.0\0x", 5),
        std::string(300, 'v'),
        "...",
    };
    for (const auto& version : versions) {
        UpdateMetadata metadata;
        metadata.latest_version = version;
        const auto path = service.build_download_path(metadata);
        EXPECT_EQ(path.parent_path(), std::filesystem::path("/data/updates")) << version;
        const std::string name = path.filename().string();
        EXPECT_TRUE(name.starts_with("quillsong-") && name.ends_with(".exe")) << name;
        EXPECT_EQ(name.find_first_of("/\\\n"), std::string::npos) << name;
        // The limit covers the whole name: the prefix takes 10 characters and the extension 4,
        // which leaves at most 66 for the version.
        EXPECT_LE(name.size(), 80u) << name;
        // A path equal to its normal form has no dot or dot-dot component left that could lead to
        // another folder.
        EXPECT_EQ(path.lexically_normal(), path) << version;
    }
    // Slashes are dropped while dots stay, so ../../x becomes ....x, an ordinary name. A version
    // made of dots alone is replaced, and letters, digits, dots, minus and plus pass unchanged.
    EXPECT_EQ(UpdateService::file_name_version("../../x"), "....x");
    EXPECT_EQ(UpdateService::file_name_version("..."), "latest");
    EXPECT_EQ(UpdateService::file_name_version("2.0.1-beta+7"), "2.0.1-beta+7");
}

// The installer is an executable: it comes over TLS, or from this machine (a local server).
TEST(UpdateService, OnlyHttpsOrLoopbackAddressesAreUsable) {
    // Plain http is accepted for the loopback hosts alone, and the scheme is compared without
    // regard to case. A scheme without a host is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"example.com/installer.exe", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com/installer.exe", false},
        {"gopher://example.com/", false},
        {"http://", false},
        {"http://example.com/installer.exe", false},
        {"http://127.0.0.1:8080/installer.exe", true},
        {"http://localhost/installer.exe", true},
        {"HTTPS://example.com/installer.exe", true},
    };
    for (const auto& [url, usable] : cases) {
        EXPECT_EQ(UpdateService::is_usable_download_url(url), usable) << url;
    }
}

// 3725 seconds are 1 hour, 2 minutes and 5 seconds. Zero stands for an unknown time and shows
// dashes, as do negative values; hours may grow beyond two digits.
TEST(EtaEngine, TimeLeftText) {
    EXPECT_EQ(format_time_left(3725), "Time left: 01:02:05");
    EXPECT_EQ(format_time_left(0), "Time left: --:--:--");
    EXPECT_EQ(format_time_left(-4), "Time left: --:--:--");
    EXPECT_EQ(format_time_left(59), "Time left: 00:00:59");
    EXPECT_EQ(format_time_left(360000), "Time left: 100:00:00");
}

TEST(EtaEngine, FirstReportHasNoSpeedYet) {
    double now = 100.0;
    // The engine reads the time through this lambda, which captures now by reference, so assigning
    // to now moves its clock.
    EtaEngine engine([&] { return now; });
    const EtaReading first = engine.update(262144, 1048576);
    EXPECT_EQ(first.speed, 0.0);
    EXPECT_EQ(first.eta, 0);
    EXPECT_EQ(first.percent, 25);

    now = 101.0;
    const EtaReading second = engine.update(524288, 1048576);
    // 262144 bytes arrived in one second, and the remaining 524288 at that speed take 2 seconds.
    EXPECT_DOUBLE_EQ(second.speed, 262144.0);
    EXPECT_EQ(second.eta, 2);
    EXPECT_EQ(second.percent, 50);
}

TEST(EtaEngine, SpeedOverTheLastFiveReports) {
    double now = 0.0;
    EtaEngine engine([&] { return now; });
    // One slow interval first, then four of 1000 bytes per second: once the slow one drops out
    // of the window the speed is exactly 1000.
    const std::vector<std::pair<double, std::int64_t>> samples = {
        {0, 0}, {10, 10}, {11, 1010}, {12, 2010}, {13, 3010}, {14, 4010}};
    EtaReading reading;
    for (const auto& [time, bytes] : samples) {
        now = time;
        reading = engine.update(bytes, 10010);
    }
    // The window holds the reports from 10 to 14 seconds: 4000 bytes in 4 seconds. Counting the
    // report at zero as well would give about 286. The 6000 bytes left need 6 seconds, and 4010 of
    // 10010 is cut to 40 percent.
    EXPECT_DOUBLE_EQ(reading.speed, 1000.0);
    EXPECT_EQ(reading.eta, 6);
    EXPECT_EQ(reading.percent, 40);

    // After a reset the next report counts as a first one again, so it has no speed.
    engine.reset();
    EXPECT_EQ(engine.update(5000, 10010).speed, 0.0);
}

TEST(EtaEngine, UnknownTotalAndSameInstant) {
    double now = 5.0;
    EtaEngine engine([&] { return now; });
    EXPECT_EQ(engine.update(100, 0).percent, 0);
    // Two reports at the same instant: the elapsed time is taken as 1 ms, never zero.
    const EtaReading reading = engine.update(200, 0);
    // 100 bytes over the substituted 0.001 seconds make 100000 per second. Without a total there
    // is no time left or percentage to work out, so both stay 0.
    EXPECT_DOUBLE_EQ(reading.speed, 100000.0);
    EXPECT_EQ(reading.eta, 0);
    EXPECT_EQ(reading.percent, 0);
}

TEST(UpdateMetadata, FromHeartbeatReply) {
    const Json reply = Json::parse(R"({
        "ok": false, "code": "UPDATE_REQUIRED", "detail": "Please update",
        "download_url": "https://example.com/q.exe", "latest_version": "1.3.0",
        "file_size_bytes": 1536, "sha256": "AB cd", "release_notes": null
    })");
    // The current version comes from the caller, not from the reply. Both flags are set although
    // the reply has no keys of those names, and missing or null texts become empty strings.
    const UpdateMetadata metadata = UpdateMetadata::from_heartbeat(reply, "1.2.8");
    EXPECT_EQ(metadata.current_version, "1.2.8");
    EXPECT_EQ(metadata.latest_version, "1.3.0");
    EXPECT_EQ(metadata.min_version, "");
    EXPECT_TRUE(metadata.update_required);
    EXPECT_TRUE(metadata.force_update);
    EXPECT_EQ(metadata.download_url, "https://example.com/q.exe");
    EXPECT_EQ(metadata.release_notes, "");
    EXPECT_EQ(metadata.file_size_bytes, 1536);
    EXPECT_EQ(metadata.sha256, "AB cd");
    EXPECT_EQ(metadata.security_patch_level, "");

    // Values of an unexpected type do not throw: the number 2 becomes text, a size that is not a
    // number becomes 0, and a size sent as digits in a string is still read.
    const UpdateMetadata odd = UpdateMetadata::from_heartbeat(
        Json::parse(R"({"download_url": "u", "latest_version": 2, "file_size_bytes": "x"})"),
        "1.2.8");
    EXPECT_EQ(odd.latest_version, "2");
    EXPECT_EQ(odd.file_size_bytes, 0);
    EXPECT_EQ(UpdateMetadata::from_heartbeat(Json::parse(R"({"file_size_bytes": "2048"})"), "1")
                  .file_size_bytes,
              2048);
}

TEST(UpdateState, Tags) {
    const std::vector<std::pair<UpdateState, std::string>> cases = {
        {UpdateState::kIdle, "idle"},
        {UpdateState::kChecking, "checking"},
        {UpdateState::kUpdateAvailable, "update_available"},
        {UpdateState::kDownloading, "downloading"},
        {UpdateState::kPaused, "paused"},
        {UpdateState::kVerifying, "verifying"},
        {UpdateState::kReadyToInstall, "ready_to_install"},
        {UpdateState::kFailed, "failed"},
        {UpdateState::kCompleted, "completed"},
    };
    // Checks both directions, so a tag that is written can be read back as the same state.
    for (const auto& [state, tag] : cases) {
        EXPECT_EQ(to_text(state), tag);
        EXPECT_EQ(update_state_from_text(tag), state);
    }
    // Tags are matched with their exact letter case, and an unknown one throws instead of falling
    // back to a default state.
    EXPECT_THROW(update_state_from_text("Paused"), InvalidArgumentError);
}

}  // namespace
}  // namespace quillsong
