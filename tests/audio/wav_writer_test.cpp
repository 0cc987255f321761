/*
 * Checks the WAV writer and reader against real files in temporary folders. The write tests read
 * the raw bytes back through two little-endian helpers, so the header is verified without relying
 * on read_wav, and list the folder to see which files remain. The interrupted writes run in a
 * forked child under a file-size limit; the parent then inspects the target. The read tests alter
 * a good file, or take damaged ones from the test data folder, and check which error each input
 * raises.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "audio_test_util.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/infrastructure/audio/wav_writer.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::constant_pcm;
using testing::pcm_of;
using testing::TempFolder;

// Starts at the highest byte, so each shift makes room for the next lower one: bytes 44 AC 00 00
// give 0xAC44, which is 44100. The caller must ensure that at + 3 lies inside the string.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast stops a byte of 0x80 or more from being sign-extended where char is signed,
        // which would set the upper bits of v.
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return v;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before tests compare them
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteWav, WritesACanonicalHeaderAndThePcmUnchanged) {
    TempFolder folder;
    const fs::path target = folder.path() / "nested" / "deeper" / "final.wav";
    const std::string pcm = pcm_of({1, -2, 32767, -32768, 0});
    WavAssembler(WavConfig{22050, 2, 2}).write_wav(target, pcm);
    const std::string bytes = read_file(target);
    // Asserted, not just expected, because the helpers below index the string without a range
    // check.
    ASSERT_EQ(bytes.size(), 44 + pcm.size());
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own eight leading bytes: 44 - 8 = 36, plus the samples.
    EXPECT_EQ(u32_at(bytes, 4), 36 + pcm.size());
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(bytes, 16), 16u);
    EXPECT_EQ(u16_at(bytes, 20), 1);               // PCM
    EXPECT_EQ(u16_at(bytes, 22), 2);               // channels
    EXPECT_EQ(u32_at(bytes, 24), 22050u);          // rate
    EXPECT_EQ(u32_at(bytes, 28), 22050u * 2 * 2);  // byte rate
    EXPECT_EQ(u16_at(bytes, 32), 4);               // block alignment
    EXPECT_EQ(u16_at(bytes, 34), 16);              // bits per sample
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32_at(bytes, 40), pcm.size());
    EXPECT_EQ(bytes.substr(44), pcm);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"final.wav"});
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_read, fs::perms::others_read);

    const auto back = read_wav(target);
    EXPECT_EQ(back.sample_rate, 22050);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.pcm, pcm);
}

// An exact size of 44 after the second write shows that nothing of the longer first file survives.
// Empty audio is valid and gives a header whose data size is 0.
TEST(WriteWav, ReplacesAnExistingFileAndWritesEmptyAudio) {
    TempFolder folder;
    const fs::path target = folder.path() / "chunk_01.wav";
    WavAssembler wav;
    wav.write_wav(target, constant_pcm(1000, 7));
    wav.write_wav(target, "");
    const std::string bytes = read_file(target);
    EXPECT_EQ(bytes.size(), 44u);
    EXPECT_EQ(u32_at(bytes, 40), 0u);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"chunk_01.wav"});
}

TEST(WriteWav, RefusesAFolderAndMisalignedPcmWithoutMakingAFile) {
    TempFolder folder;
    WavAssembler wav;
    const fs::path dir_target = folder.path() / "final.wav";
    fs::create_directory(dir_target);
    try {
        wav.write_wav(dir_target, constant_pcm(10, 1));
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        // One side is a std::string, so EXPECT_EQ compares the text. Where both sides are char
        // pointers it would compare addresses, hence EXPECT_STREQ further down.
        EXPECT_EQ(error.what(), "Output path is a directory: " + dir_target.string());
    }
    EXPECT_TRUE(fs::is_empty(dir_target));
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"final.wav"});

    const fs::path odd_target = folder.path() / "new" / "odd.wav";
    try {
        wav.write_wav(odd_target, "abc");
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgumentError& error) {
        EXPECT_STREQ(error.what(), "PCM byte length (3) is not aligned to sample_width (2)");
    }
    // The parent folder was made before the check; nothing is inside it.
    EXPECT_TRUE(fs::is_directory(odd_target.parent_path()));
    EXPECT_TRUE(fs::is_empty(odd_target.parent_path()));

    try {
        // A remainder by a width of 0 is undefined, so the error has to name the width and not the
        // alignment.
        WavAssembler(WavConfig{24000, 1, 0}).write_wav(folder.path() / "zero.wav", "ab");
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgumentError& error) {
        EXPECT_STREQ(error.what(), "sample_width must be > 0");
    }
    EXPECT_FALSE(fs::exists(folder.path() / "zero.wav"));
}

// Runs write_wav in a child process whose file-size limit stops the write part-way: with
// SIGXFSZ ignored the write fails with an error, otherwise the kernel kills the child mid-write.
// Returns the child's wait status.
int write_with_size_limit(const fs::path& target, const std::string& pcm, rlim_t limit,
                          bool killed) {
    // The signal setting and the limit are changed in the child alone, so the test process keeps
    // its own.
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        try {
            WavAssembler().write_wav(target, pcm);
            // _exit ends the child at once. It does not flush output buffers inherited from the
            // parent, and the child never returns into the test, where its copy of the TempFolder
            // would be destroyed.
            _exit(0);
        } catch (const RuntimeError& error) {
            const std::string text = error.what();
            // rfind with position 0 is a prefix test. The exit code tells the parent what
            // happened: 0 written, 3 the expected message, 4 another RuntimeError, 5 anything
            // else.
            _exit(text.rfind("Cannot write WAV file: " + target.string() + " (", 0) == 0 ? 3 : 4);
        } catch (...) {
            _exit(5);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(WriteWav, AFailingWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    TempFolder folder;
    const fs::path target = folder.path() / "final.wav";
    WavAssembler().write_wav(target, constant_pcm(100, 5));
    const std::string before = read_file(target);

    // The limit is 65536 bytes and the audio has 200000 samples, so the write must break off
    // before its end.
    const int status = write_with_size_limit(target, constant_pcm(200000, 9), 64 * 1024, false);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);  // the file-system error came through as RuntimeError
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"final.wav"});
}

TEST(WriteWav, AKilledWriteNeverLeavesAPartialFileAtTheTarget) {
    TempFolder folder;
    const fs::path target = folder.path() / "final.wav";
    const fs::path fresh = folder.path() / "fresh.wav";
    WavAssembler().write_wav(target, constant_pcm(100, 5));
    const std::string before = read_file(target);

    int status = write_with_size_limit(target, constant_pcm(200000, 9), 64 * 1024, true);
    // WTERMSIG is meaningful only for a child that a signal ended, so this must hold first.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(read_file(target), before);
    status = write_with_size_limit(fresh, constant_pcm(200000, 9), 64 * 1024, true);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(fresh));
    // Only the killed writers' temporary files remain beside the target, never at it.
    for (const auto& name : entries(folder.path())) {
        if (name != "final.wav") {
            EXPECT_TRUE(is_temp_file_name(name)) << name;
        }
    }
}

TEST(ReadWav, RejectsWhatIsNotSixteenBitPcm) {
    TempFolder folder;
    const fs::path good = folder.path() / "good.wav";
    WavAssembler().write_wav(good, constant_pcm(10, 3));
    std::string bytes = read_file(good);

    auto write = [&](const std::string& name, const std::string& content) {
        const fs::path path = folder.path() / name;
        write_file_atomic(path, content);
        return path;
    };
    std::string eight_bit = bytes;
    // Offset 34 is the low byte of the bits-per-sample field and offset 20 that of the format tag.
    // The high bytes are already 0, so one byte changes each value.
    eight_bit[34] = 8;
    std::string float_format = bytes;
    float_format[20] = 3;
    std::string truncated = bytes.substr(0, bytes.size() - 4);

    struct Case {
        fs::path path;
        std::string message;
    };
    // Building the table also writes the files. The first 36 bytes end before the data chunk,
    // which counts as no WAV file, while a data chunk that is cut short counts as truncated.
    const std::vector<Case> cases = {
        {write("text.wav", "hello, not audio"), "Not a WAV file: "},
        {write("empty.wav", ""), "Not a WAV file: "},
        {write("header_only.wav", bytes.substr(0, 36)), "Not a WAV file: "},
        {write("eight.wav", eight_bit),
         "Unsupported WAV encoding in " + (folder.path() / "eight.wav").string() +
             ": format 1, 8 bits per sample; only 16-bit PCM is supported"},
        {write("float.wav", float_format),
         "Unsupported WAV encoding in " + (folder.path() / "float.wav").string() +
             ": format 3, 16 bits per sample; only 16-bit PCM is supported"},
        {write("cut.wav", truncated), "Truncated WAV file: "},
    };
    for (const auto& c : cases) {
        try {
            read_wav(c.path);
            ADD_FAILURE() << c.path;
        } catch (const InvalidArgumentError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
        }
    }
    EXPECT_THROW(read_wav(folder.path() / "missing.wav"), RuntimeError);

    // Unknown chunks before the data are skipped.
    std::string with_list =
        bytes.substr(0, 36) + std::string("LIST\x03\0\0\0abc\0", 12) + bytes.substr(36);
    // The LIST chunk claims 3 bytes and carries a pad byte after them, so a reader that skipped 3
    // instead of 4 would miss the data chunk. The RIFF size is left as it was, and the reader
    // accepts that.
    const auto back = read_wav(write("list.wav", with_list));
    EXPECT_EQ(back.pcm, constant_pcm(10, 3));
}

// Damaged headers whose chunk sizes claim far more than the file holds: each claim is measured
// against the bytes left before anything is allocated, read or skipped for it.
TEST(ReadWav, ChunkSizesBeyondTheFileAreRejectedWithoutAllocating) {
    const fs::path data = QUILLSONG_TEST_DATA_DIR;
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        // 36 bytes whose format chunk claims 4 GiB.
        {"huge_fmt_claim.wav", "Truncated WAV file: "},
        // An odd 4 GiB chunk (its padded size wraps to 0 in 32 bits) with a data chunk inside.
        {"endless_chunk.wav", "Not a WAV file: "},
    };
    rusage before{};
    // ru_maxrss is a peak that never falls, so the difference is how far the reads below pushed it
    // up. The bound of 64 MiB leaves room for ordinary allocations.
    getrusage(RUSAGE_SELF, &before);
    for (const auto& c : cases) {
        try {
            read_wav(data / c.file);
            ADD_FAILURE() << c.file;
        } catch (const InvalidArgumentError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
        }
        std::istringstream in(read_file(data / c.file));
        try {
            read_wav(in, c.file);
            ADD_FAILURE() << c.file;
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), c.message + c.file);
        }
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes; the claims are 4 GiB
}

}  // namespace
}  // namespace quillsong
