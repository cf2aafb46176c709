#pragma once

// The desktop's dark preference, followed by the toolkit: GTK 3 reads neither the settings portal's
// colour scheme nor GNOME's "color-scheme" key, so a dark desktop would get a light toolkit and, through
// it, a web view whose "prefers-color-scheme" stays light. This keeps GTK's
// "gtk-application-prefer-dark-theme" in step with the desktop: the settings portal's
// "org.freedesktop.appearance" "color-scheme" where a portal answers, else GSettings'
// "org.gnome.desktop.interface" "color-scheme" where that schema is installed; both are watched.
namespace tolvane::shell {

// What a desktop colour scheme says of dark: the portal's 1 ("prefer dark") or GNOME's "prefer-dark".
bool portal_prefers_dark(unsigned value) noexcept;
bool gnome_prefers_dark(const char* value) noexcept;

// Starts following; call once on the main thread after GTK is initialised. Lives for the process.
void follow_desktop_color_scheme();

} // namespace tolvane::shell
