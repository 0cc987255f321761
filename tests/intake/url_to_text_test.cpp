/*
 * Checks the way from a video address to text, from the address rules to the finished result. For
 * a YouTube address the subtitles are tried first, by an information call and then a subtitle call
 * to yt-dlp; if that fails and the fallback is allowed, the audio is downloaded, transcribed by
 * Gemini and adapted when the selection gives a target. Facebook addresses start at the download.
 * A shell script plays yt-dlp and logs the arguments it is called with, so a test calls script()
 * before extract(), except where the downloader itself is absent.
 */
#include "fake_ytdlp.h"
#include "intake_test_support.h"

#include "quillsong/application/services/url_to_text_service.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"

#include <algorithm>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::FakeYtDlpScript;
using testing::print_json;
using testing::read_text;
using testing::write_text;

constexpr const char* kId = "dQw4w9WgXcQ";
const std::string kCanonical = std::string("https://www.youtube.com/watch?v=") + kId;

// ---- Addresses, ids and languages ----

TEST(UrlRulesTest, FindsTheYouTubeVideoId) {
    // The id comes from the v parameter of a watch address, the segment after shorts, live or
    // embed, or the first segment that is not empty on youtu.be. The last rule is why
    // youtu.be/watch gives nothing: there the path counts, and "watch" has five characters instead
    // of eleven.
    const struct {
        const char* url;
        std::optional<std::string> id;
    } cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", kId},
        {"https://youtube.com/watch?feature=share&v=dQw4w9WgXcQ&t=42", kId},
        {"http://m.youtube.com/watch?v=dQw4w9WgXcQ", kId},
        {"HTTPS://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ", kId},  // host compared in lower case
        {"https://user:pw@www.youtube.com:443/watch?v=dQw4w9WgXcQ", kId},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc", std::nullopt},    // 10 characters
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", std::nullopt},  // 12 characters
        {"https://www.youtube.com/watch?v=dQw4w9WgX.Q", std::nullopt},   // a forbidden character
        {"https://www.youtube.com/watch?v=", std::nullopt},
        {"https://www.youtube.com/watch", std::nullopt},
        {"https://www.youtube.com/watch/?v=dQw4w9WgXcQ", std::nullopt},  // path is not "/watch"
        {"https://www.youtube.com/shorts/dQw4w9WgXcQ", kId},
        {"https://www.youtube.com/live/dQw4w9WgXcQ?si=abc", kId},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ", kId},
        {"https://www.youtube.com/videos/dQw4w9WgXcQ", std::nullopt},
        {"https://www.youtube.com/shorts/", std::nullopt},
        {"https://youtu.be/dQw4w9WgXcQ", kId},
        {"https://youtu.be//dQw4w9WgXcQ/", kId},
        {"https://youtu.be/dQw4w9WgXcQ/extra", kId},
        {"https://youtu.be/watch?v=dQw4w9WgXcQ", std::nullopt},
        {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
        {"https://www.youtube.com.evil.example/watch?v=dQw4w9WgXcQ", std::nullopt},
        {"youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},  // no scheme: no host
        {"ftp://www.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
        {"file://www.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlToTextService::youtube_video_id(c.url), c.id) << c.url;
    }
}

TEST(UrlRulesTest, KnowsTheHostSets) {
    for (const char* host : {"youtube.com", "www.youtube.com", "m.youtube.com", "youtu.be"}) {
        EXPECT_TRUE(UrlToTextService::is_youtube_host(host)) << host;
        EXPECT_FALSE(UrlToTextService::is_facebook_host(host)) << host;
    }
    for (const char* host : {"facebook.com", "www.facebook.com", "m.facebook.com",
                             "web.facebook.com", "fb.com", "www.fb.com", "fb.watch"}) {
        EXPECT_TRUE(UrlToTextService::is_facebook_host(host)) << host;
        EXPECT_FALSE(UrlToTextService::is_youtube_host(host)) << host;
    }
    EXPECT_FALSE(UrlToTextService::is_facebook_host("l.facebook.com"));
    // The user name, password and port are cut from the host and its letters are lowered, so the
    // host sets need only lower-case names.
    EXPECT_EQ(parse_url("https://a:b@WEB.Facebook.com:8443/x/y?q=1#frag").host, "web.facebook.com");
    EXPECT_EQ(parse_url("https://a:b@WEB.Facebook.com:8443/x/y?q=1#frag").path, "/x/y");
}

TEST(UrlRulesTest, NormalisesTheLanguageList) {
    using Codes = std::vector<std::string>;
    // Codes are trimmed, lowered and kept once, at their first place: " KM " and "km" become a
    // single km. A list with nothing left, whether empty or blank, becomes the default of three,
    // so callers may pass an empty list for it.
    EXPECT_EQ(UrlToTextService::normalize_languages({" KM ", "km", "en"}), (Codes{"km", "en"}));
    EXPECT_EQ(UrlToTextService::normalize_languages({}), (Codes{"km", "th", "en"}));
    EXPECT_EQ(UrlToTextService::normalize_languages({" ", ""}), (Codes{"km", "th", "en"}));
    EXPECT_EQ(UrlToTextService::normalize_languages({"TH"}), (Codes{"th"}));
}

TEST(SubtitleParseTest, TurnsWebVttAndSubRipIntoPlainLines) {
    // The header, the note, the style block and the cue name "intro" are not speech and must
    // vanish. Three cues in a row carry "Hello world", as rolling captions do, and give one line.
    // The decoded less-than sign before the 3 has to survive the removal of tags.
    const std::string vtt =
        "WEBVTT\nKind: captions\nLanguage: en\n\n"
        "NOTE a comment\nthat spans lines\n\n"
        "STYLE\n::cue { color: red }\n\n"
        "intro\n"
        "00:00:00.000 --> 00:00:02.000 align:start position:0%\n"
        "Hello<00:00:00.500><c> world</c>\n\n"
        "00:00:02.000 --> 00:00:02.010 align:start position:0%\n"
        "Hello world\n \n\n"
        "00:00:02.010 --> 00:00:04.000\n"
        "Hello world\n"
        "<v Speaker>Tom &amp; Jerry &lt;3</v>\n\n";
    EXPECT_EQ(parse_subtitle_lines(vtt),
              (std::vector<std::string>{"Hello world", "Tom & Jerry <3"}));
    const std::string srt =
        "1\r\n00:00:01,000 --> 00:00:02,000\r\nសួស្តី\r\n\r\n"
        "2\r\n00:00:02,000 --> 00:00:03,000\r\n<i>second</i> line\r\nthird\r\n";
    EXPECT_EQ(parse_subtitle_lines(srt), (std::vector<std::string>{"សួស្តី", "second line", "third"}));
}

// ---- The service against a fake yt-dlp and the fake Gemini server ----

std::string info_json(const std::string& subtitles, const std::string& automatic) {
    return std::string(R"({"id": ")") + kId + R"(", "title": "A talk", "subtitles": )" + subtitles +
           R"(, "automatic_captions": )" + automatic + "}";
}

// Must stay above kWriteVtt, which copies it while the file's globals are built from top to
// bottom. The padding and the tag are there to be removed: the parsed text is "First line" and
// "Second line".
const std::string kVtt =
    "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n  First line  \n\n"
    "00:00:01.000 --> 00:00:02.000\n<c>Second</c> line\n";

// Writes "$folder/<id>.$lang.vtt" with the cues above.
const std::string kWriteVtt =
    std::string("cat > \"$folder/") + kId + ".$lang.vtt\" <<'VTT'\n" + kVtt + "VTT";

// Gives each test its own folder, which holds the call log and, under tmp, the temporary folders
// of the service. Pointing TMPDIR there lets a test see whether anything was left behind.
class UrlToTextTest : public testing::FakeGeminiTest {
  protected:
    void SetUp() override {
        FakeGeminiTest::SetUp();
        // is_empty throws for a folder that does not exist, so this one has to be there even if no
        // call makes a folder.
        fs::create_directories(temp_root());
        tmpdir_ = std::make_unique<testing::ScopedEnv>("TMPDIR", temp_root().string());
    }
    void TearDown() override {
        tmpdir_.reset();
        ytdlp_.reset();
        FakeGeminiTest::TearDown();
    }

    fs::path temp_root() const { return folder_.path() / "tmp"; }
    fs::path log() const { return folder_.path() / "calls.log"; }

    // The fields of the script are the shell commands for the information call, the subtitle call
    // and the download, in that order.
    void script(const FakeYtDlpScript& behaviour) {
        ytdlp_.reset();  // restores the variable first, so the new value is not undone
        ytdlp_ = std::make_unique<testing::ScopedEnv>(
            "QUILLSONG_YTDLP",
            testing::write_fake_ytdlp(folder_.path(), log(), behaviour).string());
    }

    std::vector<std::vector<std::string>> calls() const {
        // Without a call there is no log, which is read as an empty list rather than an error.
        return fs::exists(log()) ? testing::read_ytdlp_calls(log())
                                 : std::vector<std::vector<std::string>>{};
    }

    // Every temporary folder a call made is gone again.
    bool temp_root_is_empty() const { return fs::is_empty(temp_root()); }

    UrlToTextService service() const {
        UrlToTextOptions options;
        // Ten milliseconds between polls, so that tests with an upload do not wait long.
        options.import.poll_interval_sec = 0.01;
        return UrlToTextService(options);
    }

    // Declared first and so destroyed last, after the two variables that hold paths inside it.
    testing::TempFolder folder_;
    std::unique_ptr<testing::ScopedEnv> tmpdir_;
    std::unique_ptr<testing::ScopedEnv> ytdlp_;
};

TEST_F(UrlToTextTest, RefusesBlankAndUnsupportedAddressesWithoutRunningAnything) {
    script({});
    EXPECT_EQ(failure_of<InvalidArgumentError>([&] { service().extract("   \t"); }),
              "URL is required");
    for (const char* url : {"youtube.com/watch?v=dQw4w9WgXcQ", "https://vimeo.com/12345",
                            "https://www.youtube.com/watch?v=short"}) {
        EXPECT_EQ(failure_of<InvalidArgumentError>([&] { service().extract(url); }),
                  "Unsupported URL. Currently YouTube and Facebook video URLs are supported.")
            << url;
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(UrlToTextTest, ReturnsTheTranscriptInTheFirstOfferedLanguage) {
    // Khmer exists only as a machine translation and Thai not at all: English, written by people,
    // comes first among what the video offers.
    script({print_json(
                info_json(R"({"en": [{"ext": "vtt", "url": "https://example.invalid/en"}]})",
                          R"({"km": [{"ext": "vtt", "url": "https://example.invalid/x?tlang=km"}],
                    "en-orig": [{"ext": "vtt", "url": "https://example.invalid/orig"}]})")),
            kWriteVtt});
    // The blank space around the address is ignored, and the list parameter is lost when the
    // canonical address is formed.
    const UrlExtractResult result =
        service().extract("  https://youtu.be/dQw4w9WgXcQ?list=PL123&si=x  ");
    EXPECT_EQ(result, (UrlExtractResult{"First line\nSecond line", "transcript"}));
    EXPECT_EQ(server().request_count(), 0u);  // a transcript is not adapted
    EXPECT_TRUE(temp_root_is_empty());

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    for (const auto& call : recorded) {
        ASSERT_GE(call.size(), 2u);
        // The canonical address of the one video, after "--", last.
        EXPECT_EQ(call[call.size() - 2], "--");
        EXPECT_EQ(call.back(), kCanonical);
        for (const char* option : {"--ignore-config", "--no-playlist", "--no-cache-dir"}) {
            EXPECT_NE(std::find(call.begin(), call.end(), option), call.end()) << option;
        }
    }
    const auto& subtitles = recorded[1];
    EXPECT_NE(std::find(subtitles.begin(), subtitles.end(), "--write-subs"), subtitles.end());
    // yt-dlp reads this as a pattern, and the anchors keep en from matching en-orig too.
    EXPECT_NE(std::find(subtitles.begin(), subtitles.end(), "^en$"), subtitles.end());
    EXPECT_NE(std::find(subtitles.begin(), subtitles.end(), "--skip-download"), subtitles.end());
}

TEST_F(UrlToTextTest, UsesTheVideosOwnAutomaticCaptions) {
    script({print_json(info_json("{}", R"({"km": [{"url": "https://example.invalid/a?tlang=km"}],
                                          "en-orig": [{"url": "https://example.invalid/b"}]})")),
            kWriteVtt});
    // There are no subtitles written by people here. The Khmer entry has tlang in its address,
    // which marks a machine translation, so it is passed over although km is asked for first; the
    // request for en is then met by en-orig.
    EXPECT_EQ(service().extract(kCanonical, {"km", "en"}).text, "First line\nSecond line");
    const auto subtitles = calls().at(1);
    EXPECT_NE(std::find(subtitles.begin(), subtitles.end(), "--write-auto-subs"), subtitles.end());
    EXPECT_NE(std::find(subtitles.begin(), subtitles.end(), "^en-orig$"), subtitles.end());
}

TEST_F(UrlToTextTest, WithoutFallbackAMissingTranscriptDownloadsNothing) {
    // The cases are: no subtitles at all, none in a requested language, a failing information
    // call, and a subtitle call that succeeds without writing a file. For the third, only the text
    // after "ERROR: " is reported and the warning is dropped.
    const struct {
        std::string on_info;
        std::string message;
    } cases[] = {
        {print_json(info_json("{}", "{}")),
         "Transcript unavailable. TranscriptsDisabled: Subtitles are disabled for this video"},
        {print_json(info_json(R"({"fr": [{"url": "u"}]})", "{}")),
         "Transcript unavailable. NoTranscriptFound: No transcripts were found for any of the "
         "requested language codes: km, th, en"},
        {"echo 'WARNING: something' >&2; echo 'ERROR: [youtube] dQw4w9WgXcQ: Video unavailable' "
         ">&2; exit 1",
         "Transcript unavailable. DownloadError: [youtube] dQw4w9WgXcQ: Video unavailable"},
        {print_json(info_json(R"({"en": [{"url": "u"}]})", "{}")),  // writes no subtitle file
         "Transcript unavailable. NoTranscriptFound: yt-dlp wrote no subtitle file for language "
         "en"},
    };
    for (const auto& c : cases) {
        fs::remove(log());
        // The download would succeed if it were run, so a wrongly started fallback would end
        // without the expected error.
        script({c.on_info, "exit 0", "touch \"$folder/x.m4a\"; echo \"$folder/x.m4a\""});
        EXPECT_EQ(failure_of<RuntimeError>([&] { service().extract(kCanonical, {}, false); }),
                  c.message);
        for (const auto& call : calls()) {
            // The format option belongs to the download call, so its absence shows that none was
            // made.
            EXPECT_EQ(std::find(call.begin(), call.end(), "-f"), call.end());
        }
        EXPECT_TRUE(temp_root_is_empty());
    }
    EXPECT_EQ(server().request_count(), 0u);
}

TEST_F(UrlToTextTest, EmptySubtitlesCountAsNoTranscript) {
    // The file exists and has a cue, but the cue holds only spaces. That is reported as a
    // RuntimeError, not as the NoTranscriptFound of a file that was never written.
    script({print_json(info_json(R"({"en": [{"url": "u"}]})", "{}")),
            std::string("printf 'WEBVTT\\n\\n00:00.000 --> 00:01.000\\n   \\n' > \"$folder/") +
                kId + ".en.vtt\""});
    EXPECT_EQ(failure_of<RuntimeError>([&] { service().extract(kCanonical, {}, false); }),
              "Transcript unavailable. RuntimeError: No transcript text found for this YouTube "
              "video.");
}

TEST_F(UrlToTextTest, FallsBackToTheAudioAndFindsTheFileInTheFolder) {
    // yt-dlp names a file that does not exist, but the folder holds the ".webm" it wrote.
    script({print_json(info_json("{}", "{}")), "exit 1",
            std::string("printf 'webm audio' > \"$folder/") + kId +
                ".webm\"; echo \"$folder/planned.m4a\""});
    const UrlExtractResult result = service().extract(kCanonical);
    // The default list selects every language: the transcription comes back unadapted.
    EXPECT_EQ(result, (UrlExtractResult{"This is the transcription made by the fake Gemini server.",
                                        "audio_fallback"}));
    const auto files = server().files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second.mime_type, "video/webm");
    EXPECT_EQ(files.begin()->second.sha256, sha256_hex("webm audio"));
    EXPECT_TRUE(temp_root_is_empty());

    const auto download = calls().back();
    for (const char* expected : {"bestaudio[ext=m4a]/bestaudio/best", "%(id)s.%(ext)s",
                                 "--no-playlist", "--restrict-filenames"}) {
        EXPECT_NE(std::find(download.begin(), download.end(), expected), download.end())
            << expected;
    }
    EXPECT_EQ(download.back(), kCanonical);
}

TEST_F(UrlToTextTest, FallbackTextIsAdaptedToASingleSelectedLanguage) {
    script({"exit 1", "exit 1", "printf 'audio' > \"$folder/a.m4a\"; echo \"$folder/a.m4a\""});
    // With th as the only language there is a target, so the transcription is adapted; the default
    // list would return it as it is.
    const UrlExtractResult result = service().extract(kCanonical, {"th"});
    EXPECT_EQ(result.text, "นี่คือข้อความภาษาไทยที่ปรับปรุงแล้ว");
    EXPECT_EQ(result.method, "audio_fallback");
    EXPECT_EQ(server().generate_requests().size(), 2u);  // transcription, adaptation
}

TEST_F(UrlToTextTest, WhenBothWaysFailBothErrorsAreCarried) {
    // The download reports success but writes no file and prints no path, which is why the message
    // below ends right after "Expected path: ".
    script({"echo 'ERROR: Private video' >&2; exit 1", "exit 1", "exit 0"});
    try {
        service().extract(kCanonical);
        FAIL() << "no error";
    } catch (const FallbackError& error) {
        EXPECT_EQ(error.transcript_error().kind, "DownloadError");
        EXPECT_EQ(error.transcript_error().message, "Private video");
        EXPECT_EQ(error.fallback_error().kind, "RuntimeError");
        // rfind with position 0 finds the text only at the very start. The comparison stops after
        // the fixed prefix of the folder's name, so the rest of that name may vary.
        EXPECT_EQ(
            error.fallback_error().message.rfind(
                "Downloaded media file not found in " + temp_root().string() + "/quillsong_yt_", 0),
            0u);
        EXPECT_TRUE(utf8::ends_with(error.fallback_error().message, ". Expected path: "));
        EXPECT_EQ(std::string(error.what()),
                  "Transcript error: DownloadError: Private video\n"
                  "Fallback error: RuntimeError: " +
                      error.fallback_error().message);
    }
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(UrlToTextTest, FacebookAddressesAreAlwaysDownloaded) {
    script({"exit 1", "exit 1", "printf 'fb' > \"$folder/123.mp4\"; echo \"$folder/123.mp4\""});
    const std::string address = "https://www.facebook.com/watch/?v=123";
    // The last argument forbids a fallback, yet the download runs: for Facebook it is the only
    // way, not a second one.
    const UrlExtractResult result = service().extract(address, {"en"}, false);
    EXPECT_EQ(result,
              (UrlExtractResult{"This is the cleaned-up English transcript.", "audio_fallback"}));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);  // no transcript was tried
    EXPECT_EQ(recorded[0].back(), address);
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(UrlToTextTest, AnEmptyTranscriptionFailsWithThePathsMessage) {
    // The queued answer is used by the transcription, and as it is blank nothing is left to adapt.
    server().push(fakes::FakeReply::text_answer(" \n "));
    script({"exit 1", "exit 1", "printf 'fb' > \"$folder/1.m4a\""});
    EXPECT_EQ(failure_of<RuntimeError>([&] { service().extract("https://fb.watch/abc/"); }),
              "Gemini produced empty transcription");
}

TEST_F(UrlToTextTest, TheDownloaderHasATimeOut) {
    script({"sleep 30", "exit 1", "sleep 30"});
    UrlToTextOptions options;
    // Each step has its own limit of 300 ms, shown as 0.3 seconds, against a sleep of 30 seconds.
    // The information call runs out first, then the download, so both halves of the error name a
    // time-out.
    options.ytdlp.info_timeout = std::chrono::milliseconds(300);
    options.ytdlp.download_timeout = std::chrono::milliseconds(300);
    try {
        UrlToTextService(options).extract(kCanonical);
        FAIL() << "no error";
    } catch (const FallbackError& error) {
        EXPECT_EQ(error.transcript_error().text(),
                  "TimeoutError: yt-dlp did not finish within 0.3 seconds");
        EXPECT_EQ(error.fallback_error().text(),
                  "TimeoutError: yt-dlp did not finish within 0.3 seconds");
    }
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(UrlToTextTest, AMissingDownloaderIsNamed) {
    // script() is not called, so this is the only change to the variable; it is undone when the
    // test ends, before TearDown.
    testing::ScopedEnv missing("QUILLSONG_YTDLP", (folder_.path() / "no-such-yt-dlp").string());
    EXPECT_EQ(failure_of<RuntimeError>([&] { service().extract(kCanonical, {}, false); }),
              "Transcript unavailable. YtDlpNotFound: The video downloader could not be started (" +
                  (folder_.path() / "no-such-yt-dlp").string() +
                  "). Install yt-dlp or set QUILLSONG_YTDLP.");
}

// ---- Hostile addresses and downloads ----

TEST_F(UrlToTextTest, AnAddressThatLooksLikeAnOptionRunsNothing) {
    script({"exit 1", "exit 1", "exit 1"});
    // The first two contain a valid address after the option text, so searching the string for an
    // address would accept them; the whole text has to parse.
    for (const char* url : {"--exec=touch /tmp/quillsong-pwned https://youtu.be/dQw4w9WgXcQ",
                            "-o/tmp/x https://youtu.be/dQw4w9WgXcQ", "--batch-file=/etc/passwd"}) {
        EXPECT_EQ(failure_of<InvalidArgumentError>([&] { service().extract(url); }),
                  "Unsupported URL. Currently YouTube and Facebook video URLs are supported.");
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(UrlToTextTest, ShellMetacharactersReachTheDownloaderAsPlainText) {
    const fs::path marker = folder_.path() / "marker";
    // Each piece would create the marker if a shell read it: a semicolon, a command substitution,
    // backticks and a pipe. The closing quotes would end a quoted argument.
    const std::string address = "https://www.facebook.com/watch/?v=1;touch${IFS}" +
                                marker.string() + "&x=$(touch " + marker.string() + ")`touch " +
                                marker.string() + "`|touch " + marker.string() + "'\"";
    script({"exit 1", "exit 1", "printf 'a' > \"$folder/1.m4a\"; echo \"$folder/1.m4a\""});
    EXPECT_EQ(service().extract(address).method, "audio_fallback");
    EXPECT_FALSE(fs::exists(marker));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_GE(recorded[0].size(), 2u);
    EXPECT_EQ(recorded[0][recorded[0].size() - 2], "--");
    EXPECT_EQ(recorded[0].back(), address);
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(UrlToTextTest, ADownloadNamingAFileOutsideTheFolderIsNeverRead) {
    // A private file outside the temporary folder, which a hostile downloader names, and links to
    // from inside the folder.
    const fs::path secret = folder_.path() / "secret.m4a";
    write_text(secret, "private audio");
    // Three ways to reach the file: its full path, a link inside the folder named after the video
    // id, and a climb out of the folder. The folder lies in tmp, so two steps up from it lead to
    // the place of secret.m4a.
    const std::string outside = "printf 'x' > /dev/null; echo '" + secret.string() + "'";
    const std::string link = "ln -s '" + secret.string() + "' \"$folder/" + kId +
                             ".m4a\"; echo \"$folder/" + kId + ".m4a\"";
    const std::string climb = "echo \"$folder/../../secret.m4a\"";
    for (const std::string& on_download : {outside, link, climb}) {
        script({"exit 1", "exit 1", on_download});
        const std::string message =
            failure_of<RuntimeError>([&] { service().extract("https://fb.com/v/1"); });
        EXPECT_EQ(
            message.rfind(
                "Downloaded media file not found in " + temp_root().string() + "/quillsong_fb_", 0),
            0u)
            << message;
        // For the link, this also shows that clearing the folder removes the link and not the file
        // it points to.
        EXPECT_EQ(read_text(secret), "private audio");
        EXPECT_TRUE(temp_root_is_empty());
    }
    EXPECT_TRUE(server().files().empty());  // nothing was uploaded
    EXPECT_EQ(server().request_count(), 0u);
}

}  // namespace
}  // namespace quillsong
