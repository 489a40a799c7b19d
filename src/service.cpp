#include "service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "bridge.h"
#include "build_config.h"
#include "http_server.h"
#include "platform.h"
#include "repair.h"
#include "screen.h"
#include "session.h"
#include "sound_worker.h"
#include "token_store.h"

namespace quillmere {

namespace asio = boost::asio;

namespace {

constexpr std::string_view serviceTitle = QUILLMERE_DISPLAY_NAME;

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
    const OpenListener openPort = [&io] {
        return openListener(io, {boost::asio::ip::address_v4::loopback(), servicePort});
    };
    // Only the copy of the session at the screen serves (screen.h). One that is not waits for
    // its turn, touching neither the port nor the gain file. One that is may find the port still
    // held for a moment by the copy of the session that has just left the screen, or by one
    // that is ending.
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    if (platform::onScreen()) {
        auto listener = openListenerWithin(openPort, portRetryFor);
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
        acceptor = std::move(listener).value();
    } else {
        b->serving = false;
    }

    HttpServer server(io, std::move(acceptor), HttpLimits{},
                      [&b](ResponseWriter& w, Request& r) { return b->ServeHTTP(w, r); });
    b->quit = [&server] { server.close(); };
    ScreenTurns turns(*b, server, openPort);

    // Made before any other thread starts (see platform::Desktop); it lives until serving ends,
    // and with it the notification-area icon. Its events reach the bridge only through tasks
    // posted to the io_context, which take `mu` as requests do.
    PairingNotice notice(b->code);
    std::optional<platform::Desktop> desktop;
    using Sign = platform::Desktop::BalloonSign;
    TrayView view([&desktop](std::string_view tip) { desktop->setTooltip(tip); },
                  [&desktop](std::string_view title, std::string_view text) { desktop->showBalloon(title, text); },
                  platform::message,
                  [&desktop](std::string_view title, std::string_view text) {
                      desktop->showBalloon(title, text, Sign::information);
                  });
    // The sound check runs on a thread of its own and hands each result back to the
    // io_context; a gain only changes the tooltip's first line (`changed`).
    SoundWorker sound(io.get_executor(), [dir = b->dir] { return checkSound(dir); },
                      [&view, &b](const SoundCheck& check) {
                          b->hookSeen = check.own.hooked;
                          if (!b->ending) view.showCheck(*b, check);
                      });
    b->sound = &sound;
    // "소리 고치기" runs its actions on a thread of its own and hands back to the io_context.
    SoundRepair repair(io.get_executor());
    const RepairTask repairTask = [&b, &view, &repair] { return repairSound(*b, view, repair); };
    desktop.emplace(
        platform::Desktop::Events{
            .ending = [&io, &b] { endServiceAndWait(io, *b, sessionEndWait); },
            .picked =
                [&io, &b, &notice, &view, &repairTask](std::size_t item) {
                    if (item < trayMenu.size())
                        asio::co_spawn(io, runTrayCommand(*b, trayMenu[item].command, notice, view, repairTask),
                                       asio::detached);
                },
            // "소리 고치기" is offered as the last check found it; this check, which also sees a
            // hook lost meanwhile, sets it for the next opening and shows in the tooltip. Nothing
            // here waits for the service's task, which the end needs.
            .opening = [&io, &sound] { asio::post(io, [&sound] { sound.request(); }); },
            .balloonClicked = [&io, &repairTask] { asio::co_spawn(io, repairTask(), asio::detached); },
            .screen = [&io, &turns](bool onScreen) { asio::co_spawn(io, turns.follow(onScreen), asio::detached); }},
        platform::Desktop::Tray{
            .menu = trayMenuTexts(),
            .tooltip = trayTooltip(*b),
            .checked = trayItemChecked,
            .enabled = [warning = view.warningStands()](std::size_t item) { return trayItemEnabled(item, *warning); }});
    b->changed = [&view, &b] { view.showState(*b); };
    // A hook lost or a gain that could not be written, found by a request or a write: a check
    // at once, so that the icon tells it (the worker does the reading, off this thread).
    b->ownFilesChanged = [&sound] { sound.request(); };

    // The notice blocks until closed; serving goes on beside it, and ends the process
    // whether or not it is still open.
    if (!background) notice.show();
    // Serving and the code's notice come first; the first check (and the device watch, which
    // calls COM) begins once the io_context runs.
    asio::post(io, [&sound] { sound.start(); });

    server.serve();
    return 0;
}

}  // namespace quillmere
