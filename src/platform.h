// The few operating-system operations the core needs, one header per concern under platform/;
// each has a Windows implementation (<concern>_win.cpp) and the POSIX stand-in
// (<concern>_posix.cpp), and CMake picks one of the two. Flows and texts live in the core.
#pragma once

#include "platform/audio.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/launch.h"
#include "platform/net.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/secrets.h"
#include "platform/shortcuts.h"
#include "platform/system.h"
