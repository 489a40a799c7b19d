// Uninstall mode: ends the installed copy, unsetup elevated (for this user: the hook stays for
// others set up on the PC), removes the shortcuts, the Apps entry, the copy and its folder if
// empty, and tells what stays.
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
    bool hookFound = false;    // it held a hook block or the gain file (of this user's, when
                               // others are set up too: this user was recorded)
    bool keptForOthers = false;  // unsetup left the hook to others set up on the PC
    Removal startMenu;         // the Start menu shortcut
    Removal appEntry;          // the entry in the list of installed apps
    std::string folder;        // the install folder
    // This run is the installed copy, which cannot delete its own file while it runs: a helper
    // deletes the copy and the folder once it has ended. laterRemoval is why that helper could
    // not be started; empty when it was.
    bool ranFromCopy = false;
    std::string laterRemoval;
    Removal copy;              // the installed copy (found when ranFromCopy)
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
