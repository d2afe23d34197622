#pragma once

namespace vekko::platform {

// Makes GTK (and so the page's prefers-color-scheme) follow the desktop's
// light/dark choice from the settings portal, now and when it changes.
// Without a session bus or portal the GTK theme's own setting stays.
void followSystemColorScheme();

}  // namespace vekko::platform
