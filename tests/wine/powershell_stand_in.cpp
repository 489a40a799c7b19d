// Test-only powershell.exe: records its whole command line (GetCommandLineW) and the decoded
// -EncodedCommand script in calls.log beside itself, and acts out the scripts that install and
// uninstall mode send:
//   elevated run    $ErrorActionPreference='Stop';$p=Start-Process -FilePath '<file>'
//                   -ArgumentList '<arguments>' -Verb RunAs -Wait -PassThru;exit $p.ExitCode
//                   starts <file> with <arguments>, waits, and exits with its exit status;
//                   with QUILLMERE_POWERSHELL_DECLINE set it starts nothing and fails as a
//                   declined elevation prompt does;
//   shortcut        ...;$s.TargetPath='<target>';$s.WorkingDirectory='<folder>';$s.Save()
//                   records the target and the working folder and exits with 0;
//   shortcut removal  ...;if(Test-Path -LiteralPath $f){Remove-Item -LiteralPath $f -Force}
//                   records whether the shortcut was there and exits with 0;
//   later removal   $ErrorActionPreference='Stop';Wait-Process -Id <id> ...;$f='<copy>';...;
//                   Remove-Item -LiteralPath '<folder>'
//                   waits until process <id> has ended, deletes <copy> (trying again for up to
//                   10 s) and removes <folder> if empty; records what came of it.
// The desktop is the folder QUILLMERE_TEST_DESKTOP when that is set: the shortcut script then
// writes "퀼미어 PC 연결.lnk" there (holding the target) and the removal script deletes it.
// Anything else is recorded as unknown and fails with exit status 1, as would a script error.
// With QUILLMERE_POWERSHELL_DECLINE=clixml the elevation prompt counts as declined: nothing is
// started, and the error goes to standard error as Windows PowerShell 5.1 writes it when that
// is redirected: serialised as CLIXML (a progress record, then error records with escaped line
// breaks), in code page 949 as on Korean Windows; exit status 1.
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win_tool.h"

#include <shellapi.h>

namespace {

constexpr std::wstring_view declinedClixml =
    L"#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
    L"<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
    L"<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>처음 사용할 모듈을 준비하는 "
    L"중입니다.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>"
    L"<S S=\"Error\">Start-Process : 다음 오류 때문에 이 명령을 실행할 수 없습니다. 작업이 사용자에 의해 "
    L"취소되었습니다._x000D__x000A_</S>"
    L"<S S=\"Error\">위치 줄:1 문자:34_x000D__x000A_</S>"
    L"<S S=\"Error\">+ ... Start-Process -FilePath &lt;경로&gt; ..._x000D__x000A_</S>"
    L"<S S=\"Error\">    + CategoryInfo          : InvalidOperation: (:) [Start-Process], "
    L"InvalidOperationException_x000D__x000A_</S></Objs>";

std::optional<std::vector<unsigned char>> base64(std::wstring_view text) {
    static constexpr std::wstring_view alphabet =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    unsigned bits = 0, count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'=') {
            if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != L'=')) return std::nullopt;
            break;
        }
        const std::size_t value = alphabet.find(text[i]);
        if (value == std::wstring_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> count));
        }
    }
    return bytes;
}

