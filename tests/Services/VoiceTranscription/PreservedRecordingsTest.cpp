/*
 * Tests PreservedRecordings, which moves WAV files into a Recordings folder and recovers spools
 * left behind by a process that did not finish. moveInto never overwrites an existing file: it
 * takes the next free " (n)" name, and across file systems it copies before it removes the source.
 * recoverLeftoverSpools deletes spools of one second or less and keeps longer ones. It mixes a
 * meeting's microphone and system spools into one file with a corrected header, leaves held files
 * and non-regular files alone, and stops when its callback asks. The helpers write fixture spools,
 * understate headers the way a live writer does, and compare files by SHA-256.
 */
#include <gtest/gtest.h>

#include "Services/VoiceTranscription/PreservedRecordings.h"
#include "Services/VoiceTranscription/WavFileWriter.h"
#include "TestWait.h"
#include "WavFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every expected name below is this timestamp's formatted form, so name collisions are the same on
// every run.
const QDateTime noon(QDate(2026, 3, 4), QTime(12, 5, 9));

// Returns an empty digest when the file cannot be opened, and an empty digest never matches a real
// hash.
QByteArray digest(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The default name comes from WavFileWriter::newFileName, so recovery takes the file for a
// recorder's spool.
QString spool(const QString& folder, double seconds, const QString& name = WavFileWriter::newFileName())
{
    const QString path = QDir(folder).filePath(name);
    WavFixture::write(path, WavFixture::sine(seconds, 24000), 24000);
    return path;
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    // Yields an empty array when the file cannot be opened.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A header as the writer leaves it between its once-a-second refreshes: short of the data.
void understateHeader(const QString& path, qint64 missingBytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The header declares headerSize plus missingBytes fewer bytes than the file holds; the file
    // was opened without truncating, so the write at offset 0 replaces only the header.
    const QByteArray header = WavFileWriter::header(f.size() - WavFileWriter::headerSize - missingBytes, 24000, 1);
    f.write(header);
}

void touch(const QString& path)
{
    // Leaves a one-byte file, either to occupy a name or to stand where a folder is needed.
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
}

} // namespace

TEST(PreservedRecordings, MovesNeverReplaceAndTakeTheNextFreeName)
{
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("data/Recordings"));
    // The folder is created with owner-only permissions, 0700, which is checked next.
    PreservedRecordings::ensureFolder(folder);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // This occupies the base name, so the first move below must take " (2)".
    const QString taken = QDir(folder).filePath(QStringLiteral("Recording 2026-03-04 12-05-09.wav"));
    touch(taken);
    const QString a = spool(tmp.path(), 1.5);
    const QByteArray aDigest = digest(a);
    const QString b = spool(tmp.path(), 1.5);

    EXPECT_EQ(PreservedRecordings::moveInto(a, folder, noon), QDir(folder).filePath("Recording 2026-03-04 12-05-09 (2).wav"));
    // The " system" suffix gives a different name, so no counter is added.
    EXPECT_EQ(PreservedRecordings::moveInto(b, folder, noon, QStringLiteral(" system")),
        QDir(folder).filePath("Recording 2026-03-04 12-05-09 system.wav"));
    EXPECT_EQ(digest(QDir(folder).filePath("Recording 2026-03-04 12-05-09 (2).wav")), aDigest);
    // The one-byte occupant keeps its size, so nothing was written over it.
    EXPECT_EQ(QFileInfo(taken).size(), 1) << "a taken name is never overwritten";
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_FALSE(QFile::exists(b));

    // A missing source, or a folder that is not there, leaves everything as it was.
    EXPECT_THROW(PreservedRecordings::moveInto(a, folder, noon), PreservedRecordings::Error);
    const QString c = spool(tmp.path(), 1.5);
    // The destination folder does not exist: the move throws and c stays where it was.
    EXPECT_THROW(PreservedRecordings::moveInto(c, tmp.filePath("nowhere"), noon), PreservedRecordings::Error);
    EXPECT_TRUE(QFile::exists(c));
    touch(tmp.filePath("file"));
    // A regular file stands where a folder is needed, so ensureFolder throws.
    EXPECT_THROW(PreservedRecordings::ensureFolder(tmp.filePath("file/Recordings")), PreservedRecordings::Error);
}

