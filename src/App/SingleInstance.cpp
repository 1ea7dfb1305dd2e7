#include "App/SingleInstance.h"

#include "Utilities/AppPaths.h"

SingleInstance::SingleInstance(const QString& folder)
    : m_folder(folder)
    , m_lock(folder + QLatin1Char('/') + QLatin1String(lockFileName))
{
    // Never stale by age: only a lock whose process is gone is taken over.
    m_lock.setStaleLockTime(0);
}

SingleInstance::Result SingleInstance::acquire()
{
    if (m_lock.isLocked())
        return Result::acquired;
    if (!AppPaths::makePrivateFolder(m_folder))
        return Result::unavailable;
    if (m_lock.tryLock(0))
        return Result::acquired;
    return m_lock.error() == QLockFile::LockFailedError ? Result::alreadyRunning : Result::unavailable;
}
