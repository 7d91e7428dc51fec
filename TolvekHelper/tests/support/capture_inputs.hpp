#pragma once
// Inputs of the capture tests, made once per test program by the script in
// tests/data/capture, and a private scratch folder per test.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvek::test {

// The folder holding the script's outputs (photo_o6.jpg, qr.png, ...).
const std::filesystem::path& captureInputs();
std::filesystem::path captureInput(const std::string& name);

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

// A stand-in recognition worker: an executable Python script `name` in
// `dir` that runs `python` with `s` its socket on descriptor 3 and
// `frame(b)` sending one length-prefixed message (os, socket, struct, sys
// and time imported).
std::filesystem::path workerScript(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& python);

// A new empty folder, removed with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tolvek::test
