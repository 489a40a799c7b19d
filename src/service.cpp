#include "service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <thread>

#include "bridge.h"
#include "http_server.h"
#include "platform.h"
#include "session.h"

namespace quillmere {

namespace {

constexpr std::string_view serviceTitle = "퀼미어 PC 연결";

std::string pairingNotice(std::string_view code) {
    return "연결 코드: " + std::string(code) +
           "\n\n퀼미어 → 사운드 부스터 → PC 전체 소리에서 이 코드를 입력하세요.\n"
           "확인을 눌러도 연결은 유지됩니다.\n"
           "종료는 퀼미어의 ‘연결 종료’ 버튼을 사용하세요.\n\n"
           "Equalizer APO가 적용된 출력 장치에만 반영됩니다.";
}

}  // namespace

int runService() {
    auto dir = configDir();
    if (dir.error()) {
        platform::message(serviceTitle, dir.error().text());
        return 0;
    }
    std::unique_ptr<bridge> b = newBridge(dir.value());

    boost::asio::io_context io(1);
    auto listener = openListener(
        io, {boost::asio::ip::address_v4::loopback(), servicePort});
    if (listener.error()) {
        platform::message(serviceTitle, "이미 연결 프로그램이 실행 중이거나 " + std::to_string(servicePort) +
                                            " 포트를 사용할 수 없습니다. 퀼미어에서 연결 상태를 확인하세요.");
        return 0;
    }
    if (Error err = b->apply(unityGain)) {
        platform::message("연결 설치 필요", "Install.cmd를 먼저 실행하세요.\n" + err.text());
        return 0;
    }

    HttpServer server(io, std::move(listener.value()), HttpLimits{},
                      [&b](ResponseWriter& w, Request& r) { return b->ServeHTTP(w, r); });
    b->quit = [&server] { server.close(); };

    // Made before any other thread starts (see platform::Desktop); it lives until serving ends.
    platform::Desktop desktop({.ending = [&io, &b] { endServiceAndWait(io, *b, sessionEndWait); }});

    // The notice blocks until closed; serving goes on beside it, and ends the process
    // whether or not it is still open.
    std::thread([text = pairingNotice(b->code)] { platform::message("퀼미어 PC 연결 코드", text); })
        .detach();

    server.serve();
    return 0;
}

}  // namespace quillmere
