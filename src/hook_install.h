// Hooking the gain file into Equalizer APO's config.txt, granting the user rights on it and
// recording the user (setup mode's work), and taking that out again (unsetup mode's): the hook
// stays while someone else set up on the PC still uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere {

// Hooks config.txt (with a backup) when it lacks the directive, writes the gain file at 0 dB,
// grants sid modify rights on it and records sid as set up on this PC.
Error installConfig(const std::string& dir, const std::string& sid);
// icacls <path> /grant *<sid>:(M), and /remove:g *<sid> to take that grant back; a failure
// reads "file permission: <run's error> <icacls's output>".
Error grantControl(const std::string& path, const std::string& sid);
Error revokeControl(const std::string& path, const std::string& sid);
// "S-1-" and then digits and dashes only, at least one: the only form that goes onto icacls's
// command line or becomes a record's name.
bool validSid(std::string_view sid);

// Whether someone other than sid is still set up on this PC: a record that is a valid SID, not
// sid itself, and not of an account that `gone` says no longer exists. With no sid (nullopt),
// every such record counts.
bool othersSetUp(const std::vector<std::string>& records, std::optional<std::string_view> sid,
                 bool (*gone)(std::string_view));
// The same for the records of this PC and the system's accounts; false when they cannot be read.
bool othersSetUpHere(std::optional<std::string_view> sid);

// Takes sid (the user who uninstalls; nullopt when not given) off this PC. While others are set
// up, only their part goes: the gain file is reset to 0 dB and keeps the hook, sid's grant on it
// is taken back, and sid's record deleted. Otherwise the hook block comes out of config.txt
// (with a backup), the gain file is deleted (or reset while config.txt still includes it
// elsewhere), and every record in a valid form, of accounts that are gone too, is deleted.
Error uninstallConfig(const std::string& dir, std::optional<std::string_view> sid);
// config.txt's content without the hook block: every exact copy of it, then every block edited
// inside (BEGIN line to END line). nullopt when there is no block, which includes a lone marker.
std::optional<std::string> withoutHookBlock(std::string_view config);

}  // namespace quillmere