TEST(PreservedRecordings, AcrossFileSystemsTheCopyIsCompleteBeforeTheSourceGoes)
{
    QTemporaryDir source;
    // A different st_dev from the source's proves a second file system; without one the test is
    // skipped.
    QTemporaryDir other(QStringLiteral("/dev/shm/brinvo-recordings-XXXXXX"));
    struct stat a {}, b {};
    if (!other.isValid() || ::stat(QFile::encodeName(source.path()).constData(), &a) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the Recordings folder";

    const QString wav = spool(source.path(), 2.0);
    const QByteArray before = digest(wav);
    // The destination name is occupied, so the cross-device path must also pick " (2)".
    touch(QDir(other.path()).filePath("Recording 2026-03-04 12-05-09.wav"));
    const QString moved = PreservedRecordings::moveInto(wav, other.path(), noon);
    EXPECT_EQ(QFileInfo(moved).fileName(), "Recording 2026-03-04 12-05-09 (2).wav");
    EXPECT_EQ(digest(moved), before);
    EXPECT_FALSE(QFile::exists(wav));
    // Hidden files count too, so no temporary copy may be left in the source folder.
    EXPECT_EQ(QDir(source.path()).entryList(QDir::Files | QDir::Hidden), QStringList {});
}

TEST(PreservedRecordings, LeftoverSpoolsAreKeptWhenLongerThanASecondAndHeldOnesLeftAlone)
{
    QTemporaryDir tmp;
    const QString spools = tmp.filePath(QStringLiteral("spool"));
    QDir().mkpath(spools);
    const QString recordings = tmp.filePath(QStringLiteral("data/Recordings"));

    // Only spools longer than one second are kept: 2.0 s and 1.01 s stay, while 1.0 s and 0.2 s
    // are deleted.
    const QString long1 = spool(spools, 2.0);
    spool(spools, 1.01);
    const QByteArray long1Digest = digest(long1);
    spool(spools, 1.0); // exactly a second: deleted
    spool(spools, 0.2);
    // This .m4a file and the hidden .m4a file below are among the four deletions; notes.txt is
    // left untouched.
    touch(QDir(spools).filePath(QFileInfo(long1).completeBaseName() + QStringLiteral(".m4a")));
    touch(QDir(spools).filePath(QStringLiteral(".veskel-recording-X.m4a.a1B2c3.m4a")));
    touch(QDir(spools).filePath(QStringLiteral("notes.txt")));
    // A recorder of a running copy still writes this one.
    WavFileWriter running(24000, 1, spools);
    running.appendSilence(48000 * 3);

    const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools, recordings, noon);
    // The kept spools are 2.0 s and 1.01 s; the deleted ones are 1.0 s, 0.2 s and both .m4a files.
    EXPECT_EQ(recovery.kept, 2);
    EXPECT_EQ(recovery.deleted, 4);
    EXPECT_EQ(recovery.failed, 0);
    EXPECT_EQ(QDir(spools).entryList(QDir::Files | QDir::Hidden, QDir::Name),
        (QStringList { "notes.txt", QFileInfo(running.fileURL()).fileName() }));
    const QStringList kept = QDir(recordings).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(kept.size(), 2);
    // Which spool got which name is not fixed, so the contents are compared as a set of digests.
    QStringList digests { QString::fromLatin1(digest(QDir(recordings).filePath(kept[0])).toHex()),
        QString::fromLatin1(digest(QDir(recordings).filePath(kept[1])).toHex()) };
    EXPECT_TRUE(digests.contains(QString::fromLatin1(long1Digest.toHex())));
    EXPECT_TRUE(kept.contains("Recording 2026-03-04 12-05-09.wav"));
    EXPECT_TRUE(kept.contains("Recording 2026-03-04 12-05-09 (2).wav"));

    // One recording gets a singular notice; more get a counted, plural one.
    EXPECT_EQ(PreservedRecordings::recoveryNotice(1), "Brinvo kept an unfinished recording in the Recordings folder.");
    EXPECT_EQ(PreservedRecordings::recoveryNotice(2), "Brinvo kept 2 unfinished recordings in the Recordings folder.");

    // A Recordings folder that cannot be made leaves the spool where it is.
    running.cancel();
    const QString again = spool(spools, 2.0);
    // A file named "blocked" makes blocked/Recordings impossible to create.
    touch(tmp.filePath("blocked"));
    const auto blocked = PreservedRecordings::recoverLeftoverSpools(spools, tmp.filePath("blocked/Recordings"), noon);
    // Only the 2-second spool called again is left to keep, so it alone fails and stays in the
    // spool folder.
    EXPECT_EQ(blocked.failed, 1);
    EXPECT_EQ(blocked.errors.size(), 1);
    EXPECT_TRUE(QFile::exists(again));
}

