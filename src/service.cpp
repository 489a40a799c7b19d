#include "service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "bridge.h"
#include "build_config.h"
#include "http_server.h"
#include "platform.h"
#include "session.h"

namespace quillmere {

namespace asio = boost::asio;

namespace {

constexpr std::string_view serviceTitle = QUILLMERE_DISPLAY_NAME;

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

    // Made before any other thread starts (see platform::Desktop); it lives until serving ends,
    // and with it the notification-area icon. Its events reach the bridge only through tasks
    // posted to the io_context, which take `mu` as requests do.
    PairingNotice notice(b->code);
    platform::Desktop desktop(
        {.ending = [&io, &b] { endServiceAndWait(io, *b, sessionEndWait); },
         .picked =
             [&io, &b, &notice](std::size_t item) {
                 if (item < trayMenu.size())
                     asio::co_spawn(io, runTrayCommand(*b, trayMenu[item].command, notice), asio::detached);
             }},
        {.menu = trayMenuTexts(), .tooltip = trayTooltip(*b)});
    b->changed = [&desktop, &b] { desktop.setTooltip(trayTooltip(*b)); };

    // The notice blocks until closed; serving goes on beside it, and ends the process
    // whether or not it is still open.
    notice.show();

    server.serve();
    return 0;
}

}  // namespace quillmere
