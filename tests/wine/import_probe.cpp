// Test-only program that links bcrypt.dll and mswsock.dll the ordinary way, as the service
// once did. Started beside planted copies of both, it shows that the planting suite's set-up
// makes Wine load a planted library where Windows would.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <mswsock.h>

int main() {
    unsigned char byte = 0;
    const NTSTATUS status = BCryptGenRandom(nullptr, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Referenced, not called: the import alone makes the loader bring in mswsock.dll.
    volatile LPFN_ACCEPTEX acceptEx = &AcceptEx;
    return status == 0 && acceptEx != nullptr ? 0 : 1;
}
