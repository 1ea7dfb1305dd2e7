/*
 * Points the desktop's default source at "fakemic" while the object lives, and feeds it by writing
 * samples to a WAV file in a temporary folder that paplay plays into "micfeed". The destructor
 * stops a player still running before it puts back the source read at construction.
 */
#include "TestMicrophone.h"

#include "TestWait.h"
#include "WavFixture.h"

namespace {

QString pactl(const QStringList& args)
{
    return TestWait::output(QStringLiteral("pactl"), args, 20000).trimmed();
}

} // namespace

TestMicrophone::TestMicrophone()
    : m_defaultBefore(pactl({ QStringLiteral("get-default-source") }))
{
    // m_defaultBefore was read in the initializer, before this switch.
    pactl({ QStringLiteral("set-default-source"), QStringLiteral("fakemic") });
}

TestMicrophone::~TestMicrophone()
{
    if (m_player.state() != QProcess::NotRunning) {
        m_player.kill();
        m_player.waitForFinished(3000);
    }
    if (!m_defaultBefore.isEmpty())
        pactl({ QStringLiteral("set-default-source"), m_defaultBefore });
}

bool TestMicrophone::play(const std::vector<int16_t>& samples)
{
    const QString path = m_dir.filePath(QStringLiteral("spoken.wav"));
    if (!WavFixture::write(path, samples, 24000))
        return false;
    m_player.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), path });
    return m_player.waitForStarted();
}

bool TestMicrophone::waitUntilPlayed(int timeoutMs)
{
    // True only when paplay finished in time and exited normally with code 0.
    return m_player.waitForFinished(timeoutMs) && m_player.exitStatus() == QProcess::NormalExit && m_player.exitCode() == 0;
}
