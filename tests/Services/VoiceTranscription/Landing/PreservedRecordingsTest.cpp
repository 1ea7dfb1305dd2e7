/*
 * Tests PreservedRecordings, which moves spool WAV files into a Recordings folder under names
 * built from a time, recovers the spools a previous run left at launch, and builds that launch's
 * notices. Test files come from WavFixture and WavFileWriter in temporary folders. digest and
 * contents check that bytes survive a move, and understateHeader leaves a header shorter than its
 * data so that recovery must rewrite it. Tests that need a second file system use /dev/shm and
 * skip without it. FIFOs hold a mix or a recovery mid-way, and FileSizeLimit makes copies fail.
 */
#include <gtest/gtest.h>

#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "TestWait.h"
#include "FileSizeLimit.h"
#include "WavFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <future>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The time every kept name in these tests is built from. Its fields appear in each expected file
// name.
const QDateTime noon(QDate(2026, 3, 4), QTime(12, 5, 9));

// The SHA-256 of the whole file, or an empty array when it cannot be opened, so a missing file
// never matches a real digest.
QByteArray digest(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Writes a sine WAV of the given length at 24000 Hz. The default argument is evaluated on each
// call, so every call without a name gets a fresh spool name that recovery treats as its own.
QString spool(const QString& folder, double seconds, const QString& name = WavFileWriter::newFileName())
{
    const QString path = QDir(folder).filePath(name);
    WavFixture::write(path, WavFixture::sine(seconds, 24000), 24000);
    return path;
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A header as the writer leaves it between its once-a-second refreshes: short of the data.
void understateHeader(const QString& path, qint64 missingBytes)
{
    // QFile opens at offset 0, so the header is overwritten in place. It claims missingBytes fewer
    // data bytes than the file holds past headerSize.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray header = WavFileWriter::header(f.size() - WavFileWriter::headerSize - missingBytes, 24000, 1);
    f.write(header);
}

// Writes a single byte, so a touched file has size 1. The move test relies on this to see that a
// taken name was not overwritten.
void touch(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
}

} // namespace

TEST(PreservedRecordings, MovesNeverReplaceAndTakeTheNextFreeName)
{
    QTemporaryDir tmp;
    const QString folder = tmp.filePath(QStringLiteral("data/Recordings"));
    // Creates the nested folders. The stat below checks that the last one is open to its owner
    // only.
    PreservedRecordings::ensureFolder(folder);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    // 0700 is read, write and search for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const QString taken = QDir(folder).filePath(QStringLiteral("Recording 2026-03-04 12-05-09.wav"));
    touch(taken);
    const QString a = spool(tmp.path(), 1.5);
    const QByteArray aDigest = digest(a);
    const QString b = spool(tmp.path(), 1.5);

    // taken already holds the plain name, so a gets the next free one, with " (2)".
    EXPECT_EQ(PreservedRecordings::moveInto(a, folder, noon), QDir(folder).filePath("Recording 2026-03-04 12-05-09 (2).wav"));
    // The " system" suffix goes before the extension. Nothing holds that name yet, so no number is
    // added.
    EXPECT_EQ(PreservedRecordings::moveInto(b, folder, noon, QStringLiteral(" system")),
        QDir(folder).filePath("Recording 2026-03-04 12-05-09 system.wav"));
    EXPECT_EQ(digest(QDir(folder).filePath("Recording 2026-03-04 12-05-09 (2).wav")), aDigest);
    EXPECT_EQ(QFileInfo(taken).size(), 1) << "a taken name is never overwritten";
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_FALSE(QFile::exists(b));

    // A missing source, or a folder that is not there, leaves everything as it was.
    EXPECT_THROW(PreservedRecordings::moveInto(a, folder, noon), PreservedRecordings::Error);
    const QString c = spool(tmp.path(), 1.5);
    // The target folder does not exist. The throw must leave c where it is.
    EXPECT_THROW(PreservedRecordings::moveInto(c, tmp.filePath("nowhere"), noon), PreservedRecordings::Error);
    EXPECT_TRUE(QFile::exists(c));
    touch(tmp.filePath("file"));
    // A regular file sits where a parent folder should be, so the folder cannot be made and
    // ensureFolder throws.
    EXPECT_THROW(PreservedRecordings::ensureFolder(tmp.filePath("file/Recordings")), PreservedRecordings::Error);
}

TEST(PreservedRecordings, AcrossFileSystemsTheCopyIsCompleteBeforeTheSourceGoes)
{
    QTemporaryDir source;
    QTemporaryDir other(QStringLiteral("/dev/shm/brinvo-recordings-XXXXXX"));
    struct stat a {}, b {};
    // Equal st_dev means both folders are on one file system, so the move would not cross file
    // systems and the test cannot show anything.
    if (!other.isValid() || ::stat(QFile::encodeName(source.path()).constData(), &a) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the Recordings folder";

    const QString wav = spool(source.path(), 2.0);
    const QByteArray before = digest(wav);
    touch(QDir(other.path()).filePath("Recording 2026-03-04 12-05-09.wav"));
    const QString moved = PreservedRecordings::moveInto(wav, other.path(), noon);
    // The plain name is taken in the target, so the copy gets " (2)" there as well.
    EXPECT_EQ(QFileInfo(moved).fileName(), "Recording 2026-03-04 12-05-09 (2).wav");
    EXPECT_EQ(digest(moved), before);
    EXPECT_FALSE(QFile::exists(wav));
    // Hidden files are listed too, so a temporary copy left beside the source would also fail the
    // check.
    EXPECT_EQ(QDir(source.path()).entryList(QDir::Files | QDir::Hidden), QStringList {});
}

TEST(PreservedRecordings, LeftoverSpoolsAreKeptWhenLongerThanASecondAndHeldOnesLeftAlone)
{
    QTemporaryDir tmp;
    const QString spools = tmp.filePath(QStringLiteral("spool"));
    QDir().mkpath(spools);
    const QString recordings = tmp.filePath(QStringLiteral("data/Recordings"));

    // Only spools longer than a second are kept: 2.0 and 1.01 seconds here. The 1.0 and 0.2 second
    // ones are deleted.
    const QString long1 = spool(spools, 2.0);
    spool(spools, 1.01);
    const QByteArray long1Digest = digest(long1);
    spool(spools, 1.0); // exactly a second: deleted
    spool(spools, 0.2);
    // The four deletions are the two short WAVs, this .m4a sharing long1's base name, and the
    // hidden .m4a below. notes.txt is not a spool name and stays.
    touch(QDir(spools).filePath(QFileInfo(long1).completeBaseName() + QStringLiteral(".m4a")));
    touch(QDir(spools).filePath(QStringLiteral(".veskel-recording-X.m4a.a1B2c3.m4a")));
    touch(QDir(spools).filePath(QStringLiteral("notes.txt")));
    // A recorder of a running copy still writes this one.
    WavFileWriter running(24000, 1, spools);
    // This file is still held by an open writer, so recovery passes it by and it stays beside
    // notes.txt.
    running.appendSilence(48000 * 3);

    // Both kept spools take their names from noon, so one gets the plain name and the other "
    // (2)". Which spool gets which is not fixed, so the digests are compared as a set below.
    const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools, recordings, noon);
    EXPECT_EQ(recovery.kept, 2);
    EXPECT_EQ(recovery.deleted, 4);
    EXPECT_EQ(recovery.failed, 0);
    EXPECT_EQ(QDir(spools).entryList(QDir::Files | QDir::Hidden, QDir::Name),
        (QStringList { "notes.txt", QFileInfo(running.fileURL()).fileName() }));
    const QStringList kept = QDir(recordings).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(kept.size(), 2);
    QStringList digests { QString::fromLatin1(digest(QDir(recordings).filePath(kept[0])).toHex()),
        QString::fromLatin1(digest(QDir(recordings).filePath(kept[1])).toHex()) };
    EXPECT_TRUE(digests.contains(QString::fromLatin1(long1Digest.toHex())));
    EXPECT_TRUE(kept.contains("Recording 2026-03-04 12-05-09.wav"));
    EXPECT_TRUE(kept.contains("Recording 2026-03-04 12-05-09 (2).wav"));

    // keptPaths names each kept file once, under its final name in the Recordings folder.
    EXPECT_EQ(recovery.keptPaths.size(), 2);
    for (const QString& path : recovery.keptPaths)
        EXPECT_TRUE(kept.contains(QFileInfo(path).fileName())) << path.toStdString();

    // A Recordings folder that cannot be made leaves the spool where it is.
    running.cancel();
    const QString again = spool(spools, 2.0);
    // A regular file blocks the parent of the Recordings folder. The failure is counted with one
    // error, and the spool stays.
    touch(tmp.filePath("blocked"));
    const auto blocked = PreservedRecordings::recoverLeftoverSpools(spools, tmp.filePath("blocked/Recordings"), noon);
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
        // The writers are destroyed at the closing brace, leaving their files as a killed process
        // would. The system writer is named after the microphone spool, which gives the
        // "-system.wav" name checked below.
        WavFileWriter mic(24000, 1, spools);
        WavFileWriter system(24000, 1, spools, WavFileWriter::Source::system, mic.fileURL());
        const auto micSamples = WavFixture::sine(2.0, 24000, 300.0);
        const auto systemSamples = WavFixture::sine(2.5, 24000, 500.0);
        mic.append(reinterpret_cast<const char*>(micSamples.data()), qsizetype(micSamples.size() * 2));
        system.append(reinterpret_cast<const char*>(systemSamples.data()), qsizetype(systemSamples.size() * 2));
        micPath = mic.fileURL();
        systemPath = system.fileURL();
    }
    EXPECT_EQ(QFileInfo(systemPath).fileName(), QFileInfo(micPath).completeBaseName() + "-system.wav");
    // Both headers fall 2400 bytes short of their data.
    understateHeader(micPath, 2400);
    understateHeader(systemPath, 2400);
    // The mix covers all data past the 44-byte headers, not just what the headers claim. The
    // microphone has 48000 samples and the system 60000 (2.0 and 2.5 s at 24000 Hz), so the mix is
    // as long as the longer input: 60000 samples of 2 bytes, 120000 data bytes.
    const QByteArray expectedMix = WavFileWriter::header(60000 * 2, 24000, 1)
        + WavFileWriter::mixChunks(contents(micPath).mid(44), contents(systemPath).mid(44));

    // A pair that cannot be mixed (the rates differ), a system spool without its microphone
    // spool, and a dictation's spool with a stale header.
    const QString unmixable = spool(spools, 1.5);
    const QString unmixableSystem = QDir(spools).filePath(WavFileWriter::systemFileName(QFileInfo(unmixable).fileName()));
    WavFixture::write(unmixableSystem, WavFixture::sine(2.0, 16000), 16000);
    // An empty base name gives a system spool with no microphone spool beside it.
    spool(spools, 3.0, WavFileWriter::systemFileName({}));
    const QString dictation = spool(spools, 2.0);
    understateHeader(dictation, 4800);
    const QByteArray dictationData = contents(dictation).mid(44);

    const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools, recordings, noon);
    EXPECT_EQ(recovery.kept, 5);
    EXPECT_EQ(recovery.failed, 0);
    EXPECT_EQ(QDir(spools).entryList(QDir::Files | QDir::Hidden), QStringList {});
    const QStringList kept = QDir(recordings).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(std::set<QString>(kept.begin(), kept.end()),
        (std::set<QString> { "Recording 2026-03-04 12-05-09.wav", "Recording 2026-03-04 12-05-09 (2).wav",
            "Recording 2026-03-04 12-05-09 microphone.wav", "Recording 2026-03-04 12-05-09 system.wav",
            "Recording 2026-03-04 12-05-09 system (2).wav" }));
    std::set<QByteArray> data;
    for (const QString& name : kept) {
        const QByteArray wav = contents(QDir(recordings).filePath(name));
        // Every kept file's header states exactly the bytes that follow its 44-byte header.
        EXPECT_EQ(WavFixture::headerDataBytes(wav), wav.size() - 44) << name.toStdString();
        data.insert(wav);
    }
    EXPECT_TRUE(data.count(expectedMix)) << "the meeting is one mixed recording";
    // The dictation keeps its data unchanged, behind a header rewritten to that data's true
    // length.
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
    // Three FIFOs named like a spool, a system spool paired with a real spool, and a lone system
    // spool.
    for (const QString& name : { WavFileWriter::newFileName(), WavFileWriter::systemFileName(QFileInfo(kept).fileName()),
             WavFileWriter::systemFileName({}) }) {
        fifos << QDir(spools).filePath(name);
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifos.back()).constData(), 0600), 0);
    }

    // Recovery runs on another thread, so a blocked open of a FIFO stalls that thread, not the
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
    // Only the regular spool is kept. The FIFOs are neither kept nor deleted.
    EXPECT_EQ(recovery.get().kept, 1);
    for (const QString& fifo : fifos)
        EXPECT_TRUE(QFileInfo(fifo).exists()) << "left alone";

    // Quitting stops it before the next spool.
    spool(spools, 2.0);
    // The stop predicate already answers true, so recovery ends before the first spool and keeps
    // nothing.
    const auto stopped = PreservedRecordings::recoverLeftoverSpools(spools, tmp.filePath(QStringLiteral("Recordings")), noon,
        [] { return true; });
    EXPECT_EQ(stopped.kept, 0);
}

