// What other programs record in the system's registry, the program's own entry in the list of
// installed apps, and its machine-wide record of the people it is set up for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace quillmere::platform {

// Equalizer APO's config folder as its installer records it (Windows: the value ConfigPath
// of HKLM\SOFTWARE\EqualizerAPO in the 64-bit view, environment references expanded).
// Nothing when there is no such value, it is not text, or it is not an absolute path; always
// nothing on POSIX.
std::optional<std::string> registeredConfigPath();

// The folder Equalizer APO is installed in, as its installer records it: the value InstallPath
// of the same key, read the same way (expanded; nothing when missing, not text or relative).
// POSIX stand-in: the first line of the file InstallPath in the folder that the variable
// QUILLMERE_EQUALIZER_APO_KEY names (the key); nothing when that variable is unset or empty, the
// file is missing or its line is not an absolute path.
std::optional<std::string> registeredInstallPath();

// A named value of the app entry: text (REG_SZ) or a number (REG_DWORD).
struct RegistryValue {
    std::string name;
    std::variant<std::string, std::uint32_t> data;
};

// Writes the values of this user's entry `key` in the list of installed apps that Settings and
// Programs and Features show, HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\<key>,
// creating the key if missing. POSIX stand-in: the file <key> in the folder that the variable
// QUILLMERE_APPS_FOLDER names, one line "<name>=<value>" per value, a number as "dword:<n>";
// when that variable is unset or empty there is no such list and writing is an error.
Error writeAppEntry(std::string_view key, const std::vector<RegistryValue>& values);

// Deletes that entry with its values: true when it was there.
Result<bool> deleteAppEntry(std::string_view key);

// The two keys of this user that start programs at sign-in: Run, whose values are command lines
// (REG_SZ), and Explorer\StartupApproved\Run, whose values of the same names hold the choice
// that Settings and Task Manager make (REG_BINARY), both under
// HKCU\Software\Microsoft\Windows\CurrentVersion. POSIX stand-in: the file <name> in the
// folder Run or StartupApproved inside the folder that QUILLMERE_SIGN_IN_FOLDER names, holding the
// value's bytes; when that variable is unset or empty there are no such keys: nothing is read or
// deleted there, and writing is an error.
enum class SignInKey { run, approved };

// A value's data (Run: the text; StartupApproved: the bytes); nothing when it is missing or of
// another type.
std::optional<std::string> readSignInValue(SignInKey key, std::string_view name);
// Writes a value, creating the key when missing.
Error writeSignInValue(SignInKey key, std::string_view name, std::string_view data);
// Deletes a value: true when it was there.
Result<bool> deleteSignInValue(SignInKey key, std::string_view name);

// The people the program is set up for on this PC, one record per user SID, which setup
// (elevated) writes beside its grant and unsetup deletes: the values, named by the SID, of
// HKLM\SOFTWARE\<install name>\Users in the 64-bit view, where only administrators can write
// (setup writes an empty REG_SZ; any type counts). POSIX stand-in: one empty file per SID in the
// folder that QUILLMERE_USERS_FOLDER names; when that variable is unset or empty there are no
// records, and writing one is an error. The SIDs given must already be valid in form (validSid).

// The names of the records, in no particular order; none when the key or folder is missing.
Result<std::vector<std::string>> userRecords();
// Writes the record of sid, creating the key or folder when missing.
Error writeUserRecord(std::string_view sid);
// Deletes the record of sid: true when it was there. Deleting the last one deletes the key, and
// then the program's key above it when that holds nothing else (the POSIX folder stays).
Result<bool> deleteUserRecord(std::string_view sid);

}  // namespace quillmere::platform
