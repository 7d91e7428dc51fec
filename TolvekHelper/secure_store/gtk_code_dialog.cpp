// The recovery-code prompt in GTK 3. The dialog runs on the thread that owns
// the default main context (the program's user-interface thread); a caller
// on another thread hands it over and waits. With no display it answers
// none, which the prompt reports as cancelled.

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TolvekHelper/secure_store/recovery_prompt.hpp"

namespace tolvek {
namespace {

constexpr char titleText[] = "Recuperar acceso en esta computadora";
constexpr char infoText[] = "Escribe tu Clave de Recuperación. Se usa solo en esta Mac y nunca se envía al servidor.";
constexpr char continueText[] = "Continuar";
constexpr char cancelText[] = "Cancelar";
constexpr char placeholderText[] = "Clave de Recuperación";

std::optional<SecureText> runDialog() {
    if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;

    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "%s", titleText);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", infoText);
    gtk_dialog_add_button(GTK_DIALOG(dialog), continueText, GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancelText, GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(dialog), titleText);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholderText);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_input_hints(GTK_ENTRY(entry), static_cast<GtkInputHints>(GTK_INPUT_HINT_NO_SPELLCHECK |
                                                                          GTK_INPUT_HINT_NO_EMOJI));
    gtk_widget_set_size_request(entry, 360, 24);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "entry { font-family: monospace; font-size: 13px; font-weight: normal; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(entry), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // GTK hides a placeholder while its entry has the focus, and this one
    // has it from the start: the hint also stands above the field, where it
    // stays in sight (and names the field for screen readers).
    GtkWidget* hint = gtk_label_new(placeholderText);
    gtk_label_set_xalign(GTK_LABEL(hint), 0.0f);
    gtk_label_set_mnemonic_widget(GTK_LABEL(hint), entry);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), hint);
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(dialog));

    std::optional<SecureText> typed;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT)
        typed = SecureText::from_text(gtk_entry_get_text(GTK_ENTRY(entry)));
    // The entry's buffer overwrites deleted text, so the field keeps no copy.
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return typed;
}

struct Handoff {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<SecureText> typed;
};

gboolean runOnOwner(gpointer data) {
    auto* handoff = static_cast<Handoff*>(data);
    std::optional<SecureText> typed = runDialog();
    std::lock_guard guard(handoff->mutex);
    handoff->typed = std::move(typed);
    handoff->finished = true;
    handoff->done.notify_one();
    return G_SOURCE_REMOVE;
}

class GtkCodeDialog final : public CodeDialog {
public:
    std::optional<SecureText> ask() override {
        GMainContext* context = g_main_context_default();
        // No user-interface thread runs: this thread may run the dialog.
        if (g_main_context_acquire(context)) {
            std::optional<SecureText> typed = runDialog();
            g_main_context_release(context);
            return typed;
        }
        Handoff handoff;
        g_main_context_invoke(context, runOnOwner, &handoff);
        std::unique_lock lock(handoff.mutex);
        handoff.done.wait(lock, [&] { return handoff.finished; });
        return std::move(handoff.typed);
    }
};

}  // namespace

std::shared_ptr<CodeDialog> gtkCodeDialog() { return std::make_shared<GtkCodeDialog>(); }

}  // namespace tolvek
