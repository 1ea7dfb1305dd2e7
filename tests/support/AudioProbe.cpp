/*
 * Opens a media file with libavformat and reports the stream's codec name, channel count, sample
 * rate and the container duration, but only when exactly one stream is found.
 */
#include "AudioProbe.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

std::optional<AudioProbe> AudioProbe::of(const QString& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::optional<AudioProbe> result;
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams == 1) {
        const AVCodecParameters* par = ctx->streams[0]->codecpar;
        // The duration is in AV_TIME_BASE units, so 2500000 becomes 2.5 seconds.
        result = AudioProbe { QString::fromLatin1(avcodec_get_name(par->codec_id)), par->ch_layout.nb_channels,
            par->sample_rate, double(ctx->duration) / AV_TIME_BASE };
        if (par->codec_id == AV_CODEC_ID_AAC && par->profile != FF_PROFILE_AAC_LOW)
            result->codec += QStringLiteral(" (not LC)");
    }
    // Once the open has succeeded, the context is closed on every path.
    avformat_close_input(&ctx);
    return result;
}
