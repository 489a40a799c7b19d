// Setup mode: hooking the gain file into Equalizer APO's config.txt, elevated.
#include <string>

#include "bridge.h"
#include "child_process.h"
#include "modes.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace quillmere {

namespace {

constexpr std::string_view hookBlock =
    "\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
    "Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n";

}  // namespace

bool validSid(std::string_view sid) {
    if (!sid.starts_with("S-1-") || sid.size() == 4) return false;
    for (char c : sid.substr(4))
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Error grantControl(const std::string& path, const std::string& sid) {
    if (!validSid(sid)) return Error("Invalid Windows user SID");
    RunResult result = run("icacls.exe", {path, "/grant", "*" + sid + ":(M)"});
    if (!result.error) return {};
    return Error("file permission: " + result.error.text() + " " + childOutputText(result.output),
                 result.error);
}

Error installConfig(const std::string& dir, const std::string& sid) {
    const std::string config = joinPath({dir, configFileName});
    auto content = platform::readFile(config);
    if (content.error()) return content.error();
    if (content.value().find('\0') != std::string::npos)
        return Error(
            "UTF-16 config is not supported; convert config.txt to UTF-8 in Equalizer APO first");
    if (!containsLowerAscii(content.value(), hookDirective)) {
        const std::string backup =
            config + ".quillmere-" + std::to_string(platform::unixNanos()) + ".bak";
        if (Error err = platform::writeFile(backup, content.value(), 0600)) return err;
        if (Error err = platform::appendFile(config, hookBlock)) return err;
    }
    auto fresh = newBridge(dir);
    if (Error err = fresh->apply(100)) return err;
    return grantControl(joinPath({dir, gainFileName}), sid);
}

int setup(const std::vector<std::string>& args) {
    if (args.size() != 3) return 1;
    auto dir = configDir();
    Error err = dir.error() ? dir.error() : installConfig(dir.value(), args[2]);
    if (!err) return 0;
    platform::message("퀼미어 연결 설치 실패", err.text());
    return 1;
}

}  // namespace quillmere
