// Runs a fuzz target's entry point over saved inputs (files, or every file of
// a directory), so the corpus is replayed by plain compiler builds without
// libFuzzer. Fails on a missing path or when no input was found, so a wrong
// path cannot pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

// Under AddressSanitizer a replay holds to the largest allocation limit the
// fuzzing runs use (make fuzz), so a kept input that once made a parser
// allocate far beyond its own size fails the replay instead of passing slowly.
#if defined(__SANITIZE_ADDRESS__)
#define GLEM_REPLAY_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLEM_REPLAY_UNDER_ASAN 1
#endif
#endif
#ifdef GLEM_REPLAY_UNDER_ASAN
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64"; }
#endif

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_under(const fs::path& path) {
    if (!fs::exists(path)) {
        std::fprintf(stderr, "replay: no such file or directory: %s\n", path.c_str());
        std::exit(1);
    }
    if (!fs::is_directory(path)) return {path};
    std::vector<fs::path> files;
    // Dot files are seeds still being written by a concurrent test run.
    for (const fs::directory_entry& entry : fs::directory_iterator(path))
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
            files.push_back(entry.path());
    return files;
}

void replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty vector's data() may be null; the entry point is given a valid
    // pointer whatever the length, as libFuzzer does.
    const uint8_t empty = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &empty : bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int a = 1; a < argc; ++a) {
        for (const fs::path& file : inputs_under(argv[a])) {
            replay(file);
            ++replayed;
        }
    }
    std::printf("replayed %zu inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
