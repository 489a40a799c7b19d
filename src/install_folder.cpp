/*
 * Builds the per-user install path from LOCALAPPDATA on each call, so nothing is cached here
 * between callers.
 */
#include "install_folder.h"

#include "build_config.h"
#include "paths.h"
#include "platform/system.h"

namespace quillmere {

std::string installFolder() { return joinPath({platform::getEnv("LOCALAPPDATA"), QUILLMERE_INSTALL_NAME}); }

std::string installedCopy(std::string_view folder) { return joinPath({folder, "Quillmere-PC-Connect.exe"}); }

}  // namespace quillmere
