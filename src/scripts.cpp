/*
 * Builds PowerShell scripts as one-line strings and runs them in a child powershell.exe. Text from
 * callers enters a script through singleQuoted, so PowerShell reads it as data and not as code. A
 * finished script is turned into UTF-16 and then base64 for the command line, and is then either
 * waited for (powershell) or left to run (startPowershell). Each script begins by making errors
 * terminating, so a failed step ends it unless that step asks otherwise.
 */
#include "scripts.h"

#include "child_process.h"
#include "mode_flags.h"
#include "text.h"

namespace quillmere {

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (const Utf8Char c : Utf8Chars(text)) {
        out += c.bytes;
        // The whole UTF-8 sequence is repeated, not one byte, so a curly quote of three bytes
        // stays valid: it's becomes 'it''s'.
        if (c.cp == 0x27 || (c.cp >= 0x2018 && c.cp <= 0x201B)) out += c.bytes;
    }
    out += "'";
    return out;
}

namespace {

// Start-Process stops the script (and PowerShell's exit status is not 0) when the prompt is
// declined; otherwise PowerShell ends with the elevated program's own exit code.
std::string elevatedScript(std::string_view program, std::string_view arguments) {
    // The quoting covers PowerShell's parsing only: the arguments reach the elevated program as
    // one command line, so a sid must contain no spaces. Without -PassThru, $p would be empty and
    // the exit code lost.
    return "$ErrorActionPreference='Stop';$p=Start-Process -FilePath " + singleQuoted(program) +
           " -ArgumentList " + singleQuoted(arguments) +
           " -Verb RunAs -Wait -PassThru;exit $p.ExitCode";
}

}  // namespace

std::string elevatedSetupScript(std::string_view installedCopy, std::string_view sid) {
    return elevatedScript(installedCopy, std::string(setupFlag) + " " + std::string(sid));
}

std::string elevatedUnsetupScript(std::string_view program, std::string_view sid) {
    if (sid.empty()) return elevatedScript(program, unsetupFlag);
    return elevatedScript(program, std::string(unsetupFlag) + " " + std::string(sid));
}

std::string shortcutScript(std::string_view installedCopy, std::string_view installFolder) {
    return "$ErrorActionPreference='Stop';$w=New-Object -ComObject WScript.Shell;"
           "$p=[Environment]::GetFolderPath('Desktop');"
           "$s=$w.CreateShortcut((Join-Path $p " + singleQuoted(shortcutName) + "));$s.TargetPath=" +
           singleQuoted(installedCopy) + ";$s.WorkingDirectory=" + singleQuoted(installFolder) +
           ";$s.Save()";
}

std::string shortcutRemovalScript() {
    // The test comes first because removing a missing file would be a terminating error here.
    return "$ErrorActionPreference='Stop';$p=[Environment]::GetFolderPath('Desktop');"
           "$f=Join-Path $p " + singleQuoted(shortcutName) + ";"
           "if(Test-Path -LiteralPath $f){Remove-Item -LiteralPath $f -Force}";
}

std::string laterRemovalScript(std::uint32_t processId, std::string_view installedCopy,
                               std::string_view installFolder) {
    // A process already gone is no error. Up to 50 tries, 200 ms apart, give the file about 10
    // seconds; the folder is then removed without -Recurse, so other files in it are not deleted.
    return "$ErrorActionPreference='Stop';Wait-Process -Id " + std::to_string(processId) +
           " -ErrorAction SilentlyContinue;$f=" + singleQuoted(installedCopy) +
           ";for($i=0;($i -lt 50) -and (Test-Path -LiteralPath $f);$i++){"
           "Remove-Item -LiteralPath $f -Force -ErrorAction SilentlyContinue;Start-Sleep -Milliseconds 200};"
           "Remove-Item -LiteralPath " + singleQuoted(installFolder);
}

std::string utf16le(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() * 2);
    for (char16_t unit : toUtf16(utf8)) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Through unsigned char, since a negative char would spread its sign bits over the shifted
    // value.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Bytes 1, 2, 3 give 0x010203, split into 0, 16, 8, 3: "AQID".
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63],
                alphabet[v & 63]};
    }
    // One byte left over, 1, gives "AQ=="; two, 1 and 2, give "AQI=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string encodedCommand(std::string_view script) { return base64(utf16le(script)); }

namespace {

constexpr std::string_view powershellProgram = "powershell.exe";

std::vector<std::string> powershellArguments(std::string_view script) {
    // Base64 has no spaces or quotes, so the script needs no command-line escaping.
    return {"-NoProfile", "-NonInteractive", "-EncodedCommand", encodedCommand(script)};
}

}  // namespace

Error powershell(std::string_view script, std::optional<std::chrono::seconds> limit) {
    RunResult result = run(powershellProgram, powershellArguments(script), limit);
    if (!result.error) return {};
    return Error(result.error.text() + ": " + childOutputText(result.output), result.error);
}

Error startPowershell(std::string_view script, const std::string& folder) {
    // A script that waits for the calling process must start here, since powershell() would wait
    // for it in turn.
    return childError(powershellProgram, platform::startHidden(powershellProgram, powershellArguments(script), folder));
}

}  // namespace quillmere
