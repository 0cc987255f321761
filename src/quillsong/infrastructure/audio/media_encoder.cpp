/*
 * Encodes a 16-bit PCM WAV into a tagged MP3, Opus, M4B or FLAC file, and reads media files back
 * for their properties, samples or loudness. Encoding pulls blocks from the WAV reader through a
 * resampler into a FIFO, cuts encoder-sized frames from that, and hands the resulting packets to
 * the muxer. Streams, tags and chapters must be in place before the header is written, and the
 * output is closed before it is committed to its final name. Reading goes through one shared
 * opening helper; the loudness measurement is a sink fed by the decoder. FFmpeg objects are mostly
 * held in smart pointers, so an exception releases them.
 */
#include "quillsong/infrastructure/audio/media_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quillsong/common/errors.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/wav_stream.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

// Counts samples over all channels, not frames: 32,768 samples are 16,384 stereo frames, which is
// why encode_wav divides the block's size by the channel count.
constexpr std::size_t kBlockSamples = 1 << 15;

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// RAII for FFmpeg's objects.
struct CodecContextFree {
    // FFmpeg takes the address of the pointer so that it can null it. The deleter's own parameter
    // serves for that, since unique_ptr gives up its copy by itself.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
// Unlike its neighbours, the FIFO's free function takes the plain pointer.
struct FifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
// Closes the input file as well as freeing the context, so it fits contexts that
// avformat_open_input has opened.
struct InputClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
// avformat_free_context does not close the output's I/O handle, so that is done first. After a
// successful encode_wav the handle is already closed and null, and this branch serves the paths
// that leave by an exception.
struct OutputFree {
    void operator()(AVFormatContext* f) const {
        if (f->pb != nullptr && !(f->oformat->flags & AVFMT_NOFILE)) {
            avio_closep(&f->pb);
        }
        avformat_free_context(f);
    }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// What encode_wav needs to know about a format. The encoder and muxer names must be ones FFmpeg
// knows, and a default_kbps of 0 leaves the encoder's bit rate unset unless the settings give one.
struct FormatChoice {
    const char* encoder;  // by name
    const char* muxer;
    int default_kbps;
    bool takes_cover;
};

// A new AudioFormat needs a case here: the return after the switch takes any value without one and
// would encode it as FLAC.
FormatChoice choice_for(AudioFormat format) {
    switch (format) {
        case AudioFormat::MP3:
            return {"libmp3lame", "mp3", 128, true};
        case AudioFormat::OPUS:
            return {"libopus", "opus", 48, true};  // as a Vorbis comment
        case AudioFormat::M4B:
            return {"aac", "ipod", 64, true};
        case AudioFormat::FLAC:
            return {"flac", "flac", 0, true};
    }
    return {"flac", "flac", 0, true};
}

// The encoder's rate nearest to `wanted` (its own list, when it has one).
int supported_rate(const AVCodec* codec, int wanted) {
    // A null list means the encoder states no restriction, so the wanted rate goes through
    // unchanged.
    if (codec->supported_samplerates == nullptr) {
        return wanted;
    }
    int best = codec->supported_samplerates[0];
    for (const int* rate = codec->supported_samplerates; *rate != 0; ++rate) {
        if (*rate == wanted) {
            return wanted;
        }
        // Takes the smallest rate that is not below the wanted one, whatever the list's order, so
        // no bandwidth is lost. With 48000, 24000, 16000 and 22050 wanted, best starts at 48000,
        // moves to 24000, and 16000 is passed over. If every rate is lower than wanted, the list's
        // first entry stands.
        if (*rate >= wanted && (best < wanted || *rate < best)) {
            best = *rate;
        }
    }
    return best;
}

// Chapters must come sorted by start, because each end is taken from the next chapter's start and
// the caller's end_sec is not read. With starts 0 and 7.25 in a 20 s file the result is 0 to 7250
// ms and 7250 to 20000 ms. `fail` must throw: the code after each call relies on not being
// reached.
void add_chapters(AVFormatContext* out, const std::vector<MediaChapter>& chapters,
                  double duration_sec, const std::function<void(const std::string&)>& fail) {
    std::vector<MediaChapter> kept;
    for (const MediaChapter& chapter : chapters) {
        if (chapter.start_sec < duration_sec) {
            kept.push_back(chapter);
        }
    }
    if (kept.empty()) {
        return;
    }
    out->chapters = static_cast<AVChapter**>(av_calloc(kept.size(), sizeof(AVChapter*)));
    if (out->chapters == nullptr) {
        fail("out of memory");
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (chapter == nullptr) {
            fail("out of memory");
        }
        out->chapters[i] = chapter;
        // Raised with every chapter stored, so that if a later allocation fails, freeing the
        // context also frees the chapters made so far.
        out->nb_chapters = static_cast<unsigned>(i + 1);
        const double end = i + 1 < kept.size() ? kept[i + 1].start_sec : duration_sec;
        chapter->id = static_cast<std::int64_t>(i + 1);
        chapter->time_base = AVRational{1, 1000};
        chapter->start = static_cast<std::int64_t>(std::llround(kept[i].start_sec * 1000.0));
        chapter->end = static_cast<std::int64_t>(std::llround(end * 1000.0));
        av_dict_set(&chapter->metadata, "title", kept[i].title.c_str(), 0);
    }
}

// ISO 639-2 for a language code, as ID3's TLAN and MP4's track language want it: "km" -> "khm".
// Three-letter codes stay as they are; an unknown two-letter code gives "und".
std::string iso639_2(const std::string& language) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> codes{{
        {"km", "khm"},
        {"en", "eng"},
        {"fr", "fra"},
        {"de", "deu"},
        {"es", "spa"},
        {"th", "tha"},
        {"vi", "vie"},
        {"zh", "zho"},
        {"ja", "jpn"},
        {"ko", "kor"},
        {"lo", "lao"},
        {"my", "mya"},
        {"id", "ind"},
        {"ms", "msa"},
    }};
    // Only the part before the first hyphen counts: "km-KH" becomes "km" and then "khm". Without a
    // hyphen find gives npos and substr keeps the whole string. The comparison is case-sensitive,
    // so "KM" ends as "und".
    const std::string primary = language.substr(0, language.find('-'));
    if (primary.size() == 3) {
        return primary;
    }
    for (const auto& [two, three] : codes) {
        if (primary == two) {
            return std::string(three);
        }
    }
    return "und";
}

// Appends the value as four bytes, highest first, whatever the machine's byte order: 10 (the
// length of "image/jpeg") becomes 00 00 00 0A.
void put_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// The cover as a FLAC picture block, base64, for Opus's METADATA_BLOCK_PICTURE comment: type 3
// (front cover), the MIME type, no description, the picture's size, its bytes.
std::string picture_block_comment(const std::string& bytes, bool png, int width, int height) {
    std::string block;
    const std::string mime = png ? "image/png" : "image/jpeg";
    put_be32(block, 3);
    put_be32(block, static_cast<std::uint32_t>(mime.size()));
    block += mime;
    put_be32(block, 0);  // description
    put_be32(block, static_cast<std::uint32_t>(std::max(width, 0)));
    put_be32(block, static_cast<std::uint32_t>(std::max(height, 0)));
    put_be32(block, 24);  // colour depth
    put_be32(block, 0);   // not indexed
    put_be32(block, static_cast<std::uint32_t>(bytes.size()));
    block += bytes;
    // AV_BASE64_SIZE counts the terminating NUL too: 10 bytes need 16 characters, and the buffer
    // gets 17. The resize below cuts that NUL off, so the returned string's size is that of the
    // text.
    std::string text(AV_BASE64_SIZE(block.size()), '\0');
    av_base64_encode(text.data(), static_cast<int>(text.size()),
                     reinterpret_cast<const std::uint8_t*>(block.data()),
                     static_cast<int>(block.size()));
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Declared ahead because encode_wav opens the cover picture with it, while its definition stands
// with the reading functions further down.
InputPtr open_input(const fs::path& path);

// FFmpeg's own log would print to standard error; its failures reach our messages instead.
void quiet_ffmpeg() {
    // The initialiser of a function-local static runs once, even when several threads arrive
    // together. The log level it sets holds for FFmpeg in the whole process, not just for this
    // code.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
}

// The chapters as Vorbis comments (CHAPTER001=00:00:07.250, CHAPTER001NAME=...), which FLAC
// readers, FFmpeg's among them, take as chapters.
void add_chapter_comments(AVFormatContext* out) {
    for (unsigned i = 0; i < out->nb_chapters; ++i) {
        const AVChapter* chapter = out->chapters[i];
        // The start can be read as milliseconds because add_chapters sets a time base of 1/1000.
        // 7250 gives 0 hours, 0 minutes, 7250 / 1000 % 60 = 7 seconds and a rest of 250, written
        // as 00:00:07.250.
        const std::int64_t ms = chapter->start;
        char key[32];
        char value[32];
        std::snprintf(key, sizeof key, "CHAPTER%03u", i + 1);
        std::snprintf(value, sizeof value, "%02lld:%02lld:%02lld.%03lld",
                      static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
        av_dict_set(&out->metadata, key, value, 0);
        const AVDictionaryEntry* title = av_dict_get(chapter->metadata, "title", nullptr, 0);
        std::snprintf(key, sizeof key, "CHAPTER%03uNAME", i + 1);
        av_dict_set(&out->metadata, key, title != nullptr ? title->value : "", 0);
    }
}

// Releases the chapters by hand once add_chapter_comments has read them. The array pointer and the
// count are both reset, so the muxer sees no chapters and freeing the context later does not touch
// them again.
void drop_chapters(AVFormatContext* out) {
    for (unsigned i = 0; i < out->nb_chapters; ++i) {
        av_dict_free(&out->chapters[i]->metadata);
        av_freep(&out->chapters[i]);
    }
    av_freep(&out->chapters);
    out->nb_chapters = 0;
}

}  // namespace

std::string extension_of(AudioFormat format) {
    std::string extension(1, '.');
    extension.append(to_text(format));
    return extension;
}

// The WAV is opened and the encoder looked up before the pending file is set up, and the commit is
// the last step, so an exception on the way leaves without committing the output.
void encode_wav(const fs::path& wav, const fs::path& output, const EncodeSettings& settings,
                const MediaMetadata& metadata, const std::vector<MediaChapter>& chapters) {
    // Throws and never returns; the null checks below count on that, as do those in add_chapters,
    // which receives it.
    const auto fail = [&](const std::string& what) {
        throw RuntimeError("Cannot encode " + output.string() + ": " + what);
    };
    const auto check = [&](int code, const char* step) {
        if (code < 0) {
            fail(std::string(step) + " (" + av_text(code) + ")");
        }
    };
    quiet_ffmpeg();
    WavBlockReader reader(wav);
    const FormatChoice choice = choice_for(settings.format);
    const AVCodec* codec = avcodec_find_encoder_by_name(choice.encoder);
    if (codec == nullptr) {
        fail(std::string("FFmpeg has no ") + choice.encoder + " encoder");
    }
    PendingFile pending(output);

    AVFormatContext* raw_out = nullptr;
    // The muxer is picked by name, so the pending file's own name has no say in the container
    // format.
    check(avformat_alloc_output_context2(&raw_out, nullptr, choice.muxer,
                                         path_to_utf8(pending.path()).c_str()),
          "no muxer");
    // Declared after `pending` and so destroyed before it: when an exception unwinds, the file
    // handle is closed before the pending file is dealt with.
    const OutputPtr out(raw_out);

    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        fail("out of memory");
    }
    const int rate = supported_rate(
        codec, settings.sample_rate > 0 ? settings.sample_rate : reader.sample_rate());
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, reader.channels());
    // Takes the first sample format the encoder lists. The resampler further down converts the
    // WAV's 16-bit samples to it, so the choice needs no match with the input.
    ctx->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    const int kbps = settings.bitrate_kbps > 0 ? settings.bitrate_kbps : choice.default_kbps;
    if (kbps > 0) {
        ctx->bit_rate = static_cast<std::int64_t>(kbps) * 1000;
    }
    ctx->time_base = AVRational{1, rate};
    // Containers with this flag keep the codec's setup data in their header rather than in the
    // stream. The encoder must know that before avcodec_open2, and the parameters are copied to
    // the stream after it, when that data exists.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) {
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(ctx.get(), codec, nullptr), "cannot open the encoder");

    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (stream == nullptr) {
        fail("out of memory");
    }
    check(avcodec_parameters_from_context(stream->codecpar, ctx.get()), "stream parameters");
    // Only a wish: avformat_write_header may replace it, which is why drain rescales every packet
    // to the stream's time base as it then stands.
    stream->time_base = ctx->time_base;

    // The cover: one picture packet in an attached-picture stream.
    std::string cover_bytes;
    AVStream* cover_stream = nullptr;
    if (metadata.cover && choice.takes_cover) {
        cover_bytes = read_file(*metadata.cover);
        // The picture's type is judged by its leading bytes, not by its file name: the PNG
        // signature, or FF D8 for a JPEG.
        const bool png = cover_bytes.starts_with("\x89PNG");
        const bool jpeg = cover_bytes.size() > 2 &&
                          static_cast<unsigned char>(cover_bytes[0]) == 0xFF &&
                          static_cast<unsigned char>(cover_bytes[1]) == 0xD8;
        if (!png && !jpeg) {
            fail("the cover " + metadata.cover->string() + " is neither a JPEG nor a PNG picture");
        }
        // The picture's own parameters (size, codec), as FFmpeg reads them.
        const InputPtr picture = open_input(*metadata.cover);
        if (picture->nb_streams == 0) {
            fail("the cover " + metadata.cover->string() + " holds no picture");
        }
        if (settings.format == AudioFormat::OPUS) {
            // Ogg holds pictures as a comment, not as a stream.
            const AVCodecParameters* params = picture->streams[0]->codecpar;
            av_dict_set(
                &stream->metadata, "METADATA_BLOCK_PICTURE",
                picture_block_comment(cover_bytes, png, params->width, params->height).c_str(), 0);
        } else {
            cover_stream = avformat_new_stream(out.get(), nullptr);
            if (cover_stream == nullptr) {
                fail("out of memory");
            }
            check(avcodec_parameters_copy(cover_stream->codecpar, picture->streams[0]->codecpar),
                  "cover parameters");
            // The tag copied from the picture's own input may mean nothing in the output
            // container; 0 lets the muxer choose one.
            cover_stream->codecpar->codec_tag = 0;
            cover_stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
            cover_stream->time_base = AVRational{1, 90000};
        }
    }

    // Empty values are left out, so an unset field produces no empty tag in the file.
    const auto tag = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            av_dict_set(&out->metadata, key, value.c_str(), 0);
        }
    };
    tag("title", metadata.title);
    tag("artist", metadata.artist);
    tag("album", metadata.album);
    tag("genre", metadata.genre);
    tag("track", metadata.track);
    if (!metadata.language.empty()) {
        if (settings.format == AudioFormat::MP3) {
            tag("language", iso639_2(metadata.language));  // TLAN
        } else if (settings.format == AudioFormat::M4B) {
            // The track's language (its media header).
            av_dict_set(&stream->metadata, "language", iso639_2(metadata.language).c_str(), 0);
        } else {
            tag("LANGUAGE", metadata.language);
        }
    }
    // Must come before the header, which carries the chapters and tags. The WAV's duration decides
    // which chapters are kept and where the last one ends.
    add_chapters(out.get(), chapters, reader.duration_sec(), fail);
    if (settings.format == AudioFormat::FLAC || settings.format == AudioFormat::OPUS) {
        // Vorbis-comment formats: FFmpeg's FLAC muxer writes no chapters, and its Ogg muxer
        // writes their times a second late; the comments are written here instead.
        add_chapter_comments(out.get());
        drop_chapters(out.get());
    }

    check(avio_open(&out->pb, path_to_utf8(pending.path()).c_str(), AVIO_FLAG_WRITE),
          "cannot open the file");
    AVDictionary* muxer_options = nullptr;
    if (settings.format == AudioFormat::MP3) {
        // ID3v2.3: FFmpeg writes the size of a CHAP frame as a plain integer, which is what
        // ID3v2.3 wants; in ID3v2.4 it must be syncsafe, and every chapter whose frame passes
        // 127 bytes (a Khmer title of about 40 letters) would be lost to readers.
        av_dict_set(&muxer_options, "id3v2_version", "3", 0);
    }
    // The result is kept and checked only after the options are freed. Checking it at once would
    // leak the dictionary when the check throws.
    const int header = avformat_write_header(out.get(), &muxer_options);
    av_dict_free(&muxer_options);
    check(header, "cannot write the header");

    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        fail("out of memory");
    }
    // The picture goes in as a single packet ahead of the audio. av_interleaved_write_frame takes
    // over the packet's data and leaves it blank, so the same packet object can be used again in
    // drain.
    if (cover_stream != nullptr) {
        check(av_new_packet(packet.get(), static_cast<int>(cover_bytes.size())), "cover packet");
        std::memcpy(packet->data, cover_bytes.data(), cover_bytes.size());
        packet->stream_index = cover_stream->index;
        packet->flags |= AV_PKT_FLAG_KEY;
        check(av_interleaved_write_frame(out.get(), packet.get()), "cannot write the cover");
    }

    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, reader.channels());
    SwrContext* raw_swr = nullptr;
    // Needed even when the rate stays the same, because it also turns interleaved 16-bit samples
    // into the encoder's sample format, which may be planar.
    check(swr_alloc_set_opts2(&raw_swr, &ctx->ch_layout, ctx->sample_fmt, rate, &in_layout,
                              AV_SAMPLE_FMT_S16, reader.sample_rate(), 0, nullptr),
          "resampler");
    const SwrPtr swr(raw_swr);
    check(swr_init(swr.get()), "resampler");
    const int channels = ctx->ch_layout.nb_channels;
    // The size is a starting capacity in samples per channel; writing to the FIFO enlarges it when
    // needed.
    const FifoPtr fifo(av_audio_fifo_alloc(ctx->sample_fmt, channels, 1 << 16));
    FramePtr frame(av_frame_alloc());
    if (!fifo || !frame) {
        fail("out of memory");
    }
    const bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
    // Encoders with a fixed frame size get exactly that many samples per frame. The others take
    // any count, and 4096 is used for them.
    const int frame_size = ctx->frame_size > 0 && !variable ? ctx->frame_size : 4096;
    std::int64_t next_pts = 0;

    // Moves all finished packets from the encoder to the muxer. EAGAIN means the encoder wants
    // more input, and EOF that it has been flushed; both are normal ends. It runs after every
    // frame sent, so the encoder's output does not pile up and make it refuse the next frame.
    const auto drain = [&]() {
        while (true) {
            const int got = avcodec_receive_packet(ctx.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                return;
            }
            check(got, "encoding failed");
            // The encoder counts in units of 1/rate, the muxer in its stream's units: at 44100 Hz
            // a timestamp of 44100 becomes 1000 in a time base of 1/1000.
            av_packet_rescale_ts(packet.get(), ctx->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(out.get(), packet.get()), "cannot write audio");
        }
    };
    // Takes `count` samples per channel from the FIFO and encodes them as one frame. The frame
    // gets a new buffer each time, since the encoder may still hold a reference to the previous
    // one.
    const auto send = [&](int count) {
        av_frame_unref(frame.get());
        frame->nb_samples = count;
        frame->format = ctx->sample_fmt;
        frame->sample_rate = rate;
        check(av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout), "frame layout");
        check(av_frame_get_buffer(frame.get(), 0), "out of memory");
        const int read = av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data),
                                            std::min(count, av_audio_fifo_size(fifo.get())));
        if (read < count) {  // the last frame, padded with silence for fixed-size encoders
            av_samples_set_silence(frame->data, read, count - read, channels, ctx->sample_fmt);
        }
        // Timestamps are the running number of samples sent, which fits the encoder's time base of
        // 1/rate. Padding counts too, as it is part of the frame.
        frame->pts = next_pts;
        next_pts += count;
        check(avcodec_send_frame(ctx.get(), frame.get()), "encoding failed");
        drain();
    };
    // Tells whether the last frame may be shorter than the rest. With a frame size of 1024 and 300
    // samples left, such an encoder gets a frame of 300; any other gets 1024, of which 724 are
    // silence.
    const bool small_last = variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    std::vector<std::int16_t> block;
    std::vector<std::uint8_t*> planes(static_cast<std::size_t>(channels), nullptr);
    int capacity = 0;
    uint8_t** converted = nullptr;
    // Resamples one block into the FIFO and sends every full frame that is then available. Fewer
    // than frame_size samples stay behind for the next call. A null `samples` asks the resampler
    // for what it has held back.
    const auto convert = [&](const std::int16_t* samples, int frames) {
        // An upper bound on the output, counting samples still buffered from earlier calls. The
        // buffer grows only when a block needs more room than any before it.
        const int room = swr_get_out_samples(swr.get(), frames);
        if (room > capacity) {
            if (converted != nullptr) {
                // FFmpeg allocates the samples of all planes as one piece starting at
                // converted[0], so two frees are enough: the samples, then the array of pointers.
                av_freep(&converted[0]);
                av_freep(&converted);
            }
            check(av_samples_alloc_array_and_samples(&converted, nullptr, channels, room,
                                                     ctx->sample_fmt, 0),
                  "out of memory");
            capacity = room;
        }
        const auto* in = reinterpret_cast<const std::uint8_t*>(samples);
        const int made = swr_convert(swr.get(), converted, room, samples ? &in : nullptr, frames);
        check(made, "resampling failed");
        check(av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted), made),
              "out of memory");
        while (av_audio_fifo_size(fifo.get()) >= frame_size) {
            send(frame_size);
        }
    };
    // `converted` is a raw pointer that no destructor looks after, so it is freed both here on an
    // exception and after the block on success.
    try {
        while (reader.read(block, kBlockSamples) > 0) {
            convert(block.data(), static_cast<int>(block.size()) / reader.channels());
        }
        convert(nullptr, 0);  // what the resampler still holds
        if (const int left = av_audio_fifo_size(fifo.get()); left > 0) {
            send(small_last ? left : frame_size);
        }
        // A null frame tells the encoder that the input has ended. The drain after it collects the
        // packets the encoder was still holding, and these must be written before the trailer.
        check(avcodec_send_frame(ctx.get(), nullptr), "encoding failed");
        drain();
        check(av_write_trailer(out.get()), "cannot finish the file");
    } catch (...) {
        if (converted != nullptr) {
            av_freep(&converted[0]);
            av_freep(&converted);
        }
        throw;
    }
    if (converted != nullptr) {
        av_freep(&converted[0]);
        av_freep(&converted);
    }
    // Closing writes out what is still buffered, so an error such as a full disk may only show
    // here. It is done by hand rather than left to OutputFree, which ignores the result, and
    // before the commit, so a file that failed to close is not put in place.
    check(avio_closep(&out->pb), "cannot close the file");
    pending.commit();
}