// Matches literal text at pos and moves past it.
bool take(std::wstring_view script, std::size_t& pos, std::wstring_view literal) {
    if (script.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

// Reads a PowerShell single-quoted string at pos ('' stands for one apostrophe).
std::optional<std::wstring> quoted(std::wstring_view script, std::size_t& pos) {
    if (pos >= script.size() || script[pos] != L'\'') return std::nullopt;
    std::wstring value;
    for (++pos; pos < script.size(); ++pos) {
        if (script[pos] != L'\'') {
            value += script[pos];
        } else if (pos + 1 < script.size() && script[pos + 1] == L'\'') {
            value += L'\'';
            ++pos;
        } else {
            ++pos;
            return value;
        }
    }
    return std::nullopt;
}

// Two quoted values between three fixed pieces, with nothing else around them.
std::optional<std::pair<std::wstring, std::wstring>> parse(std::wstring_view script,
                                                           std::wstring_view head,
                                                           std::wstring_view middle,
                                                           std::wstring_view tail) {
    std::size_t pos = 0;
    if (!take(script, pos, head)) return std::nullopt;
    auto first = quoted(script, pos);
    if (!first || !take(script, pos, middle)) return std::nullopt;
    auto second = quoted(script, pos);
    if (!second || !take(script, pos, tail) || pos != script.size()) return std::nullopt;
    return std::make_pair(*first, *second);
}

// The shortcut's path in the test's desktop folder; empty when none is set.
std::wstring desktopShortcut() {
    wchar_t folder[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"QUILLMERE_TEST_DESKTOP", folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(folder, n) + L"\\퀼미어 PC 연결.lnk";
}

}  // namespace

int main() {
    const wchar_t* commandLine = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
    std::wstring script;
    bool decoded = false;
    for (int i = 1; argv && i + 1 < argc; ++i) {
        if (lstrcmpiW(argv[i], L"-EncodedCommand") != 0) continue;
        auto bytes = base64(argv[i + 1]);
        if (bytes && bytes->size() % 2 == 0) {
            for (std::size_t j = 0; j < bytes->size(); j += 2)
                script += static_cast<wchar_t>((*bytes)[j] | ((*bytes)[j + 1] << 8));
            decoded = true;
        }
        break;
    }
    std::string entry = "{\"tool\":\"powershell\",\"module\":" +
                        wintool::jsonString(wintool::modulePath()) +
                        ",\"cmdline\":" + wintool::jsonString(commandLine) +
                        ",\"decoded\":" + (decoded ? "true" : "false") +
                        ",\"script\":" + wintool::jsonString(script);

    if (auto setup = parse(script, L"$ErrorActionPreference='Stop';$p=Start-Process -FilePath ",
                           L" -ArgumentList ", L" -Verb RunAs -Wait -PassThru;exit $p.ExitCode")) {
        const auto& [file, arguments] = *setup;
        if (GetEnvironmentVariableW(L"QUILLMERE_POWERSHELL_DECLINE", nullptr, 0) > 0) {
            wintool::record(entry + ",\"action\":\"declined\",\"file\":" + wintool::jsonString(file) +
                            ",\"arguments\":" + wintool::jsonString(arguments) + "}");
            if (wintool::envIs(L"QUILLMERE_POWERSHELL_DECLINE", L"clixml"))
                wintool::err(wintool::inCodePage(declinedClixml, 949));
            else
                wintool::out("Start-Process : This command cannot be run due to the error: "
                             "The operation was canceled by the user.\r\n");
            return 1;
        }
        std::wstring childLine = L"\"" + file + L"\" " + arguments;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        DWORD status = 1;
        if (CreateProcessW(file.c_str(), childLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &si, &pi)) {
            WaitForSingleObject(pi.hProcess, INFINITE);
            GetExitCodeProcess(pi.hProcess, &status);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        } else {
            wintool::err("Start-Process : This command cannot be run due to the error: " +
                         std::to_string(GetLastError()) + "\r\n");
        }
        wintool::record(entry + ",\"action\":\"elevate\",\"file\":" + wintool::jsonString(file) +
                        ",\"arguments\":" + wintool::jsonString(arguments) +
                        ",\"exit\":" + std::to_string(status) + "}");
        return static_cast<int>(status);
    }

    if (auto shortcut = parse(script,
                              L"$ErrorActionPreference='Stop';$w=New-Object -ComObject WScript.Shell;"
                              L"$p=[Environment]::GetFolderPath('Desktop');"
                              L"$s=$w.CreateShortcut((Join-Path $p '퀼미어 PC 연결.lnk'));"
                              L"$s.TargetPath=",
                              L";$s.WorkingDirectory=", L";$s.Save()")) {
        if (const std::wstring lnk = desktopShortcut(); !lnk.empty()) {
            HANDLE file = CreateFileW(lnk.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                wintool::err("stand-in powershell: cannot write the shortcut\r\n");
                return 1;
            }
            wintool::writeAll(file, wintool::utf8(shortcut->first));
            CloseHandle(file);
        }
        wintool::record(entry + ",\"action\":\"shortcut\",\"target\":" +
                        wintool::jsonString(shortcut->first) +
                        ",\"workdir\":" + wintool::jsonString(shortcut->second) + "}");
        return 0;
    }

    if (script == L"$ErrorActionPreference='Stop';$p=[Environment]::GetFolderPath('Desktop');"
                  L"$f=Join-Path $p '퀼미어 PC 연결.lnk';"
                  L"if(Test-Path -LiteralPath $f){Remove-Item -LiteralPath $f -Force}") {
        const std::wstring lnk = desktopShortcut();
        const bool found = !lnk.empty() && GetFileAttributesW(lnk.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (found && !DeleteFileW(lnk.c_str())) {
            wintool::err("Remove-Item : cannot remove the shortcut\r\n");
            return 1;
        }
        wintool::record(entry + ",\"action\":\"unshortcut\",\"found\":" + (found ? "true" : "false") + "}");
        return 0;
    }

    constexpr std::wstring_view waitHead = L"$ErrorActionPreference='Stop';Wait-Process -Id ";
    if (script.starts_with(waitHead)) {
        const std::size_t digits = script.find_first_not_of(L"0123456789", waitHead.size());
        const std::wstring id(script.substr(waitHead.size(), digits - waitHead.size()));
        const auto removal = parse(script.substr(digits), L" -ErrorAction SilentlyContinue;$f=",
                                   L";for($i=0;($i -lt 50) -and (Test-Path -LiteralPath $f);$i++){"
                                   L"Remove-Item -LiteralPath $f -Force -ErrorAction SilentlyContinue;"
                                   L"Start-Sleep -Milliseconds 200};Remove-Item -LiteralPath ",
                                   L"");
        if (!id.empty() && removal) {
            const auto& [copy, folder] = *removal;
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(id.c_str(), nullptr, 10))) {
                WaitForSingleObject(process, INFINITE);
                CloseHandle(process);
            }
            bool copyGone = false;
            for (int i = 0; i < 50 && !copyGone; ++i) {
                copyGone = DeleteFileW(copy.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
                if (!copyGone) Sleep(200);
            }
            const bool folderGone = copyGone && RemoveDirectoryW(folder.c_str());
            wintool::record(entry + ",\"action\":\"later-removal\",\"id\":" + wintool::jsonString(id) +
                            ",\"file\":" + wintool::jsonString(copy) + ",\"folder\":" + wintool::jsonString(folder) +
                            ",\"removed\":" + (folderGone ? "true" : "false") + "}");
            return folderGone ? 0 : 1;
        }
    }

    wintool::record(entry + ",\"action\":\"unknown\"}");
    wintool::err("stand-in powershell: unexpected script\r\n");
    return 1;
}
