// Test-only DeviceSelector.exe, standing in for Equalizer APO's Device Selector: records its whole
// command line (GetCommandLineW), the folder it runs in and its own path in calls.log beside
// itself, and ends. (The real one asks for administrator rights in its manifest; Wine does not
// prompt, so this one has none.)
#include "win_tool.h"

int main() {
    wchar_t folder[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, folder);
    wintool::record("{\"tool\":\"device-selector\",\"module\":" + wintool::jsonString(wintool::modulePath()) +
                    ",\"cmdline\":" + wintool::jsonString(GetCommandLineW()) +
                    ",\"folder\":" + wintool::jsonString(folder) + "}");
    return 0;
}
