#pragma once

#include <QString>

// Production or development build, decided on every access from the application id, so that a
// development copy keeps its own data folder, settings suite and service root.
namespace BuildVariant {

inline constexpr const char* productionIdentifier = "com.Veskel.Veskel";

// The running program's application id: the compiled-in BRINVO_APP_ID unless overridden.
QString bundleIdentifier();
// Tests and tools run as another id (an empty text restores the compiled-in one).
void setBundleIdentifier(const QString& identifier);

bool isProd();
QString dataFolderName();     // "Veskel" or "Veskel-Dev"
QString settingsSuiteName();  // "com.veskel.settings" or "com.veskel.settings.dev"
QString defaultServiceRoot(); // the production root or the loopback development root
constexpr bool allowsScreenCapture = false;

// The same rules for a given id.
bool isProd(const QString& identifier);
QString dataFolderName(const QString& identifier);
QString settingsSuiteName(const QString& identifier);
QString defaultServiceRoot(const QString& identifier);

} // namespace BuildVariant