namespace {

InputPtr open_input(const fs::path& path) {
    quiet_ffmpeg();
    AVFormatContext* raw = nullptr;
    // On failure FFmpeg frees the context itself, so `raw` is handed to the smart pointer only
    // once the call has succeeded.
    int code = avformat_open_input(&raw, path_to_utf8(path).c_str(), nullptr, nullptr);
    if (code < 0) {
        throw RuntimeError("Cannot read media file " + path.string() + ": " + av_text(code));
    }
    InputPtr input(raw);
    // Reads some packets ahead to fill in stream properties that the container's header may not
    // state.
    code = avformat_find_stream_info(input.get(), nullptr);
    if (code < 0) {
        throw RuntimeError("Cannot read media file " + path.string() + ": " + av_text(code));
    }
    return input;
}

// Walks the whole dictionary by passing the previous entry back in. emplace does not overwrite, so
// the first value of a key wins, also between keys that differ only in case.
void copy_tags(const AVDictionary* dict, std::map<std::string, std::string>& tags) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        std::string key = entry->key;
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        tags.emplace(std::move(key), entry->value);
    }
}

}  // namespace

MediaInfo probe_media(const fs::path& path) {
    const InputPtr input = open_input(path);
    MediaInfo info;
    info.container = input->iformat->name;
    // The duration comes in units of 1/AV_TIME_BASE, which is microseconds: 7250000 gives 7.25 s.
    // If FFmpeg does not know it, duration_sec stays 0.
    if (input->duration != AV_NOPTS_VALUE) {
        info.duration_sec = static_cast<double>(input->duration) / AV_TIME_BASE;
    }
    // Copied before the streams' tags, so a container tag takes precedence over a stream tag with
    // the same key.
    copy_tags(input->metadata, info.tags);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        // Tested before the codec type, so an embedded picture counts as the cover. The empty
        // codec name in the other branch makes the first audio stream the one described, and later
        // ones are passed over.
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
            info.has_cover = true;
        } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && info.codec.empty()) {
            info.codec = avcodec_get_name(stream->codecpar->codec_id);
            info.sample_rate = stream->codecpar->sample_rate;
            info.channels = stream->codecpar->ch_layout.nb_channels;
            info.bit_rate = stream->codecpar->bit_rate;
            copy_tags(stream->metadata, info.tags);  // Ogg keeps its comments on the stream
        }
    }
    for (unsigned i = 0; i < input->nb_chapters; ++i) {
        const AVChapter* chapter = input->chapters[i];
        const AVDictionaryEntry* title = av_dict_get(chapter->metadata, "title", nullptr, 0);
        info.chapters.push_back(
            {.title = title != nullptr ? title->value : "",
             .start_sec = static_cast<double>(chapter->start) * av_q2d(chapter->time_base),
             .end_sec = static_cast<double>(chapter->end) * av_q2d(chapter->time_base)});
    }
    return info;
}

