// tolvek-helper: the vault agent that the web application talks to.
#include <string>
#include <vector>

#include "TolvekHelper/shell/desktop.hpp"
#include "TolvekHelper/shell/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return tolvek::helperMain(args, tolvek::desktopParts(args));
}