// A killed meeting comes back as one recording: its two spools mixed, with a header that tells the
// file's true length; spools that cannot be mixed keep their voice in their name.
TEST(PreservedRecordings, LeftoverMeetingSpoolsBecomeOneRecordingWithATrueHeader)
{
    QTemporaryDir tmp;
    const QString spools = tmp.filePath(QStringLiteral("spool"));
    QDir().mkpath(spools);
    const QString recordings = tmp.filePath(QStringLiteral("data/Recordings"));

    // A meeting's spools as the coordinator names them, left by a killed process.
    QString micPath, systemPath;
    {
        WavFileWriter mic(24000, 1, spools);
        // Passing the microphone's URL ties the system spool's name to it: the same base name plus
        // "-system.wav".
        WavFileWriter system(24000, 1, spools, WavFileWriter::Source::system, mic.fileURL());
        // The microphone has 2.0 s at 300 Hz and the system 2.5 s at 500 Hz, so the mix has to
        // handle unequal lengths.
        const auto micSamples = WavFixture::sine(2.0, 24000, 300.0);
        const auto systemSamples = WavFixture::sine(2.5, 24000, 500.0);
        // Samples are 2 bytes each, so the byte count is twice the sample count.
        mic.append(reinterpret_cast<const char*>(micSamples.data()), qsizetype(micSamples.size() * 2));
        system.append(reinterpret_cast<const char*>(systemSamples.data()), qsizetype(systemSamples.size() * 2));
        micPath = mic.fileURL();
        systemPath = system.fileURL();
    }
    EXPECT_EQ(QFileInfo(systemPath).fileName(), QFileInfo(micPath).completeBaseName() + "-system.wav");
    // Both headers are short by 2400 bytes, as a header left between refreshes would be.
    understateHeader(micPath, 2400);
    understateHeader(systemPath, 2400);
    // The longer spool is 2.5 s × 24000 = 60000 samples, or 120000 bytes, so the mixed header
    // declares 60000 * 2; mid(44) skips each header.
    const QByteArray expectedMix = WavFileWriter::header(60000 * 2, 24000, 1)
        + WavFileWriter::mixChunks(contents(micPath).mid(44), contents(systemPath).mid(44));

    // A pair that cannot be mixed (the rates differ), a system spool without its microphone
    // spool, and a dictation's spool with a stale header.
    const QString unmixable = spool(spools, 1.5);
    // This system spool is written at 16000 Hz against a microphone spool at 24000 Hz, so the pair
    // cannot be mixed.
    const QString unmixableSystem = QDir(spools).filePath(WavFileWriter::systemFileName(QFileInfo(unmixable).fileName()));
    WavFixture::write(unmixableSystem, WavFixture::sine(2.0, 16000), 16000);
    // A system spool with an empty base name has no microphone spool to pair with.
    spool(spools, 3.0, WavFileWriter::systemFileName({}));
    const QString dictation = spool(spools, 2.0);
    understateHeader(dictation, 4800);
    // Only the header is understated; the data after the 44 bytes stays as written.
    const QByteArray dictationData = contents(dictation).mid(44);

    const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools, recordings, noon);
    // Five recordings are kept: the mixed meeting, the unmixable microphone spool, its system
    // spool, the lone system spool and the dictation.
    EXPECT_EQ(recovery.kept, 5);
    EXPECT_EQ(recovery.failed, 0);
    EXPECT_EQ(QDir(spools).entryList(QDir::Files | QDir::Hidden), QStringList {});
    const QStringList kept = QDir(recordings).entryList(QDir::Files, QDir::Name);
    // Which file takes which numbered name is not fixed, so only the set of names is checked.
    EXPECT_EQ(std::set<QString>(kept.begin(), kept.end()),
        (std::set<QString> { "Recording 2026-03-04 12-05-09.wav", "Recording 2026-03-04 12-05-09 (2).wav",
            "Recording 2026-03-04 12-05-09 microphone.wav", "Recording 2026-03-04 12-05-09 system.wav",
            "Recording 2026-03-04 12-05-09 system (2).wav" }));
    std::set<QByteArray> data;
    for (const QString& name : kept) {
        const QByteArray wav = contents(QDir(recordings).filePath(name));
        // Every kept file's header declares exactly the bytes that follow its 44-byte header.
        EXPECT_EQ(WavFixture::headerDataBytes(wav), wav.size() - 44) << name.toStdString();
        data.insert(wav);
    }
    EXPECT_TRUE(data.count(expectedMix)) << "the meeting is one mixed recording";
    // The dictation's data comes out unchanged under a header rewritten to its real length.
    EXPECT_TRUE(data.count(WavFileWriter::header(dictationData.size(), 24000, 1) + dictationData));
}

