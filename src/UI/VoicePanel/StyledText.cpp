/*
 * Derives panel fonts from the application font, changing only pixel size and weight.
 */
#include "UI/VoicePanel/StyledText.h"

#include <QGuiApplication>

QFont panelFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}
