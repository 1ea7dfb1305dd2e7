// The FFmpeg side of AudioCompressor: WAV in, AAC-LC in MP4 out. It links the FFmpeg libraries and
// Qt only and sees the program through Services/VoiceTranscription/M4AEncoder.h.
#include "Services/VoiceTranscription/AudioFiles/M4AEncoder.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <cstdlib>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// Thrown by fail and caught in M4AEncoderPlugin::encode, which turns its text into the returned
// error string.
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QString avError(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

// Bounds that openInput checks against the WAV header before any decoder or resampler is set up.
constexpr int minSampleRate = 8000;
constexpr int maxSampleRate = 192000;
constexpr int maxChannels = 8;

[[noreturn]] void fail(const QString& what, int code = 0)
{
    // When code is nonzero, FFmpeg's description of the error is appended, as in "cannot open the
    // recording: <FFmpeg text>".
    const QString text = code ? QStringLiteral("%1: %2").arg(what, avError(code)) : what;
    throw EncodeError(text.toStdString());
}

void check(int code, const char* what)
{
    // FFmpeg reports failure as a negative code. Zero and positive results, such as a sample
    // count, pass.
    if (code < 0)
        fail(QString::fromLatin1(what), code);
}

// The AAC sample rate closest to the input's (the input's own when AAC allows it).
int aacSampleRate(const AVCodec* encoder, int inputRate)
{
    // supported_samplerates is a zero-terminated list, and null means the encoder states no
    // restriction. With a list holding 8000 and 11025 and an input of 9000, the distances are 1000
    // and 2025, so 8000 is chosen. A tie keeps the earlier rate.
    const int* rates = encoder->supported_samplerates;
    if (!rates)
        return inputRate;
    int best = rates[0];
    for (const int* r = rates; *r; ++r) {
        if (*r == inputRate)
            return inputRate;
        if (std::abs(*r - inputRate) < std::abs(best - inputRate))
            best = *r;
    }
    return best;
}

// Float or 32-bit input may hold samples far beyond full scale (or NaN); the AAC quantiser spends
// minutes on such values. Samples are held to [-1, 1], NaN becomes silence.
void clampToFullScale(float* samples, int count)
{
    for (int i = 0; i < count; ++i) {
        const float v = samples[i];
        // NaN fails every comparison and so falls through to 0. 1.7 becomes 1 and -3 becomes -1.
        samples[i] = v >= -1.0f && v <= 1.0f ? v : v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : 0.0f;
    }
}

// Every FFmpeg object of one conversion, freed in one place.
struct Conversion {
    AVFormatContext* input = nullptr;
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFormatContext* output = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    AVStream* outStream = nullptr;
    int64_t nextPts = 0;
    int bitRate = 0;

    ~Conversion()
    {
        // pb is opened separately by avio_open2, and avformat_free_context does not close it, so
        // it is closed first. After run has succeeded it is already null.
        if (output) {
            if (output->pb)
                avio_closep(&output->pb);
            avformat_free_context(output);
        }
        // These FFmpeg free functions accept a null object, so a conversion that failed halfway is
        // torn down the same way.
        avformat_close_input(&input);
        avcodec_free_context(&decoder);
        avcodec_free_context(&encoder);
        swr_free(&resampler);
        if (fifo)
            av_audio_fifo_free(fifo);
        av_packet_free(&packet);
        av_frame_free(&decoded);
        av_frame_free(&frame);
    }

    void openInput(const QString& path)
    {
        const AVInputFormat* wav = av_find_input_format("wav");
        AVDictionary* opts = nullptr;
        // Only the file protocol is allowed, and the path is made absolute and prefixed with
        // file:, so a name containing a colon cannot select another protocol.
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        const QByteArray url = QByteArray("file:") + QFile::encodeName(QFileInfo(path).absoluteFilePath());
        const int rc = avformat_open_input(&input, url.constData(), wav, &opts);
        av_dict_free(&opts);
        check(rc, "cannot open the recording");
        check(avformat_find_stream_info(input, nullptr), "cannot read the recording");
        const AVCodec* decoderCodec = nullptr;
        streamIndex = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, &decoderCodec, 0);
        if (streamIndex < 0 || !decoderCodec)
            fail(QStringLiteral("the recording holds no audio"));
        const AVCodecParameters* par = input->streams[streamIndex]->codecpar;
        if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
            fail(QStringLiteral("the recording holds no audio"));
        // A header is outside input: the resampler would try to serve whatever rate it declares.
        if (par->sample_rate < minSampleRate || par->sample_rate > maxSampleRate)
            fail(QStringLiteral("the recording's sample rate of %1 Hz is outside 8,000 to 192,000 Hz").arg(par->sample_rate));
        if (par->ch_layout.nb_channels > maxChannels)
            fail(QStringLiteral("the recording has %1 channels; at most 8 are supported").arg(par->ch_layout.nb_channels));
        decoder = avcodec_alloc_context3(decoderCodec);
        if (!decoder)
            fail(QStringLiteral("out of memory"));
        check(avcodec_parameters_to_context(decoder, par), "cannot read the recording's format");
        check(avcodec_open2(decoder, decoderCodec, nullptr), "cannot decode the recording");
        // A WAV header may leave the channel order unspecified. A default layout for the count
        // gives the resampler a defined layout to mix from.
        if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&decoder->ch_layout, decoder->ch_layout.nb_channels);
    }

    void openOutput(const QString& tempPath)
    {
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (!aac)
            fail(QStringLiteral("no AAC encoder available"));
        encoder = avcodec_alloc_context3(aac);
        if (!encoder)
            fail(QStringLiteral("out of memory"));
        const int rate = aacSampleRate(aac, decoder->sample_rate);
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = rate;
        encoder->bit_rate = bitRate;
        encoder->profile = FF_PROFILE_AAC_LOW;
        encoder->time_base = AVRational { 1, rate };
        // Output is always mono. The resampler set up below mixes every input channel down to one.
        av_channel_layout_default(&encoder->ch_layout, 1);
        // The fast coder keeps an hour of speech well over 100x realtime on one core.
        av_opt_set(encoder->priv_data, "aac_coder", "fast", 0);

        // The ipod muxer writes the M4A container. Its global-header flag must reach the encoder
        // before avcodec_open2 so that the encoder emits its configuration as extradata.
        check(avformat_alloc_output_context2(&output, nullptr, "ipod", nullptr), "cannot create the M4A file");
        if (output->oformat->flags & AVFMT_GLOBALHEADER)
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(encoder, aac, nullptr), "cannot start the AAC encoder");

        outStream = avformat_new_stream(output, nullptr);
        if (!outStream)
            fail(QStringLiteral("out of memory"));
        check(avcodec_parameters_from_context(outStream->codecpar, encoder), "cannot describe the audio track");
        outStream->time_base = encoder->time_base;

        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        const QByteArray url = QByteArray("file:") + QFile::encodeName(tempPath);
        const int rc = avio_open2(&output->pb, url.constData(), AVIO_FLAG_WRITE, nullptr, &opts);
        av_dict_free(&opts);
        check(rc, "cannot write the M4A file");
        // The stream's time base is set before the header. The muxer may change it while writing
        // the header, which is why writePackets rescales each packet.
        check(avformat_write_header(output, nullptr), "cannot write the M4A header");

        // Converts from the decoder's layout, sample format and rate to mono planar float at the
        // AAC rate, which is the format the FIFO holds.
        check(swr_alloc_set_opts2(&resampler, &encoder->ch_layout, AV_SAMPLE_FMT_FLTP, rate,
                  &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0, nullptr),
            "cannot convert the audio");
        check(swr_init(resampler), "cannot convert the audio");
        // The starting capacity is four AAC frames. resampleIntoFifo grows the FIFO before each
        // write.
        fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, encoder->frame_size * 4);
        packet = av_packet_alloc();
        decoded = av_frame_alloc();
        frame = av_frame_alloc();
        if (!fifo || !packet || !decoded || !frame)
            fail(QStringLiteral("out of memory"));
    }

    void writePackets()
    {
        for (;;) {
            const int rc = avcodec_receive_packet(encoder, packet);
            // EAGAIN means the encoder needs more input, and EOF comes only after the flush in
            // run. Neither is an error.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            check(rc, "AAC encoding failed");
            av_packet_rescale_ts(packet, encoder->time_base, outStream->time_base);
            packet->stream_index = outStream->index;
            check(av_interleaved_write_frame(output, packet), "cannot write the M4A file");
        }
    }

    void encodeFromFifo(bool flush)
    {
        const int frameSize = encoder->frame_size;
        // The AAC encoder takes full frames of frame_size samples, and only the final flush may
        // pass a shorter one. With frame_size 1024 and 2500 samples queued, two frames go out and
        // 452 samples wait for more input or for the flush.
        while (av_audio_fifo_size(fifo) >= frameSize || (flush && av_audio_fifo_size(fifo) > 0)) {
            const int n = std::min(frameSize, av_audio_fifo_size(fifo));
            av_frame_unref(frame);
            frame->nb_samples = n;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = encoder->sample_rate;
            check(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), "out of memory");
            check(av_frame_get_buffer(frame, 0), "out of memory");
            if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n) < n)
                fail(QStringLiteral("cannot convert the audio"));
            // The output is mono, so plane 0 holds every sample of the frame.
            clampToFullScale(reinterpret_cast<float*>(frame->data[0]), n);
            // The time base is 1/rate, so pts counts samples written so far. It also tells run
            // whether any audio was encoded.
            frame->pts = nextPts;
            nextPts += n;
            check(avcodec_send_frame(encoder, frame), "AAC encoding failed");
            writePackets();
        }
    }

    void resampleIntoFifo(const AVFrame* in)
    {
        // Gives an upper bound on output that includes samples the resampler still holds. With no
        // input frame, the call below flushes those delayed samples.
        const int maxOut = swr_get_out_samples(resampler, in ? in->nb_samples : 0);
        if (maxOut <= 0)
            return;
        check(av_audio_fifo_realloc(fifo, av_audio_fifo_size(fifo) + maxOut), "out of memory");
        uint8_t* out = nullptr;
        check(av_samples_alloc(&out, nullptr, 1, maxOut, AV_SAMPLE_FMT_FLTP, 0), "out of memory");
        const int got = swr_convert(resampler, &out, maxOut,
            in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, in ? in->nb_samples : 0);
        // Converted samples are queued before the result is checked, and the temporary buffer is
        // freed on both paths.
        if (got > 0)
            av_audio_fifo_write(fifo, reinterpret_cast<void**>(&out), got);
        av_freep(&out);
        check(got, "cannot convert the audio");
    }

    void drainDecoder()
    {
        for (;;) {
            const int rc = avcodec_receive_frame(decoder, decoded);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            check(rc, "cannot decode the recording");
            resampleIntoFifo(decoded);
            av_frame_unref(decoded);
            // Full frames are encoded as soon as they are available, so the FIFO holds at most
            // about one frame plus one decoded chunk.
            encodeFromFifo(false);
        }
    }

    void run()
    {
        for (;;) {
            const int rc = av_read_frame(input, packet);
            if (rc == AVERROR_EOF)
                break;
            check(rc, "cannot read the recording");
            // Packets of any other stream are discarded. The packet object is unreferenced so it
            // can be reused by the next read.
            if (packet->stream_index == streamIndex) {
                const int sent = avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
                check(sent, "cannot decode the recording");
                drainDecoder();
            } else {
                av_packet_unref(packet);
            }
        }
        // The flush follows the pipeline in order: decoder, then resampler, then the FIFO's last
        // partial frame, then encoder, then trailer. Skipping a stage would lose samples still
        // buffered in it.
        check(avcodec_send_packet(decoder, nullptr), "cannot decode the recording");
        drainDecoder();
        resampleIntoFifo(nullptr);
        encodeFromFifo(true);
        // No sample ever reached the encoder, for example a WAV with a header but no data.
        if (nextPts == 0)
            fail(QStringLiteral("the recording holds no audio"));
        check(avcodec_send_frame(encoder, nullptr), "AAC encoding failed");
        writePackets();
        check(av_write_trailer(output), "cannot finish the M4A file");
        // The close result is checked because buffered bytes are written at this point, and a disk
        // error would otherwise go unnoticed.
        check(avio_closep(&output->pb), "cannot write the M4A file");
    }
};

} // namespace

class M4AEncoderPlugin final : public QObject, public M4AEncoder {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID M4AEncoder_iid)
    Q_INTERFACES(M4AEncoder)
public:
    M4AEncoderPlugin()
    {
        av_log_set_level(AV_LOG_ERROR); // the encoder's statistics lines are not for the journal
    }

    // Returns an empty string on success, and the error text otherwise. In both cases the
    // Conversion destructor frees every FFmpeg object. openOutput depends on the decoder that
    // openInput opened.
    QString encode(const QString& wavPath, const QString& outputPath, int bitRate) override
    {
        try {
            Conversion conversion;
            conversion.bitRate = bitRate;
            conversion.openInput(wavPath);
            conversion.openOutput(outputPath);
            conversion.run();
            return {};
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }
};

#include "M4AEncoderPlugin.moc"
