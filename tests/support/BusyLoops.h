#pragma once

// Busy loops beside a test, as on a loaded machine: each a shell spinning, stopped by its pid at
// the end.

#include <QProcess>

#include <algorithm>
#include <memory>
#include <vector>

class BusyLoops {
public:
    explicit BusyLoops(int count = 8)
    {
        for (int i = 0; i < count; ++i) {
            auto loop = std::make_unique<QProcess>();
            loop->start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("while :; do :; done") });
            m_loops.push_back(std::move(loop));
        }
    }
    ~BusyLoops()
    {
        for (auto& loop : m_loops) {
            loop->kill();
            loop->waitForFinished();
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    bool running() const
    {
        return std::all_of(m_loops.begin(), m_loops.end(), [](const auto& loop) { return loop->waitForStarted(10000); });
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_loops;
};
