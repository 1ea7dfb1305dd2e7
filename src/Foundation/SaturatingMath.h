#pragma once

#include <QtGlobal>

#include <limits>

// Sums of counts that come from outside (a service's reports, stored settings): they stop at the
// largest or smallest value instead of overflowing.
inline qint64 saturatingAdd(qint64 total, qint64 amount)
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    if (amount > 0 && total > max - amount)
        return max;
    if (amount < 0 && total < min - amount)
        return min;
    return total + amount;
}
