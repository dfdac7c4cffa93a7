// The plain driver of a fuzz harness, for builds without libFuzzer: runs the
// harness on each of its seeds and on every saved input, one after the other,
// so every build checks the decoder's promises on what fuzzing found.
//
//   fuzz_<harness>                  the seeds, then FUZZ_CORPUS_DIR and FUZZ_REGRESSION_DIR
//   fuzz_<harness> PATH...          the given files, or every file in the given folders
//   fuzz_<harness> --write-seeds DIR    writes the seeds as files (to start libFuzzer from)
//
// A broken promise or a sanitizer report ends the process with the input's
// name on standard error; otherwise the exit code is 0 and the last line
// counts what ran.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// Runs one input from a block of exactly its size, so a read one byte past
// what arrived is caught by the sanitizer build.
void run(const std::vector<u8>& input, const std::string& label) {
    fuzz::set_input_label(label);
    std::vector<u8> exact(input);
    exact.shrink_to_fit();
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

std::vector<u8> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files of a folder in name order (a missing folder has none).
std::vector<fs::path> files_of(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (fs::is_regular_file(folder, ec)) return {folder};
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file()) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
        bool ok = fuzz::write_seeds(argv[2]);
        std::fprintf(ok ? stdout : stderr, ok ? "seeds written to %s\n" : "cannot write seeds to %s\n", argv[2]);
        return ok ? 0 : 1;
    }
    u32 seeds = 0, saved = 0;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            for (const fs::path& p : files_of(argv[i])) {
                run(read_file(p), p.string());
                ++saved;
            }
    } else {
        for (const std::vector<u8>& seed : fuzz_seeds()) {
            run(seed, "seed " + std::to_string(seeds));
            ++seeds;
        }
        if (seeds == 0) fuzz::fail("a harness has seeds", __FILE__, __LINE__);
        for (const char* folder : {FUZZ_CORPUS_DIR, FUZZ_REGRESSION_DIR})
            for (const fs::path& p : files_of(folder)) {
                run(read_file(p), p.string());
                ++saved;
            }
    }
    std::printf("%s: %u seeds and %u saved inputs kept every promise\n", FUZZ_HARNESS_NAME, seeds, saved);
    return 0;
}
