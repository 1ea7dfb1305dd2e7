#include "UI/Preferences/KeyRecorderView.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/KeyboardLayout.h"

QStringList KeyRecorderView::keycapParts(int keyCode, quint64 modifiers)
{
    QStringList parts;
    if (modifiers & CarbonKeyMap::controlBit)
        parts << QStringLiteral("Ctrl");
    if (modifiers & CarbonKeyMap::optionBit)
        parts << QStringLiteral("Alt");
    if (modifiers & CarbonKeyMap::shiftBit)
        parts << QStringLiteral("Shift");
    if (modifiers & CarbonKeyMap::commandBit)
        parts << QStringLiteral("Super");
    parts << keyName(keyCode);
    return parts;
}

QString KeyRecorderView::describe(int keyCode, quint64 modifiers)
{
    return keycapParts(keyCode, modifiers).join(QLatin1Char('+'));
}

QString KeyRecorderView::keyName(int keyCode)
{
    switch (keyCode) {
    case 36: return QStringLiteral("Enter");
    case 48: return QStringLiteral("Tab");
    case 49: return QStringLiteral("Space");
    case 51: return QStringLiteral("Backspace");
    case 53: return QStringLiteral("Esc");
    default: break;
    }
    const QString fallback = QStringLiteral("key%1").arg(keyCode);
    if (keyCode < 0 || keyCode > 0xFFFF)
        return fallback;
    // Looked up on every call so that a layout change shows at the next rendering.
    const std::optional<QString> characters = KeyboardLayout::shared().characters(quint32(keyCode));
    if (!characters || characters->isEmpty())
        return fallback;
    return characters->toUpper();
}
