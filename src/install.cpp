#include "install.h"

#include "bridge.h"
#include "child_process.h"
#include "paths.h"
#include "platform.h"
#include "scripts.h"
#include "text.h"

namespace quillmere {

std::string installFolder() { return joinPath({platform::getEnv("LOCALAPPDATA"), "QuillmerePC"}); }

std::string installedCopy(std::string_view folder) {
    return joinPath({folder, "Quillmere-PC-Connect.exe"});
}

void install() {
    if (auto dir = configDir(); dir.error()) return platform::message("설치 확인", dir.error().text());
    auto sid = platform::userSid();
    if (sid.error()) return platform::message("설치 오류", sid.error().text());
    auto self = platform::executablePath();
    if (self.error()) return;

    const std::string folder = installFolder();
    if (Error err = platform::makeDirs(folder, 0700))
        return platform::message("설치 오류", err.text());
    const std::string copy = installedCopy(folder);

    if (!equalFold(self.value(), copy)) {
        auto bytes = platform::readFile(self.value());
        if (bytes.error()) return;
        if (Error err = platform::writeFile(copy, bytes.value(), 0700))
            return platform::message("설치 오류",
                                     "기존 연결 프로그램을 종료한 뒤 다시 설치하세요.\n" + err.text());
    }

    if (Error err = powershell(elevatedSetupScript(copy, sid.value())))
        return platform::message("설치 실패 또는 취소",
                                 "관리자 설치가 완료되지 않았습니다.\n" + err.text());
    if (powershell(shortcutScript(copy, folder)))
        platform::message("바로가기 안내",
                          "연결 설정은 완료됐습니다. 바탕화면 바로가기 생성에 실패했습니다. "
                          "Start.cmd로 실행하세요.");
    // Started in the install folder, as the shortcut starts it, so that it holds no handle on
    // the folder this run was started from.
    if (Error err = launch(copy, folder)) platform::message("실행 오류", err.text());
}

}  // namespace quillmere
