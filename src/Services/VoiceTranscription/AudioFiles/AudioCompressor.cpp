/*
 * Compresses a WAV recording to M4A through an encoder plugin that is loaded once, on demand.
 * encodeToM4ASync checks the input and has the encoder write a hidden temporary file beside the
 * output. It then renames that file into place. encodeToM4A runs the same work on the global
 * thread pool and hands the result back through a queued call on the context's thread.
 */
#include "Services/VoiceTranscription/AudioFiles/AudioCompressor.h"

#include "Foundation/PluginModule.h"
#include "Services/VoiceTranscription/AudioFiles/M4AEncoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QTemporaryFile>
#include <QThreadPool>

#include <cstdio>

Q_LOGGING_CATEGORY(lcCompressor, "AudioCompressor")

namespace {

// The FFmpeg encoder, loaded with the first compression.
M4AEncoder* encoder()
{
    // A function-local static is built once, at the first call from any thread, and kept for the
    // life of the process. Callers treat a null interface() as an encoder that is not available.
    static PluginModule module(PluginModule::pathOf(QStringLiteral("brinvo_m4a_encoder.so")), M4AEncoder_iid,
        QStringLiteral("Recordings are not compressed"));
    return static_cast<M4AEncoder*>(module.interface());
}

} // namespace

bool AudioCompressor::loadEncoder()
{
    return encoder() != nullptr;
}

QString AudioCompressor::outputPath(const QString& wavPath)
{
    const QFileInfo info(wavPath);
    QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    // Only a path that names a folder keeps it, so "x.wav" gives "x.m4a" rather than "./x.m4a". A
    // name with a leading dot, such as ".rec", keeps that dot and gives ".rec.m4a".
    const QString folder = wavPath.contains(QLatin1Char('/')) ? info.path() + QLatin1Char('/') : QString();
    return folder + name + QStringLiteral(".m4a");
}

QString AudioCompressor::encodeToM4ASync(const QString& wavPath)
{
    const QFileInfo info(wavPath);
    // An M4A input would map onto itself as the output.
    if (info.suffix().compare(QLatin1String("m4a"), Qt::CaseInsensitive) == 0)
        throw Error("the recording is already an M4A file");
    if (!info.isFile())
        throw Error("the recording does not exist");
    const QString output = outputPath(wavPath);

    // The temporary file sits in the output's folder so that the rename below stays on one file
    // system. For example, "/rec/x.wav" gives the template "/rec/.x.m4a.XXXXXX.m4a", whose X's
    // become random characters.
    QTemporaryFile temp(QFileInfo(output).absolutePath() + QStringLiteral("/.") + QFileInfo(output).fileName()
        + QStringLiteral(".XXXXXX.m4a"));
    if (!temp.open())
        throw Error("cannot create the M4A file");
    const QString tempPath = temp.fileName();
    temp.close(); // stays on disk until temp goes out of scope, unless renamed first

    M4AEncoder* m4a = encoder();
    if (!m4a)
        throw Error("the M4A encoder is not available");
    if (const QString error = m4a->encode(wavPath, tempPath, bitRate); !error.isEmpty())
        throw Error(error.toStdString());
    if (std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(output).constData()) != 0)
        throw Error("cannot replace the M4A file");
    // The file now lives under the output name, and turning auto-removal off keeps temp's
    // destructor from acting on the old path.
    temp.setAutoRemove(false);
    return output;
}

void AudioCompressor::encodeToM4A(const QString& wavPath, Completion completion, QObject* context)
{
    QPointer<QObject> target = context ? context : QCoreApplication::instance();
    const bool hadContext = context != nullptr;
    QThreadPool::globalInstance()->start([wavPath, completion = std::move(completion), target, hadContext] {
        Result<QString, QString> result = Result<QString, QString>::failure(QString());
        try {
            result = Result<QString, QString>::success(encodeToM4ASync(wavPath));
        } catch (const std::exception& e) {
            qCWarning(lcCompressor) << "compression failed:" << e.what();
            result = Result<QString, QString>::failure(QString::fromUtf8(e.what()));
        }
        // The context died before the work ended, so the result is dropped. The exception is when
        // no context was given and no application object exists: completion then runs right here,
        // on the worker thread.
        if (!target) {
            if (!hadContext && completion)
                completion(std::move(result));
            return;
        }
        QMetaObject::invokeMethod(target, [completion, result] {
            if (completion)
                completion(result);
        }, Qt::QueuedConnection);
    });
}
