// Uninstall mode: ends the installed copy, unsetup elevated, removes the shortcut, the copy
// and its folder if empty, and tells what stays.
#pragma once

#include <string>

namespace quillmere {

// Always returns (exit status 0).
void uninstall();

// A file or folder that uninstall deletes.
struct Removal {
    bool found = false;  // it was there: deleted, or left because deleting it failed
    std::string error;   // why it stays; empty when it was deleted or was not there
};

// What one uninstall run found and did. The steps run in this order, and the first that fails
// stops the run: `stop` names it, `stopError` holds its error, and what comes after it keeps
// its defaults.
struct UninstallRecord {
    enum class Stop { none, copyStillRunning, unsetupFailed, shortcutRemovalFailed };
    Stop stop = Stop::none;
    std::string stopError;

    bool endedCopy = false;    // an installed copy was running and was ended
    bool configFound = false;  // Equalizer APO's config folder was found
    bool hookFound = false;    // it held a hook block or the gain file
    std::string folder;        // the install folder
    bool ranFromCopy = false;  // this run is the installed copy, which cannot delete itself
    Removal copy;              // the installed copy (not tried when ranFromCopy)
    Removal installFolder;     // the install folder, tried once the copy is gone
};

// A notice's title and text.
struct Notice {
    std::string title;
    std::string text;
};

// The one notice that ends an uninstall run.
Notice uninstallNotice(const UninstallRecord& record);

}  // namespace quillmere
