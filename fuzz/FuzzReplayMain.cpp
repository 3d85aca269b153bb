// Runs a fuzz target over saved inputs, for the ordinary test build: every file in
// the folders (or every file) named on the command line, each once. A crash or a
// failed property ends the run as it would under the fuzzer; a missing folder fails
// too, so a misnamed corpus cannot pass silently.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path where(argv[i]);
        std::error_code error;
        if (fs::is_regular_file(where, error)) {
            inputs.push_back(where);
        } else if (fs::is_directory(where, error)) {
            for (const auto& entry : fs::directory_iterator(where)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else {
            std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
