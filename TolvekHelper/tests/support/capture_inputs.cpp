/*
 * Builds the capture tests' input files once per test process by running make_inputs.sh into a
 * fresh temporary folder, which is made on the first captureInputs() call and deleted when the
 * process exits. workerScript writes executable Python workers that begin with a shared prelude,
 * and readBytes loads a file whole. ScratchDir gives each test its own temporary folder and
 * removes it on destruction.
 */
#include "TolvekHelper/tests/support/capture_inputs.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace tolvek::test {
namespace {

// mkdtemp replaces the trailing six X's in place and creates the folder with mode 0700, so the
// returned path is unique. Any failure throws instead of returning a path.
std::filesystem::path makeTemp(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    return templ;
}

struct Inputs {
    std::filesystem::path dir;
    Inputs() : dir(makeTemp("tolvek-capture-in-")) {
        // Both paths are wrapped in single quotes so that spaces in them survive the shell.
        const std::string cmd = "bash '" VAULT_TEST_DATA_DIR "/capture/make_inputs.sh' '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_inputs.sh failed");
    }
    ~Inputs() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

const std::filesystem::path& captureInputs() {
    // The function-local static is built on the first call only. If the script fails, the
    // constructor throws and a later call tries again. Its destructor deletes the folder at
    // process exit.
    static Inputs inputs;
    return inputs.dir;
}

std::filesystem::path captureInput(const std::string& name) { return captureInputs() / name; }

std::filesystem::path workerScript(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& python) {
    const std::filesystem::path file = dir / name;
    // The prelude wraps descriptor 3 as a socket. frame(b) sends a 4-byte big-endian length before
    // the bytes, so frame(b'abc') sends 00 00 00 03 followed by abc. The caller's code is appended
    // after the prelude.
    std::ofstream(file) << "#!/usr/bin/python3\nimport os, socket, struct, sys, time\n"
                           "s = socket.socket(fileno=3)\n"
                           "def frame(b): s.sendall(struct.pack('>I', len(b)) + b)\n"
                        << python;
    // Setting owner_all replaces the mode with 0700, which makes the script executable through its
    // shebang.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ScratchDir::ScratchDir() : path_(makeTemp("tolvek-capture-")) {}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Owner access is restored before removal so that a test which locked its own folder cannot
    // block remove_all. Errors go into ec, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace tolvek::test

// Poppler looks fonts up once through fontconfig and keeps that state for
// the life of the process; LeakSanitizer would report it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
