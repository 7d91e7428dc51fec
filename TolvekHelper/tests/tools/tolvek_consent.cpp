// tolvek-consent: the owner's consent of the real secure store, for the
// tests that run it as an ordinary user against the real polkit daemon.
//
//   tolvek-consent ask <folder> <reason>
//     Opens the secure store (software keys) over <folder>, waits for one
//     line on standard input (so that a test can start an authentication
//     agent for this process first), asks the store's `authenticate` with
//     <reason> and prints "ok" or "<code> <detail>" as one line.
//
//   tolvek-consent cancel-agent <pid> <locale>
//     An authentication agent for process <pid> that shows nothing: each
//     request prints "prompt: <message>" (the message polkitd chose for
//     <locale>) and is answered the way a person's "Cancel" click is. Prints
//     "ready" once registered; ends when standard input closes.

#include <gio/gio.h>
#include <polkit/polkit.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "TolvekHelper/secure_store/authenticator.hpp"
#include "TolvekHelper/secure_store/key_agreement.hpp"
#include "TolvekHelper/secure_store/secure_enclave_store.hpp"

namespace {

namespace fs = std::filesystem;

int ask(const fs::path& folder, const std::string& reason) {
    auto store = tolvek::SecureEnclaveStore::open(folder / "cd", folder / "tmp",
                                                  tolvek::makeSoftwareKeyAgreement(folder / "machine.key"),
                                                  tolvek::makePolkitAuthenticator());
    if (!store) {
        std::cout << store.error().code << ' ' << store.error().detail << std::endl;
        return 1;
    }
    std::string go;
    std::getline(std::cin, go);
    auto answer = (*store)->authenticate(reason);
    if (answer)
        std::cout << "ok" << std::endl;
    else
        std::cout << answer.error().code << ' ' << answer.error().detail << std::endl;
    return 0;
}

constexpr char agentXml[] =
    "<node><interface name='org.freedesktop.PolicyKit1.AuthenticationAgent'>"
    "<method name='BeginAuthentication'>"
    "<arg type='s' name='action_id' direction='in'/><arg type='s' name='message' direction='in'/>"
    "<arg type='s' name='icon_name' direction='in'/><arg type='a{ss}' name='details' direction='in'/>"
    "<arg type='s' name='cookie' direction='in'/><arg type='a(sa{sv})' name='identities' direction='in'/>"
    "</method>"
    "<method name='CancelAuthentication'><arg type='s' name='cookie' direction='in'/></method>"
    "</interface></node>";
constexpr char agentPath[] = "/org/tolvek/test/CancelAgent";

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "BeginAuthentication") == 0) {
        const gchar* message = nullptr;
        g_variant_get_child(params, 1, "&s", &message);
        std::cout << "prompt: " << (message ? message : "") << std::endl;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                   "cancelado");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

gboolean onInput(GIOChannel*, GIOCondition, gpointer loop) {
    char buf[64];
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

int cancelAgent(int pid, const std::string& locale) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::cerr << "cancel-agent: " << error->message << std::endl;
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(agentXml, nullptr);
    const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, agentPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);

    PolkitAuthority* authority = polkit_authority_get_sync(nullptr, &error);
    PolkitSubject* subject = polkit_unix_process_new_for_owner(pid, 0, -1);
    if (!authority || !polkit_authority_register_authentication_agent_sync(authority, subject, locale.c_str(),
                                                                           agentPath, nullptr, &error)) {
        std::cerr << "cancel-agent: " << (error ? error->message : "?") << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, loop);
    g_main_loop_run(loop);
    g_io_channel_unref(input);
    g_main_loop_unref(loop);
    g_object_unref(subject);
    g_object_unref(authority);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ask" && argc == 4) return ask(argv[2], argv[3]);
    if (mode == "cancel-agent" && argc == 4) return cancelAgent(std::atoi(argv[2]), argv[3]);
    std::cerr << "uso: tolvek-consent ask <carpeta> <razón> | cancel-agent <pid> <locale>\n";
    return 2;
}
