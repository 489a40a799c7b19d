// Service mode: start-up, serving and end.
#pragma once


namespace quillmere {

// Serves until the quit hook closes the server. Always 0.
int runService();

}  // namespace quillmere
