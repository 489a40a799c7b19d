// The process's surroundings: library loading, environment, random bytes, error texts, time
// and the command line.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere::platform {

// Makes the system folder the only place this process loads libraries from by name, so that
// a library file placed beside the program or in its current folder never runs inside it.
// Called first in main (POSIX: nothing to do).
void restrictLibraryLoading();

// Value of an environment variable; empty when unset.
std::string getEnv(std::string_view name);

// The system folder, where Windows' own programs are (GetSystemDirectoryW: C:\Windows\System32);
// the programs the program starts from there are started by their full path in it, never found
// through PATH. POSIX stand-in: the folder that the variable QUILLMERE_SYSTEM_FOLDER names;
// empty when that is unset.
std::string systemFolder();

// Fills the span from the system's cryptographically secure generator.
// A failure ends the process at once with exit status 2.
void randomBytes(std::span<std::uint8_t> out);

// The system's text for an error code (errno or GetLastError value), one line.
std::string errorText(unsigned long code);

// Gives memory that the heap holds but no longer uses back to the system, after a burst of
// connections (glibc keeps it otherwise; elsewhere nothing to do).
void releaseFreedMemory();

// Broken-down UTC time of a time_t.
std::tm utcTime(std::time_t t);

// Broken-down local time of a time_t, in the system's time zone.
std::tm localTime(std::time_t t);

// Nanoseconds since 1970-01-01 00:00 UTC.
std::int64_t unixNanos();

// The program's command line as UTF-8, one string per argument: first the program itself as it
// was started (argv[0]), then its arguments.
std::vector<std::string> commandLine(int argc, char** argv);

}  // namespace quillmere::platform
