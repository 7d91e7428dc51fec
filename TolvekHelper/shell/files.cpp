/*
 * Resolves the agent's data root once per process from the environment and command line, creates
 * private folders beneath it, writes files atomically with owner-only access, and checks paths
 * handed back from outside against that root. root() and HelperMode::dev() cache their first
 * answer in function-local statics, so later changes to HOME, TK_DATA_DIR, XDG_DATA_HOME or the
 * arguments have no effect. Each ...Under variant takes its base explicitly, and the plain form
 * passes root(). An empty base, which rootFor gives when no home folder is found, makes folder
 * creation and clearing fail with no_such_file_or_directory.
 */
#include "TolvekHelper/shell/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// Wraps the current errno, so it must be called straight after the failing system call, before
// anything else can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// The arguments the process was started with, program path included.
std::vector<std::string> processArguments() {
    // The kernel file ends each argument with a NUL, so splitting on NUL recovers the argument
    // vector; an unreadable file gives an empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // npos covers a final piece with no closing NUL. Example: "a\0--dev\0" gives
        // {"a","--dev"}, and start then steps past the trailing NUL to 8, which ends the loop.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Made absolute against the working directory, "." and ".." removed, and
// every symbolic link of the part that exists resolved.
fs::path normalised(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // Without an absolute form the path cannot be compared, so callers get an empty path and
    // reject it.
    if (ec) return {};
    fs::path out = fs::weakly_canonical(abs.lexically_normal(), ec);
    // weakly_canonical resolves links only over the leading part that exists; on error the lexical
    // form is used, so a comparison can still happen.
    if (ec) out = abs.lexically_normal();
    // "folder/" names the folder itself, not a child with an empty name.
    while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

}  // namespace

std::string HelperFiles::homeFolder(const EnvLookup& env) {
    // An empty HOME counts as unset and falls through to the password database.
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    // The entry's strings must fit in 16 KiB; when they do not, or there is no entry, the result
    // is empty.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

EnvLookup processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // Looks up the live environment on each call rather than a snapshot, and copies the value
        // out.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

bool HelperMode::devIn(const std::vector<std::string>& args) {
    // Only an exact match counts, so "--dev=1" does not; the program path is checked too.
    return std::ranges::any_of(args, [](const std::string& a) { return a == "--dev"; });
}

bool HelperMode::dev() {
    // Computed once under the static's initialisation; later calls never reread the command line.
    static const bool value = devIn(processArguments());
    return value;
}

std::string HelperFiles::defaultFolder() { return HelperMode::dev() ? "Tolvekara" : "Tolvekara-prod"; }

fs::path HelperFiles::rootFor(const EnvLookup& env, bool dev) {
    // TK_DATA_DIR takes priority over XDG and HOME; if making it absolute fails, the raw value is
    // returned as given.
    if (auto dir = env("TK_DATA_DIR"); dir && !dir->empty()) {
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(*dir), ec);
        return ec ? fs::path(*dir) : abs;
    }
    const char* folder = dev ? "Tolvekara" : "Tolvekara-prod";
    // An empty or relative XDG_DATA_HOME is ignored, as the XDG rules say.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / folder;
    std::string home = HelperFiles::homeFolder(env);
    // An empty root tells the ...Under functions that no location exists.
    if (home.empty()) return {};
    return fs::path(home) / ".local" / "share" / folder;
}

const fs::path& HelperFiles::root() {
    static const fs::path value = rootFor(processEnvironment(), HelperMode::dev());
    return value;
}

FsResult<fs::path> HelperFiles::dirUnder(const fs::path& base, std::string_view name) {
    if (base.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    // name may span several levels, so "tmp/ocr" makes base/tmp and then base/tmp/ocr.
    fs::path target = base / fs::path(name);
    // Every level from the top down, so that each folder made here gets 0700.
    fs::path sofar;
    for (const auto& part : target) {
        sofar /= part;
        // The root of an absolute path is never created or checked. Example: "/home/u/.local"
        // visits "/home", "/home/u" and "/home/u/.local".
        if (sofar == sofar.root_path()) continue;
        if (::mkdir(sofar.c_str(), 0700) == 0) {
            // The umask may have narrowed the mode asked for.
            if (::chmod(sofar.c_str(), 0700) != 0) return std::unexpected(lastError());
            continue;
        }
        // An existing level is accepted only if stat, which follows links, reports a directory;
        // its mode is left as found.
        if (errno != EEXIST) return std::unexpected(lastError());
        struct stat st {};
        if (::stat(sofar.c_str(), &st) != 0) return std::unexpected(lastError());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    // Narrows the target's mode even when the target already existed with wider access.
    if (::chmod(target.c_str(), 0700) != 0) return std::unexpected(lastError());
    return target;
}

FsResult<fs::path> HelperFiles::dir(std::string_view name) { return dirUnder(root(), name); }

// Temporary folders live under root/tmp, which clearTemp and prepare remove whole.
FsResult<fs::path> HelperFiles::tempDir(std::string_view name) { return dir("tmp/" + std::string(name)); }

FsResult<void> HelperFiles::clearTempUnder(const fs::path& base) {
    if (base.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    fs::remove_all(base / "tmp", ec);  // absent is not an error
    if (ec) return std::unexpected(ec);
    return {};
}

FsResult<void> HelperFiles::clearTemp() { return clearTempUnder(root()); }

FsResult<void> HelperFiles::prepareUnder(const fs::path& base) {
    // Creates tk before cd and both before tmp is wiped; a failure on tk stops before cd is tried.
    if (auto r = dirUnder(base, "tk"); !r) return std::unexpected(r.error());
    if (auto r = dirUnder(base, "cd"); !r) return std::unexpected(r.error());
    return clearTempUnder(base);
}

FsResult<void> HelperFiles::prepare() { return prepareUnder(root()); }

FsResult<void> HelperFiles::writePrivate(std::span<const std::uint8_t> bytes, const fs::path& to) {
    fs::path folder = to.parent_path();
    // For a bare file name, the temporary file goes beside it in the working directory.
    if (folder.empty()) folder = ".";
    // Example: /d/state.json gives the template /d/.state.json.XXXXXX. The leading dot hides the
    // file, and keeping it in the same folder keeps the rename on one filesystem.
    std::string tmpl = (folder / ("." + to.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file with mode 0600, so no other user ever sees it.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(lastError());
    // Closes the descriptor if it is still open and removes the temporary file, so a failed write
    // leaves the target as it was.
    auto fail = [&](std::error_code ec) -> FsResult<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmpl.c_str());
        return std::unexpected(ec);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried, and short writes loop until every byte
            // is out.
            if (errno == EINTR) continue;
            return fail(lastError());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(lastError());
    if (::close(fd) != 0) {
        // fd is cleared before fail runs so the descriptor is not closed a second time.
        fd = -1;
        return fail(lastError());
    }
    fd = -1;
    // rename replaces any existing target in one step, so a reader sees either the old file or the
    // new one, whole.
    if (::rename(tmpl.c_str(), to.c_str()) != 0) return fail(lastError());
    // The rename itself survives a power loss once the folder is flushed.
    if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (::chmod(to.c_str(), 0600) != 0) return std::unexpected(lastError());
    return {};
}

bool HelperFiles::isDirectChild(std::string_view path, const fs::path& folder) {
    if (path.empty()) return false;
    fs::path p = normalised(fs::path(path));
    fs::path f = normalised(folder);
    if (p.empty() || f.empty() || !p.has_filename()) return false;
    // Compares bytes after both sides are normalised, so a link inside path that leads out of
    // folder fails. Example: folder /r/in with path /r/in/../in/a.png becomes /r/in/a.png and
    // matches; /r/in/sub/a.png does not.
    return p.parent_path().native() == f.native();
}

bool HelperFiles::isOutboxBlobUnder(std::string_view path, const fs::path& base) {
    if (path.empty() || base.empty()) return false;
    fs::path p = normalised(fs::path(path));
    fs::path outbox = normalised(base / "tk" / "outbox");
    if (p.empty() || outbox.empty() || !p.has_filename()) return false;
    // Exactly one folder level lies between outbox and the file. /r/tk/outbox/x/y.bin passes,
    // while /r/tk/outbox/y.bin and /r/tk/outbox/x/z/y.bin do not.
    return p.parent_path().parent_path().native() == outbox.native() && p.extension().native() == ".bin";
}

bool HelperFiles::isOutboxBlob(std::string_view path) { return isOutboxBlobUnder(path, root()); }

}  // namespace tolvek
