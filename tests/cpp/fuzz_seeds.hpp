// Writes a fuzz target's seed: the bytes of a real object, into a directory
// of the build tree that the corpus replay and `make fuzz` read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace glem_test {

// Written under a temporary name and renamed, so a concurrent test run never
// leaves a half-written seed behind.
inline void write_seed(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / ("seed-" + name);
    const std::filesystem::path temporary = dir / (".seed-" + name + "." + std::to_string(getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << temporary;
    }
    std::filesystem::rename(temporary, target);
}

}  // namespace glem_test