// A file named like a spool whose header the program did not write is neither read as audio nor
// moved: its rate field is never used in arithmetic, and it stays where it is, named for the log.
TEST(PreservedRecordings, LeftoverFilesWithAForeignHeaderAreLeftInPlace)
{
    QTemporaryDir tmp;
    const QString spools = tmp.filePath(QStringLiteral("spool"));
    QDir().mkpath(spools);
    const QString recordings = tmp.filePath(QStringLiteral("Recordings"));
    const QByteArray audio = QByteArray(2 * 48000 * 2, '\x11');
    // Builds a valid header and patches the given bytes at a standard WAV field offset: 20 format
    // tag, 22 channels, 24 sample rate, 28 byte rate, 34 bits per sample.
    const auto patched = [](int at, QByteArray bytes) {
        QByteArray h = WavFileWriter::header(0, 24000, 1);
        h.replace(at, bytes.size(), bytes);
        return h;
    };
    const auto le32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian<quint32>(v, b.data());
        return b;
    };
    const struct {
        const char* what;
        QByteArray header;
    } cases[] = {
        { "rate 2^27", patched(24, le32(1u << 27)) },
        { "rate 2^31", patched(24, le32(1u << 31)) },
        { "rate 0", patched(24, le32(0)) },
        { "byte rate not twice the rate", patched(28, le32(24000)) },
        { "stereo", patched(22, QByteArray("\x02\x00", 2)) },
        { "8-bit", patched(34, QByteArray("\x08\x00", 2)) },
        { "not PCM", patched(20, QByteArray("\x03\x00", 2)) },
        { "not RIFF", QByteArray(44, 'a') },
    };
    QMap<QString, QByteArray> files;
    for (const auto& c : cases) {
        const QString path = QDir(spools).filePath(WavFileWriter::newFileName());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.header + audio);
        f.close();
        // Records each file's bytes before recovery, so each can be compared afterwards. The map's
        // sorted keys must equal the sorted list recovery names as foreign.
        files.insert(path, contents(path));
    }
    // A meeting whose system spool is foreign: the microphone spool is kept alone.
    const QString mic = spool(spools, 2.0);
    const QString foreignSystem = QDir(spools).filePath(WavFileWriter::systemFileName(QFileInfo(mic).fileName()));
    {
        QFile f(foreignSystem);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The same foreign header as the first case, on a system spool paired with a genuine
        // microphone spool.
        f.write(patched(24, le32(1u << 27)) + audio);
    }
    files.insert(foreignSystem, contents(foreignSystem));

    const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools, recordings, noon);
    // The genuine microphone spool is the only file kept, under the plain name. Foreign files
    // count neither as kept nor as failed.
    EXPECT_EQ(recovery.kept, 1);
    EXPECT_EQ(recovery.failed, 0);
    EXPECT_EQ(QDir(recordings).entryList(QDir::Files), QStringList { "Recording 2026-03-04 12-05-09.wav" });
    QStringList named = recovery.foreign;
    named.sort();
    EXPECT_EQ(named, files.keys());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        EXPECT_EQ(contents(it.key()), it.value()) << "left as it was: " << it.key().toStdString();
}

