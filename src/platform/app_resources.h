// Identifiers of the resources built into the program (resources/brevora.rc
// includes this file, so it must stay plain preprocessor definitions).
#pragma once

// The application icon: window icon and tray icon.
#define BREVORA_APP_ICON 1
