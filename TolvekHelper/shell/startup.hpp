#pragma once
// The agent's entry point and start sequence: command line, configuration,
// port probe, data folders, vault host, HTTP front, login item, recognition
// warm-up and status menu, in that order. Start-up errors end the process
// with one line on standard error and status 2.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvekHelper/http/server.hpp"
#include "TolvekHelper/shell/services.hpp"

namespace tolvek {

// True when a TCP connection to 127.0.0.1 on the port succeeds.
bool portTaken(std::uint16_t port);

// The first origin, when it is an http or https URL: the web application's page.
std::optional<std::string> webURLOf(const HelperConfig& config);

struct Helper {
    HelperConfig config;
    std::optional<std::string> webURL;
    std::shared_ptr<RequestHandler> host;
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<StatusMenu> statusMenu;
    ShellParts parts;
};

// Keeps the process's memory (session keys, opened documents) out of core
// files and out of reach of the user's other processes: not dumpable, and a
// core size limit of 0. With `TK_CORE_DUMPS` set to "1" both stay as
// inherited, for a developer chasing a crash, and one line says so. The
// first thing the program does.
void protectProcessMemory();

// The start sequence; returns only when it completed.
void startHelper(Helper& helper);

// The whole program: returns the exit status of the command-line switches
// (2, after one usage line, for an argument it does not know); after a
// successful start it serves until the process is ended.
int helperMain(const std::vector<std::string>& args, ShellParts parts);

}  // namespace tolvek
