// POSIX stand-in: there is no registry; the app entry, the sign-in values and the records of the
// people the program is set up for are files (see registry.h).
#include "platform/registry.h"

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "platform/files.h"
#include "platform/posix_support.h"
#include "platform/system.h"

namespace quillmere::platform {

std::optional<std::string> registeredConfigPath() { return std::nullopt; }

std::optional<std::string> registeredInstallPath() {
    const auto path = posix::standInPath("QUILLMERE_EQUALIZER_APO_KEY", "InstallPath");
    if (!path) return std::nullopt;
    auto text = readFile(*path);
    if (text.failed()) return std::nullopt;
    // Without a newline find gives npos and the whole text is taken; "/opt/apo\nmore" gives
    // "/opt/apo".
    std::string value = text->substr(0, text->find('\n'));
    // This also turns away an empty first line.
    if (!value.starts_with('/')) return std::nullopt;
    return value;
}

namespace {

constexpr std::string_view appsFolderVariable = "QUILLMERE_APPS_FOLDER";

}  // namespace

// The entry is built in memory and replaces the file whole, so a value from an earlier call that
// is not in values disappears. The folder itself must already exist, since nothing here creates
// it.
Error writeAppEntry(std::string_view key, const std::vector<RegistryValue>& values) {
    const auto path = posix::standInPath(appsFolderVariable, key);
    if (!path) return Error(std::string(appsFolderVariable) + " is not set: no list of installed apps");
    std::string text;
    for (const RegistryValue& value : values) {
        // A number 1 named NoModify becomes the line "NoModify=dword:1"; text follows the equals
        // sign as it is.
        text += value.name + "=";
        if (const auto* number = std::get_if<std::uint32_t>(&value.data))
            text += "dword:" + std::to_string(*number);
        else
            text += std::get<std::string>(value.data);
        text += "\n";
    }
    return posix::writeFile(*path, text, 0600);
}

Result<bool> deleteAppEntry(std::string_view key) {
    const auto path = posix::standInPath(appsFolderVariable, key);
    // With no list of apps the entry counts as not there, so deleting succeeds with false, while
    // writeAppEntry reports an error.
    if (!path) return false;
    return deleteFile(*path);
}

namespace {

constexpr std::string_view signInFolderVariable = "QUILLMERE_SIGN_IN_FOLDER";

// The folder of a key's stand-in; empty when there is none.
std::string signInFolder(SignInKey key) {
    // The variable is read on each call, so a change to the environment takes effect at the next
    // one.
    const std::string folder = getEnv(signInFolderVariable);
    if (folder.empty()) return {};
    return folder + (key == SignInKey::run ? "/Run" : "/StartupApproved");
}

}  // namespace

std::optional<std::string> readSignInValue(SignInKey key, std::string_view name) {
    const std::string folder = signInFolder(key);
    if (folder.empty()) return std::nullopt;
    auto data = readFile(folder + "/" + std::string(name));
    // A file that is missing and one that cannot be read look the same to the caller: no value.
    if (data.failed()) return std::nullopt;
    return std::move(*data);
}

Error writeSignInValue(SignInKey key, std::string_view name, std::string_view data) {
    const std::string folder = signInFolder(key);
    if (folder.empty()) return Error(std::string(signInFolderVariable) + " is not set: no sign-in keys");
    // Opening with O_CREAT makes the file but not the folders above it, so on a first write the
    // Run or StartupApproved folder has to be made here.
    if (Error err = makeDirs(folder, 0700)) return err;
    return posix::writeFile(folder + "/" + std::string(name), data, 0600);
}

// The two keys are separate folders: deleting a name under one leaves the value of the same name
// under the other.
Result<bool> deleteSignInValue(SignInKey key, std::string_view name) {
    const std::string folder = signInFolder(key);
    if (folder.empty()) return false;
    return deleteFile(folder + "/" + std::string(name));
}

namespace {

constexpr std::string_view usersFolderVariable = "QUILLMERE_USERS_FOLDER";

}  // namespace

Result<std::vector<std::string>> userRecords() {
    std::vector<std::string> sids;
    const std::string folder = getEnv(usersFolderVariable);
    if (folder.empty()) return sids;
    const std::unique_ptr<DIR, int (*)(DIR*)> records(::opendir(folder.c_str()), ::closedir);
    if (!records) {
        // A missing folder means that no record was written yet, which is an empty list. Other
        // failures are reported, so that an unreadable folder is not taken for one without users.
        if (errno == ENOENT) return sids;
        return fileError("open", folder, errno);
    }
    while (const dirent* entry = ::readdir(records.get())) {
        const std::string_view name = entry->d_name;
        // The folder's own two entries are left out; other names are returned as they stand,
        // without a check of their form.
        if (name != "." && name != "..") sids.emplace_back(name);
    }
    return sids;
}

Error writeUserRecord(std::string_view sid) {
    const std::string folder = getEnv(usersFolderVariable);
    if (folder.empty()) return Error(std::string(usersFolderVariable) + " is not set: no machine-wide records");
    if (Error err = makeDirs(folder, 0700)) return err;
    // The file's name is the whole record and its content stays empty, so writing the same SID
    // again changes nothing in the list.
    return posix::writeFile(folder + "/" + std::string(sid), "", 0600);
}

// Without the variable there are no records, so the answer is false rather than the error that
// writeUserRecord gives.
Result<bool> deleteUserRecord(std::string_view sid) {
    const auto path = posix::standInPath(usersFolderVariable, sid);
    if (!path) return false;
    return deleteFile(*path);
}

}  // namespace quillmere::platform
