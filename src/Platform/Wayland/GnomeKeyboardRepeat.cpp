/*
 * Reads whether GNOME repeats held keys and after what delay, checking first that the schema and
 * both keys exist, since GLib aborts when asked for a schema or key that is not installed.
 */
#include "Platform/Wayland/GnomeKeyboardRepeat.h"

#include <gio/gio.h>

std::optional<int> gnomeKeyRepeatDelayMs()
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema
        = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.peripherals.keyboard", TRUE) : nullptr;
    if (!schema)
        return std::nullopt;
    const bool known = g_settings_schema_has_key(schema, "repeat") && g_settings_schema_has_key(schema, "delay");
    g_settings_schema_unref(schema);
    if (!known)
        return std::nullopt;
    GSettings* settings = g_settings_new("org.gnome.desktop.peripherals.keyboard");
    const bool repeats = g_settings_get_boolean(settings, "repeat");
    const int delay = int(g_settings_get_uint(settings, "delay"));
    g_object_unref(settings);
    // With repeating off the delay does not matter and is reported as 0.
    return repeats ? delay : 0;
}
