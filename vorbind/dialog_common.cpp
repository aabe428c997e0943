/*
 * Collects the widgets, texts, states and list rows of a dialog and, when
 * VORBIND_DIALOG_LAYOUT_FILE names a file, writes them there as a line-based report. Adding and
 * setting only store entries; positions and sizes are read from GTK when the report is written.
 * They are meaningful only once the window is laid out, so WriteWhenDrawn waits for a draw and
 * then runs Write from an idle callback. A separate helper turns arbitrary bytes into valid UTF-8.
 */
#include <cstdio>
#include <cstdlib>

#include "dialog_windows.h"

namespace vorbind::dialog {

std::string ValidUtf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

// Keeps only the pointer, so the widget must still exist when Write queries it.
void LayoutReport::AddWidget(const char* name, GtkWidget* widget) { m_widgets.push_back({name, widget}); }

void LayoutReport::AddText(const char* name, const std::string& text) { m_texts.emplace_back(name, text); }

// A name holds one value: setting it again overwrites in place, whereas AddText appends another
// entry.
void LayoutReport::SetState(const char* name, const std::string& value) {
    for (auto& state : m_states) {
        if (state.first == name) {
            state.second = value;
            return;
        }
    }
    m_states.emplace_back(name, value);
}

// Drops the rows of every list, not just one.
void LayoutReport::ClearRows() { m_rows.clear(); }

void LayoutReport::AddRow(const char* list, const std::string& text) { m_rows.emplace_back(list, text); }

namespace {

// Keeps each value on one line. The backslash is doubled so that a real line feed (written as \n)
// stays distinct from a typed backslash and n (written as \\n).
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void LayoutReport::Write(GtkWidget* toplevel) const {
    const char* target = std::getenv("VORBIND_DIALOG_LAYOUT_FILE");
    if (target == nullptr || *target == '\0') return;
    GdkWindow* window = gtk_widget_get_window(toplevel);
    // An unrealized toplevel has no GdkWindow and so no screen origin.
    if (window == nullptr) return;
    gint originX = 0;
    gint originY = 0;
    gdk_window_get_origin(window, &originX, &originY);

    std::string text;
    for (const auto& item : m_widgets) {
        gint x = 0;
        gint y = 0;
        gtk_widget_translate_coordinates(item.widget, toplevel, 0, 0, &x, &y);
        GtkAllocation allocation;
        gtk_widget_get_allocation(item.widget, &allocation);
        // Screen position is origin plus offset: origin 100,50 and offset 10,20 give 110 70.
        // Width, height, then the sensitive and visible flags follow.
        text += "widget " + item.name + ' ' + std::to_string(originX + x) + ' ' + std::to_string(originY + y) + ' ' +
                std::to_string(allocation.width) + ' ' + std::to_string(allocation.height) + ' ' +
                (gtk_widget_is_sensitive(item.widget) ? '1' : '0') + ' ' +
                (gtk_widget_get_mapped(item.widget) && gtk_widget_get_child_visible(item.widget) ? '1' : '0') + '\n';
    }
    for (const auto& [name, value] : m_texts)
        text += "text " + name + ' ' + Escape(value) + '\n';
    for (const auto& [name, value] : m_states)
        text += "state " + name + ' ' + Escape(value) + '\n';
    for (const auto& [list, value] : m_rows)
        text += "row " + list + ' ' + Escape(value) + '\n';
    text += "ready\n";

    // Renaming a finished sibling file replaces the target in one step, so a reader does not open
    // it half written.
    const std::string temporary = std::string(target) + ".tmp";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        std::rename(temporary.c_str(), target);
    }
}

void LayoutReport::WriteWhenDrawn(GtkWidget* toplevel) {
    if (std::getenv("VORBIND_DIALOG_LAYOUT_FILE") == nullptr) return;
    // One report after the next frame has been drawn, when every allocation is final.
    struct Pending {
        LayoutReport* report;
        GtkWidget* toplevel;
        gulong handler;
    };
    // On the heap because it outlives this call; the idle callback deletes it. The report and
    // toplevel must live until then.
    auto* pending = new Pending{this, toplevel, 0};
    pending->handler = g_signal_connect_after(toplevel, "draw",
                                              G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
                                                  auto* p = static_cast<Pending*>(data);
                                                  // Disconnecting first makes later draws schedule no
                                                  // further report.
                                                  g_signal_handler_disconnect(widget, p->handler);
                                                  g_idle_add(
                                                      [](gpointer d) -> gboolean {
                                                          auto* q = static_cast<Pending*>(d);
                                                          q->report->Write(q->toplevel);
                                                          delete q;
                                                          return G_SOURCE_REMOVE;
                                                      },
                                                      p);
                                                  // FALSE lets other draw handlers run.
                                                  return FALSE;
                                              }),
                                              pending);
    gtk_widget_queue_draw(toplevel);
}

}  // namespace vorbind::dialog
