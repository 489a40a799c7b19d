#include <cstdlib>

#include "modes.h"
#include "platform.h"

int main(int argc, char** argv) {
    quillmere::platform::restrictLibraryLoading();
    const int status = quillmere::runMain(quillmere::platform::commandLine(argc, argv));
    // End at once: a notice still open on another thread goes with the process.
    std::fflush(nullptr);
    std::_Exit(status);
}