// Anything but a regular file in the spool folder is passed by without being opened: a FIFO would
// hold the recovery (and with it the end of the program) until someone wrote to it.
TEST(PreservedRecordings, RecoveryNeverOpensAFifo)
{
    QTemporaryDir tmp;
    const QString spools = tmp.filePath(QStringLiteral("spool"));
    QDir().mkpath(spools);
    const QString kept = spool(spools, 2.0);
    QStringList fifos;
    // The FIFOs are named like a microphone spool, a system spool paired with the kept file, and a
    // lone system spool.
    for (const QString& name : { WavFileWriter::newFileName(), WavFileWriter::systemFileName(QFileInfo(kept).fileName()),
             WavFileWriter::systemFileName({}) }) {
        fifos << QDir(spools).filePath(name);
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifos.back()).constData(), 0600), 0);
    }

    // Recovery runs on its own thread, so a blocking open would stall only that thread and not the
    // test.
    auto recovery = std::async(std::launch::async, [&] {
        return PreservedRecordings::recoverLeftoverSpools(spools, tmp.filePath(QStringLiteral("Recordings")), noon);
    });
    const bool finished = TestWait::until([&] { return recovery.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!finished) {
        // Release each blocked open so that the test can end.
        TestWait::until([&] {
            for (const QString& fifo : fifos)
                if (const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close(fd);
            return recovery.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
        }, 60000);
    }
    ASSERT_TRUE(finished) << "the recovery waited on a FIFO";
    // Only the regular 2-second spool is kept.
    EXPECT_EQ(recovery.get().kept, 1);
    for (const QString& fifo : fifos)
        EXPECT_TRUE(QFileInfo(fifo).exists()) << "left alone";

    // Quitting stops it before the next spool.
    spool(spools, 2.0);
    // A stop callback that returns true ends recovery before it handles the spool.
    const auto stopped = PreservedRecordings::recoverLeftoverSpools(spools, tmp.filePath(QStringLiteral("Recordings")), noon,
        [] { return true; });
    EXPECT_EQ(stopped.kept, 0);
}