// A mix has a spool name only once it is whole: one cut short by a kill is not taken for a second
// copy of the meeting at the next launch, and is removed there.
TEST(PreservedRecordings, AMixTakesASpoolNameOnlyWhenWholeAndAPartialOneIsRemoved)
{
    QTemporaryDir tmp;
    const QString spools = tmp.filePath(QStringLiteral("spool"));
    QDir().mkpath(spools);
    const QString inputs = tmp.filePath(QStringLiteral("inputs"));
    QDir().mkpath(inputs);
    const QString recordings = tmp.filePath(QStringLiteral("Recordings"));
    const QString mic = spool(inputs, 6.0);
    // The other input arrives through a FIFO, so the mix waits half-way for as long as the test likes.
    const QString fifo = QDir(inputs).filePath(QStringLiteral("system.wav"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // mixMono reads the microphone file and the FIFO on another thread, writing its output into
    // the spool folder.
    auto mixing = std::async(std::launch::async, [&] { return WavFileWriter::mixMono(mic, fifo, 24000, spools); });
    // Without O_NONBLOCK this open blocks until mixMono opens the FIFO for reading.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // A header plus three mix chunks: enough for the mix to write part of its output, then wait
    // for more.
    const QByteArray half = WavFileWriter::header(0, 24000, 1) + QByteArray(3 * WavFileWriter::mixChunkBytes, '\x01');
    const bool written = ::write(writer, half.constData(), size_t(half.size())) == ssize_t(half.size());
    const auto outputs = [&] { return QDir(spools).entryList(QDir::Files | QDir::Hidden); };
    // Waits until the one output file holds at least two chunks, so the mix is under way when
    // recovery runs.
    const bool started = TestWait::until([&] {
        const QStringList names = outputs();
        return names.size() == 1 && QFileInfo(QDir(spools).filePath(names[0])).size() >= 2 * WavFileWriter::mixChunkBytes;
    });
    const QStringList during = outputs();
    // A launch's recovery meanwhile passes the mix by: its writer holds it.
    const auto meanwhile = PreservedRecordings::recoverLeftoverSpools(spools, recordings, noon);
    ::close(writer);
    // Closing the writer gives the FIFO an end of file, which lets the mix finish.
    const QString mixed = mixing.get();
    // Asserted only after the writer is closed and the mix has returned. An earlier return would
    // leave the FIFO open, and the future's destructor would wait on the mix for ever.
    ASSERT_TRUE(written && started);
    ASSERT_EQ(during.size(), 1);
    EXPECT_TRUE(during[0].startsWith(QLatin1String(".veskel-mix-"))) << during[0].toStdString();
    EXPECT_EQ(meanwhile.kept + meanwhile.deleted, 0);
    EXPECT_EQ(outputs(), QStringList { QFileInfo(mixed).fileName() });
    EXPECT_TRUE(QFileInfo(mixed).fileName().startsWith(QLatin1String("veskel-recording-")));
    // The mix follows the longer input: 6 seconds at 48000 bytes a second after the 44-byte
    // header.
    EXPECT_EQ(QFileInfo(mixed).size(), 44 + 6 * 48000);

    // What a kill in the middle leaves: a partial mix beside the meeting's two spools.
    QFile::remove(mixed);
    const QString meetingMic = spool(spools, 2.0);
    spool(spools, 2.0, WavFileWriter::systemFileName(QFileInfo(meetingMic).fileName()));
    const QString partial = QDir(spools).filePath(QStringLiteral(".veskel-mix-0A1B.wav"));
    WavFixture::write(partial, WavFixture::sine(1.5, 24000), 24000);
    // The meeting is mixed again from its two spools and kept once. The partial mix is the single
    // deletion.
    const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools, recordings, noon);
    EXPECT_EQ(recovery.kept, 1) << "the meeting once";
    EXPECT_EQ(recovery.deleted, 1);
    EXPECT_EQ(outputs(), QStringList {});
    EXPECT_EQ(QDir(recordings).entryList(QDir::Files), QStringList { "Recording 2026-03-04 12-05-09.wav" });
}

// A launch names what it kept and where, tells each kept recording with its own words, and says
// what it could not keep, every time.
TEST(PreservedRecordings, RecoveryNoticesNameTheFilesAndWhatWasNotKept)
{
    using R = PreservedRecordings::Recovery;
    const QString spools = QStringLiteral("/home/u/.cache/Veskel/spool");
    // A session's words: the audio they belong to, and whether they were stored.
    struct Words {
        QString audio;
        bool stored;
    };
    // Builds a Recovery whose words carry journal names j0, j1 and so on, in the order given, each
    // tied to the audio it belongs to.
    const auto recovery = [](QStringList kept, QList<Words> words, int failed) {
        R r;
        r.keptPaths = kept;
        r.kept = int(kept.size());
        for (qsizetype i = 0; i < words.size(); ++i)
            r.words.append({ QStringLiteral("j%1").arg(i), QStringLiteral("text"), 0, words[i].audio });
        r.failed = failed;
        if (failed)
            r.errors << QStringLiteral("cannot copy the recording: No space left on device");
        return r;
    };
    // Lists the journals of the words marked stored, which recoveryNotices takes as the words
    // saved to the history.
    const auto stored = [](QList<Words> words) {
        QStringList journals;
        for (qsizetype i = 0; i < words.size(); ++i)
            if (words[i].stored)
                journals << QStringLiteral("j%1").arg(i);
        return journals;
    };
    const QString a = QStringLiteral("/home/u/.local/share/Veskel/Recordings/Recording 2026-03-04 12-05-09.wav");
    const QString b = QStringLiteral("/home/u/.local/share/Veskel/Recordings/Recording 2026-03-04 12-05-09 (2).wav");
    const QString notSaved = QStringLiteral("Its words could not be saved to the history; Brinvo tries again at the next launch.");
    const struct {
        const char* name;
        QStringList kept;
        QList<Words> words;
        int failed;
        QList<QPair<QString, QString>> notices;
    } cases[] = {
        { "nothing", {}, {}, 0, {} },
        { "one kept with its words", { a }, { { a, true } }, 0,
            { { "Unfinished recording kept",
                "Brinvo kept an unfinished recording as " + a + ". Its words were saved to the history." } } },
        { "one kept, not transcribed", { a }, {}, 0,
            { { "Unfinished recording kept", "Brinvo kept an unfinished recording as " + a + ". It was not transcribed." } } },
        { "two kept, the words of the second", { a, b }, { { b, true } }, 0,
            { { "Unfinished recording kept", "Brinvo kept an unfinished recording as " + a + ". It was not transcribed." },
                { "Unfinished recording kept",
                    "Brinvo kept an unfinished recording as " + b + ". Its words were saved to the history." } } },
        { "two kept, each with its words, one not stored", { a, b }, { { b, false }, { a, true } }, 0,
            { { "Unfinished recording kept",
                  "Brinvo kept an unfinished recording as " + a + ". Its words were saved to the history." },
                { "Unfinished recording kept", "Brinvo kept an unfinished recording as " + b + ". " + notSaved } } },
        { "words without audio", {}, { { QString(), true } }, 0,
            { { "Unfinished dictation saved", "Brinvo saved the words of an unfinished recording to the history." } } },
        { "a kept recording, and words whose audio was too short", { a }, { { QString(), true } }, 0,
            { { "Unfinished recording kept", "Brinvo kept an unfinished recording as " + a + ". It was not transcribed." },
                { "Unfinished dictation saved", "Brinvo saved the words of an unfinished recording to the history." } } },
        { "words not stored", {}, { { QString(), false }, { QString(), false } }, 0,
            { { "Dictation not saved",
                "The words of 2 unfinished recordings could not be saved to the history; Brinvo tries again at the next "
                "launch." } } },
        { "one left in place", {}, {}, 1,
            { { "Recording not saved",
                "Brinvo could not move an unfinished recording to the Recordings folder (cannot copy the recording: No "
                "space left on device). It is still in " + spools + "." } } },
        { "kept one, two left in place", { a }, {}, 2,
            { { "Unfinished recording kept", "Brinvo kept an unfinished recording as " + a + ". It was not transcribed." },
                { "Recordings not saved",
                    "Brinvo could not move 2 unfinished recordings to the Recordings folder (cannot copy the recording: "
                    "No space left on device). They are still in " + spools + "." } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QPair<QString, QString>> notices;
        for (const auto& n : PreservedRecordings::recoveryNotices(recovery(c.kept, c.words, c.failed), stored(c.words), spools))
            notices.append({ n.title, n.body });
        EXPECT_EQ(notices, c.notices);
    }
}

// A launch whose Recordings folder is on a full disk leaves the spool whole where it is and says
// so, at this launch and at the next, until it can be kept.
TEST(PreservedRecordings, AFullDiskLeavesTheSpoolInPlaceAndEachLaunchSaysSo)
{
    QTemporaryDir spools(QStringLiteral("/dev/shm/brinvo-spools-XXXXXX"));
    QTemporaryDir data;
    struct stat a {}, b {};
    if (!spools.isValid() || ::stat(QFile::encodeName(spools.path()).constData(), &a) != 0
        || ::stat(QFile::encodeName(data.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the Recordings folder";
    // The Recordings folder is on a different file system from the spools, so keeping a spool
    // needs a copy, which the size limit makes fail.
    const QString recordings = data.filePath(QStringLiteral("Recordings"));
    const QString left = spool(spools.path(), 2.0);
    const QByteArray before = digest(left);
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        PreservedRecordings::Recovery recovery;
        {
            // The limit lives only during recovery, so the digest and notice checks below run
            // without it.
            FileSizeLimit full(4096);
            recovery = PreservedRecordings::recoverLeftoverSpools(spools.path(), recordings, noon);
        }
        EXPECT_EQ(recovery.failed, 1);
        // The failed copy leaves the spool byte for byte as it was.
        EXPECT_EQ(digest(left), before);
        EXPECT_EQ(QDir(recordings).entryList(QDir::Files), QStringList {});
        // No words were stored, so the one notice is the "not saved" one naming the spool folder.
        const auto notices = PreservedRecordings::recoveryNotices(recovery, {}, spools.path());
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0].title, "Recording not saved");
        EXPECT_TRUE(notices[0].body.endsWith("It is still in " + spools.path() + ".")) << notices[0].body.toStdString();
    }
    // Room again: it is kept.
    const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools.path(), recordings, noon);
    EXPECT_EQ(recovery.kept, 1);
    // Once kept, the spool gets its single "kept" notice, and the failure notice is gone.
    EXPECT_EQ(PreservedRecordings::recoveryNotices(recovery, {}, spools.path()).size(), 1);
    EXPECT_FALSE(QFile::exists(left));
}
