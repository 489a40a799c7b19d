#include "service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <future>
#include <memory>
#include <optional>

#include "bridge.h"
#include "build_config.h"
#include "http_server.h"
#include "platform.h"
#include "repair.h"
#include "session.h"
#include "token_store.h"

namespace quillmere {

namespace asio = boost::asio;

namespace {

constexpr std::string_view serviceTitle = QUILLMERE_DISPLAY_NAME;

// How long the icon's menu waits for the check that its opening starts.
constexpr std::chrono::milliseconds menuCheckWait{500};

}  // namespace

int runService(bool background) {
    // Before anything else: from here a session's end that comes during start-up waits for the
    // Desktop made below, which ends the service then. The gain file is written only once the
    // port is ours (another copy may be serving until then), by the start's own reset.
    platform::holdSessionEnd();
    auto dir = configDir();
    if (dir.error()) {
        platform::message(serviceTitle, dir.error().text());
        return 0;
    }
    std::unique_ptr<bridge> b = newBridge(dir.value());
    b->useKeptToken(tokenFile());

    boost::asio::io_context io(1);
    auto listener = openListener(
        io, {boost::asio::ip::address_v4::loopback(), servicePort});
    if (listener.error()) {
        if (background) return 0;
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
    SoundRepair repair(io.get_executor());
    std::optional<platform::Desktop> desktop;
    using Sign = platform::Desktop::BalloonSign;
    TrayView view([&desktop](std::string_view tip) { desktop->setTooltip(tip); },
                  [&desktop](std::string_view title, std::string_view text) { desktop->showBalloon(title, text); },
                  platform::message,
                  [&desktop](std::string_view title, std::string_view text) {
                      desktop->showBalloon(title, text, Sign::information);
                  });
    desktop.emplace(
        platform::Desktop::Events{
            .ending = [&io, &b] { endServiceAndWait(io, *b, sessionEndWait); },
            .picked =
                [&io, &b, &notice, &view, &repair](std::size_t item) {
                    if (item < trayMenu.size())
                        asio::co_spawn(io, runTrayCommand(*b, trayMenu[item].command, notice, view, &repair),
                                       asio::detached);
                },
            .opening =
                [&io, &b, &view] {
                    // The menu opens with "소리 고치기" as this check finds it, waited for only
                    // briefly: a request may hold `mu`.
                    auto checked = std::make_shared<std::promise<void>>();
                    std::future<void> done = checked->get_future();
                    asio::co_spawn(io, refreshTray(*b, view), [checked](std::exception_ptr) { checked->set_value(); });
                    done.wait_for(menuCheckWait);
                },
            .balloonClicked =
                [&io, &b, &view, &repair] { asio::co_spawn(io, repairSound(*b, view, repair), asio::detached); }},
        platform::Desktop::Tray{
            .menu = trayMenuTexts(),
            .tooltip = trayTooltip(*b),
            .checked = trayItemChecked,
            .enabled = [&view](std::size_t item) { return trayItemEnabled(item, view.warningStands()); }});
    // Nothing else runs on the bridge yet: the first check needs no lock.
    view.refresh(*b);
    b->changed = [&view, &b] { view.refresh(*b); };
    // A hook lost, the gain file gone or a gain that could not be written, found by a request:
    // the icon tells it at once (not once the end has begun, which must not wait for a check).
    b->ownFilesChanged = [&view, &b] {
        if (!b->ending) view.refresh(*b);
    };
    // Windows says when the default output device changes; nothing is polled.
    const platform::DefaultDeviceWatch watch([&io, &b, &view] { asio::co_spawn(io, refreshTray(*b, view), asio::detached); });

    // The notice blocks until closed; serving goes on beside it, and ends the process
    // whether or not it is still open.
    if (!background) notice.show();

    server.serve();
    return 0;
}

}  // namespace quillmere
