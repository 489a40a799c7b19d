// Windows: the listening socket's options and accept errors (see net.h).
//
// Also AcceptEx and GetAcceptExSockaddrs for Boost.Asio's Windows socket service, which calls
// them by name. Linking them would import mswsock.dll, which is not one of Windows' known DLLs, so
// the loader would first look for it in the program's own folder. Winsock hands out the same
// functions through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER), the documented way to reach
// them, with no library of our own choosing loaded at all.
#include "platform/net.h"
#include "platform/system.h"
#include "platform/windows_support.h"

#include <mswsock.h>

#include <atomic>

namespace {

template <class Fn>
Fn extensionFunction(SOCKET socket, GUID id) {
    Fn function = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes,
                 nullptr, nullptr) != 0) {
        return nullptr;
    }
    return function;
}

// One TCP provider serves every socket of this program (loopback IPv4), so the functions that
// the first listening socket answers serve them all.
std::atomic<LPFN_ACCEPTEX> acceptEx{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> getAcceptExSockaddrs{nullptr};

bool resolve(SOCKET socket) {
    if (acceptEx.load()) return true;
    const auto sockaddrs = extensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(socket, WSAID_GETACCEPTEXSOCKADDRS);
    const auto accept = extensionFunction<LPFN_ACCEPTEX>(socket, WSAID_ACCEPTEX);
    if (!sockaddrs || !accept) return false;  // WSAIoctl has set the error Asio reports
    getAcceptExSockaddrs.store(sockaddrs);
    acceptEx.store(accept);
    return true;
}

}  // namespace

extern "C" BOOL WINAPI AcceptEx(SOCKET listener, SOCKET accepted, PVOID buffer, DWORD receiveLength,
                                DWORD localLength, DWORD remoteLength, LPDWORD received, LPOVERLAPPED overlapped) {
    if (!resolve(listener)) return FALSE;
    return acceptEx.load()(listener, accepted, buffer, receiveLength, localLength, remoteLength, received,
                           overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD receiveLength, DWORD localLength,
                                            DWORD remoteLength, sockaddr** local, LPINT localSize,
                                            sockaddr** remote, LPINT remoteSize) {
    // Asio asks only for the addresses of a connection that AcceptEx accepted, so the function
    // is known by now; a fresh socket answers if it ever is not.
    if (!getAcceptExSockaddrs.load()) {
        const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (probe != INVALID_SOCKET) {
            resolve(probe);
            ::closesocket(probe);
        }
    }
    if (const auto function = getAcceptExSockaddrs.load()) {
        function(buffer, receiveLength, localLength, remoteLength, local, localSize, remote, remoteSize);
    } else {
        *local = *remote = nullptr;
        *localSize = *remoteSize = 0;
    }
}

namespace quillmere::platform {

Error prepareListener(std::uintptr_t socket) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return Error("setsockopt: " + errorText(static_cast<unsigned long>(::WSAGetLastError())));
    return {};
}

bool acceptErrorConcernsOneConnection(int code) {
    switch (code) {
        case WSAECONNABORTED: case WSAECONNRESET: case WSAENOTCONN: case WSAETIMEDOUT:
        case WSAENETDOWN: case WSAENETUNREACH: case WSAEHOSTUNREACH: case WSAEOPNOTSUPP:
        // The overlapped accept reports a connection lost before it was accepted with these
        // Win32 codes instead.
        case ERROR_UNEXP_NET_ERR: case ERROR_NETNAME_DELETED: case ERROR_CONNECTION_INVALID:
        case ERROR_CONNECTION_ABORTED:
            return true;
        default:
            return false;
    }
}

}  // namespace quillmere::platform