// Runs the sink on the calling thread, once per decoded frame. The span points into a buffer that
// the next frame overwrites, so a sink must copy what it wants to keep. An exception from the sink
// ends the decoding and passes through to the caller.
void decode_audio(const fs::path& path,
                  const std::function<void(std::span<const float>, int, int)>& sink) {
    const auto fail = [&](const std::string& what) {
        throw RuntimeError("Cannot read media file " + path.string() + ": " + what);
    };
    const auto check = [&](int code) {
        if (code < 0) {
            fail(av_text(code));
        }
    };
    const InputPtr input = open_input(path);
    const AVCodec* codec = nullptr;
    // FFmpeg picks the audio stream and the decoder for it in one call. A negative result covers
    // both a file without audio and audio that no decoder here can handle.
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) {
        fail("no audio stream");
    }
    const CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        fail("out of memory");
    }
    check(avcodec_parameters_to_context(ctx.get(), input->streams[index]->codecpar));
    check(avcodec_open2(ctx.get(), codec, nullptr));
    const PacketPtr packet(av_packet_alloc());
    const FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        fail("out of memory");
    }
    SwrPtr swr;
    std::vector<float> samples;
    const auto take_frames = [&]() {
        while (true) {
            const int got = avcodec_receive_frame(ctx.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                return;
            }
            check(got);
            const int channels = frame->ch_layout.nb_channels;
            // Set up at the first frame, whose format, rate and layout are those the decoder
            // really delivers. Input and output differ only in sample format, so the sample count
            // stays the same and the converter holds nothing back that would need flushing.
            if (!swr) {
                SwrContext* raw = nullptr;
                check(swr_alloc_set_opts2(&raw, &frame->ch_layout, AV_SAMPLE_FMT_FLT,
                                          frame->sample_rate, &frame->ch_layout,
                                          static_cast<AVSampleFormat>(frame->format),
                                          frame->sample_rate, 0, nullptr));
                swr.reset(raw);
                check(swr_init(swr.get()));
            }
            samples.resize(static_cast<std::size_t>(frame->nb_samples) * channels);
            auto* out = reinterpret_cast<std::uint8_t*>(samples.data());
            const int made = swr_convert(swr.get(), &out, frame->nb_samples,
                                         const_cast<const std::uint8_t**>(frame->extended_data),
                                         frame->nb_samples);
            check(made);
            sink(std::span<const float>(samples.data(), static_cast<std::size_t>(made) * channels),
                 frame->sample_rate, channels);
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            check(avcodec_send_packet(ctx.get(), packet.get()));
            // Frames are fetched after every packet, as a decoder with a full output would refuse
            // the next one. A packet may yield no frame, one or several.
            take_frames();
        }
        av_packet_unref(packet.get());
    }
    // The null packet marks the end of the input, and the decoder then releases the frames it had
    // delayed. Without it the last moments of the audio could be missing.
    check(avcodec_send_packet(ctx.get(), nullptr));
    take_frames();
}

// The meter is created with the first block, because the rate and channel count are known only
// then. If it is still null at the end, nothing was decoded, and that is reported as an error
// rather than as figures for silence.
LoudnessFigures measure_media_loudness(const fs::path& path) {
    std::unique_ptr<LoudnessMeter> meter;
    decode_audio(path, [&](std::span<const float> samples, int rate, int channels) {
        if (!meter) {
            meter = std::make_unique<LoudnessMeter>(rate, channels);
        }
        meter->add(samples);
    });
    if (!meter) {
        throw RuntimeError("Cannot read media file " + path.string() + ": no audio");
    }
    return meter->figures();
}

}  // namespace quillsong
