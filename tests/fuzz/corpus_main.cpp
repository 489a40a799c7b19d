// Runs a fuzz harness over files: fuzz_corpus decode|request|config FILE-OR-FOLDER...
// Exits 1 when any input breaks an invariant, 2 on a usage or file error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_corpus decode|request|config FILE-OR-FOLDER...\n");
        return 2;
    }
    const std::string which = argv[1];
    bool (*harness)(std::string_view) = which == "decode"    ? quillmere::fuzz::fuzzDecode
                                        : which == "request" ? quillmere::fuzz::fuzzRequest
                                        : which == "config"  ? quillmere::fuzz::fuzzConfig
                                                             : nullptr;
    if (!harness) return 2;
    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            for (const auto& entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (fs::is_regular_file(argv[i], ec)) {
            files.emplace_back(argv[i]);
        } else {
            std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    int failed = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string input{std::istreambuf_iterator<char>(in), {}};
        if (!harness(input)) {
            std::fprintf(stderr, "FAILED: %s\n", file.string().c_str());
            ++failed;
        }
    }
    std::printf("%s: %zu inputs, %d failed\n", which.c_str(), files.size(), failed);
    return failed ? 1 : 0;
}
