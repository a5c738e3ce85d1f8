// Helpers shared by the unit tests: a scratch directory and small files.
#pragma once

#include "host/host.h"
#include "stampwait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

/// A fresh temporary directory, made the current directory for the test
/// and removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/mkfatimg-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }

    /// Writes `size` bytes that tell offsets and files apart: no stretch of
    /// them repeats, so a copy from a wrong offset never matches.
    static void makefile(const std::string& path, size_t size, uint8_t seed = 1) {
        std::ofstream out(path, std::ios::binary);
        uint64_t state = seed * 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < size; i += 8) {
            // splitmix64
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            for (size_t b = 0; b < 8 && i + b < size; ++b)
                out.put(static_cast<char>(z >> (8 * b)));
        }
    }
    static std::vector<uint8_t> readbytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path old_;
    std::string dir_;
};

/// The 11 bytes of a DIR_Name as a string, for comparisons.
inline std::string name11(const uint8_t* name) { return std::string(reinterpret_cast<const char*>(name), 11); }

/// Checks `check` again in a child process under the host's test seam set
/// to fail nothing: there the run makes one host call at a time, in its own
/// order, each job of the queues run by the caller as it is taken, and no
/// kernel copy; what `check` finds must hold there too. The seam stays set for the rest of a process,
/// hence the child.
template <class Check>
void expectoneatatime(Check check) {
    EXPECT_EXIT(
        {
            sethostfault(HostFault{});
            std::exit(check() && !::testing::Test::HasFailure() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
