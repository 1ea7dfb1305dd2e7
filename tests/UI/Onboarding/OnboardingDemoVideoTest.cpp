#include <QFile>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

// The committed demo clip: H.264 yuv420p + AAC, 16:9, long enough to run past the 12.1 s at which
// the demo arms Ask AI, small, and playable while it streams (index before the media data).
TEST(OnboardingDemoVideo, CommittedClipProbesAsExpected)
{
    const QByteArray path = QByteArrayLiteral(BRINVO_SOURCE_DIR) + "/Resources/OnboardingDemo.mp4";
    QFile file(QString::fromLocal8Bit(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_LT(bytes.size(), 1024 * 1024);
    const qsizetype moov = bytes.indexOf("moov"), mdat = bytes.indexOf("mdat");
    ASSERT_GE(moov, 0);
    ASSERT_GE(mdat, 0);
    EXPECT_LT(moov, mdat);

    // The resource is served from the bundle too.
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/OnboardingDemo.mp4")));

    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, path.constData(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    EXPECT_GT(double(ctx->duration) / AV_TIME_BASE, 13.0);
    bool video = false, audio = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* p = ctx->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            video = true;
            EXPECT_EQ(p->codec_id, AV_CODEC_ID_H264);
            EXPECT_EQ(p->format, AV_PIX_FMT_YUV420P);
            EXPECT_EQ(p->width * 9, p->height * 16);
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            audio = true;
            EXPECT_EQ(p->codec_id, AV_CODEC_ID_AAC);
        }
    }
    EXPECT_TRUE(video);
    EXPECT_TRUE(audio);
    avformat_close_input(&ctx);
}
