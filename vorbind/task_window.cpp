// The task dialog of the first-generation framework: window title, main instruction beside the error
// or warning icon, content, the command link "See bound error/exception", additional information
// behind an expander, a footer with the information icon, and Close.
#include "dialog_windows.h"

namespace vorbind::dialog {
namespace {

constexpr const char* kLinkText = "See bound error/exception";
constexpr const char* kShowMore = "Show additional information.";
constexpr const char* kShowLess = "Hide additional information.";

enum Response { kResponseClose = 0, kResponseLink = 1 };

struct TaskWindow {
    Session* session = nullptr;
    GtkWidget* dialog = nullptr;
    LayoutReport layout;
};

GtkWidget* WrappedLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_can_focus(label, FALSE);
    return label;
}

void OnExpanded(GObject* expander, GParamSpec*, gpointer data) {
    auto* window = static_cast<TaskWindow*>(data);
    const bool expanded = gtk_expander_get_expanded(GTK_EXPANDER(expander));
    gtk_expander_set_label(GTK_EXPANDER(expander), expanded ? kShowLess : kShowMore);
    window->layout.SetState("expanded", expanded ? "1" : "0");
    window->layout.SetState("expander-label", expanded ? kShowLess : kShowMore);
    window->layout.WriteWhenDrawn(window->dialog);
}

void OnResponse(GtkDialog*, gint response, gpointer data) {
    auto* window = static_cast<TaskWindow*>(data);
    const Result result = response == kResponseLink ? Result::Link : Result::Closed;
    gtk_widget_destroy(window->dialog);
    window->session->Finish(result);
    delete window;
}

}  // namespace

void ShowTaskWindow(const protocol::Contents& contents, Session& session) {
    auto* window = new TaskWindow;
    window->session = &session;
    const auto text = [&contents](const char* name) {
        const std::string* value = contents.Find(name);
        return value ? ValidUtf8(*value) : std::string();
    };
    const std::string title = text("title");
    const std::string instruction = text("instruction");
    const std::string iconKind = text("icon");
    const std::string body = text("content");
    const std::string expanded = text("expanded");
    const std::string footer = text("footer");
    const bool hasLink = text("link") == "1";

    GtkWidget* dialog = gtk_dialog_new();
    window->dialog = dialog;
    const char* iconName = iconKind == "warning"       ? "dialog-warning"
                           : iconKind == "information" ? "dialog-information"
                                                       : "dialog-error";
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(dialog), iconName);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(dialog), 6);
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_box_set_spacing(GTK_BOX(content), 10);

    // Icon beside the main instruction and the content.
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    GtkWidget* icon = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(top), icon, FALSE, FALSE, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* instructionLabel = WrappedLabel(instruction);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_scale_new(1.35));
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    gtk_label_set_attributes(GTK_LABEL(instructionLabel), attributes);
    pango_attr_list_unref(attributes);
    gtk_box_pack_start(GTK_BOX(texts), instructionLabel, FALSE, FALSE, 0);
    GtkWidget* contentLabel = WrappedLabel(body);
    gtk_box_pack_start(GTK_BOX(texts), contentLabel, FALSE, FALSE, 0);

    // The command link: a flat button with an arrow, a larger text, enabled only for a bound
    // exception.
    GtkWidget* link = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(link), GTK_RELIEF_NONE);
    GtkWidget* linkBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(linkBox), gtk_image_new_from_icon_name("go-next", GTK_ICON_SIZE_LARGE_TOOLBAR), FALSE,
                       FALSE, 0);
    GtkWidget* linkLabel = gtk_label_new(kLinkText);
    PangoAttrList* linkAttributes = pango_attr_list_new();
    pango_attr_list_insert(linkAttributes, pango_attr_scale_new(1.15));
    gtk_label_set_attributes(GTK_LABEL(linkLabel), linkAttributes);
    pango_attr_list_unref(linkAttributes);
    gtk_box_pack_start(GTK_BOX(linkBox), linkLabel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(link), linkBox);
    gtk_widget_set_halign(link, GTK_ALIGN_START);
    gtk_widget_set_margin_top(link, 4);
    gtk_widget_set_sensitive(link, hasLink);
    g_signal_connect_swapped(link, "clicked", G_CALLBACK(+[](GtkDialog* d) { gtk_dialog_response(d, kResponseLink); }),
                             dialog);
    gtk_box_pack_start(GTK_BOX(texts), link, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(top), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), top, FALSE, FALSE, 0);

    // Additional information behind the expander, whose label tells what a click will do.
    GtkWidget* expander = gtk_expander_new(kShowMore);
    GtkWidget* expandedLabel = WrappedLabel(expanded);
    gtk_widget_set_margin_top(expandedLabel, 6);
    gtk_widget_set_margin_start(expandedLabel, 18);
    gtk_container_add(GTK_CONTAINER(expander), expandedLabel);
    g_signal_connect(expander, "notify::expanded", G_CALLBACK(OnExpanded), window);
    gtk_box_pack_start(GTK_BOX(content), expander, FALSE, FALSE, 0);
    // With nothing to add (no trace, file, line or details) a task dialog offers no expander.
    if (expanded.empty()) gtk_widget_set_no_show_all(expander, TRUE);

    // Footer with the information icon, under a rule as in a task dialog.
    gtk_box_pack_start(GTK_BOX(content), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    GtkWidget* footerBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(footerBox), gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_MENU),
                       FALSE, FALSE, 0);
    GtkWidget* footerLabel = WrappedLabel(footer);
    gtk_box_pack_start(GTK_BOX(footerBox), footerLabel, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), footerBox, FALSE, FALSE, 0);

    GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", kResponseClose);
    gtk_widget_set_can_default(close, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kResponseClose);

    window->layout.AddWidget("window", dialog);
    window->layout.AddWidget("link", link);
    window->layout.AddWidget("expander", expander);
    window->layout.AddWidget("expanded", expandedLabel);
    window->layout.AddWidget("close", close);
    window->layout.AddText("title", title);
    window->layout.AddText("instruction", instruction);
    window->layout.AddText("content", body);
    window->layout.AddText("link", kLinkText);
    window->layout.AddText("expanded", expanded);
    window->layout.AddText("footer", footer);
    window->layout.AddText("icon", iconName);
    window->layout.SetState("expanded", "0");
    window->layout.SetState("expander-label", kShowMore);

    g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), window);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(close);
    gtk_window_present(GTK_WINDOW(dialog));
    window->layout.WriteWhenDrawn(dialog);
}

}  // namespace vorbind::dialog
