// Service mode: start-up, serving and end.
#pragma once


namespace quillmere {

// Serves until the quit hook closes the server. Always 0. In the background (-background, the
// start at sign-in) the pairing-code notice is not shown at start (the icon's menu shows it), and
// a port already taken ends the run without a notice: another copy serves already.
int runService(bool background = false);

}  // namespace quillmere
