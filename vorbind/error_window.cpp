// The error dialog: the controls of the framework's error dialog resource (heading, "Information"
// with the property list and the details box, "Call Stack Tracing" with the trace list, and the
// buttons "Copy to Clipboard", "Close" and "Inner Exception >>") with their texts, order, grouping
// and proportions. Close is the default button, so that Return never walks on by accident; the icon
// follows the priority; long texts wrap or end in an ellipsis with the whole text in a tooltip; the
// lists and the details box grow with the window.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dialog_windows.h"

namespace vorbind::dialog {
namespace {

// The resource is laid out in dialog units of an 8-point dialog font: 1.75 pixels across and 1.625
// pixels down at 96 dpi. Sizes below keep its proportions.
constexpr double kUnitX = 1.75;
constexpr double kUnitY = 1.625;
int Across(double units) { return static_cast<int>(std::lround(units * kUnitX)); }
int Down(double units) { return static_cast<int>(std::lround(units * kUnitY)); }

enum Response { kResponseClose = 0, kResponseInner = 1, kResponseCopy = 2 };

// The property list's model: label, value, and the value as tooltip markup.
enum PropertyColumn { kPropertyLabel = 0, kPropertyValue = 1, kPropertyTooltip = 2 };

// Lines of the details box shown without scrolling before the user makes the window larger.
constexpr int kDetailsMaxInitialLines = 10;
// Rows of the trace list shown likewise.
constexpr int kTraceMaxInitialRows = 6;

// The stock icon for a priority, by its display name, so that the priority shows at a glance: a stop
// sign where the program cannot go on, an exclamation mark for a critical error, the error sign for
// an error, the warning sign for a warning, a failing computer for a broken debug assertion (the
// program's own check). A priority that this program does not know looks like an error.
const char* IconForPriority(const std::string& priority) {
    if (priority == "Fatal error") return "process-stop";
    if (priority == "Critical error") return "emblem-important";
    if (priority == "Warning") return "dialog-warning";
    if (priority == "Debug assertion failure") return "computer-fail";
    return "dialog-error";
}

struct ErrorWindow {
    Session* session = nullptr;
    GtkWidget* dialog = nullptr;
    std::vector<std::pair<std::string, std::string>> properties;
    std::string details;
    std::vector<std::string> traceLines;
    LayoutReport layout;
    bool resized = false;  // a new size has not been reported yet

    // Label, ": ", value and CR LF per property; the details; then the trace lines.
    std::string ClipboardText() const {
        std::string text;
        for (const auto& [label, value] : properties)
            text += label + ": " + value + "\r\n";
        text += "\r\nDetails:\r\n" + details + "\r\n";
        text += "\r\nCall Stack Trace:\r\n";
        for (const auto& line : traceLines)
            text += line + "\r\n";
        return text;
    }
};

GtkWidget* Scrolled(GtkWidget* child, int width, int height) {
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    // Real scroll bars, as a native report shows them: overlay indicators appear only on hover, so
    // a user would not see that there is more.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
    gtk_widget_set_size_request(scrolled, width, height);
    gtk_container_add(GTK_CONTAINER(scrolled), child);
    return scrolled;
}

GtkWidget* Group(const char* title, GtkWidget* content) {
    GtkWidget* frame = gtk_frame_new(title);
    gtk_container_set_border_width(GTK_CONTAINER(content), 8);
    gtk_container_add(GTK_CONTAINER(frame), content);
    return frame;
}

GtkTreeViewColumn* AddColumn(GtkWidget* view, const char* title, int column, int width) {
    // Rows as dense as a native report list, so that the seven properties fit without scrolling.
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    g_object_set(renderer, "ypad", 0, nullptr);
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(title, renderer, "text", column, nullptr);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, width);
    gtk_tree_view_column_set_alignment(col, 0.0F);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
    return col;
}

// Lines of a text as the details box breaks it (CR LF or LF).
int CountLines(const std::string& text) {
    int lines = 1;
    for (char c : text) {
        if (c == '\n') ++lines;
    }
    return lines;
}

int LineHeight(GtkWidget* widget) {
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, "Xg");
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return height;
}

int TextWidth(GtkWidget* widget, const std::string& text) {
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    return width;
}

void OnResponse(GtkDialog*, gint response, gpointer data) {
    auto* window = static_cast<ErrorWindow*>(data);
    if (response == kResponseCopy) {
        window->session->CopyToClipboard(GTK_WINDOW(window->dialog), window->ClipboardText());
        window->layout.SetState("copied", "1");
        window->layout.Write(window->dialog);
        return;
    }
    // The close box and Escape arrive as GTK_RESPONSE_DELETE_EVENT: they count as "Close".
    const Result result = response == kResponseInner ? Result::Inner : Result::Closed;
    gtk_widget_destroy(window->dialog);
    window->session->Finish(result);
    delete window;
}

}  // namespace

void ShowErrorWindow(const protocol::Contents& contents, Session& session) {
    auto* window = new ErrorWindow;
    window->session = &session;
    std::string title;
    std::string heading;
    bool hasInner = false;
    const std::string* pendingLabel = nullptr;
    for (const auto& [name, value] : contents.records) {
        if (name == "title") {
            title = ValidUtf8(value);
        } else if (name == "heading") {
            heading = ValidUtf8(value);
        } else if (name == "details") {
            window->details = ValidUtf8(value);
        } else if (name == "label") {
            pendingLabel = &value;
        } else if (name == "value") {
            window->properties.emplace_back(pendingLabel ? ValidUtf8(*pendingLabel) : std::string(), ValidUtf8(value));
            pendingLabel = nullptr;
        } else if (name == "trace") {
            window->traceLines.push_back(ValidUtf8(value));
        } else if (name == "inner") {
            hasInner = value == "1";
        }
    }

    std::string priority = title;
    for (const auto& [label, value] : window->properties) {
        if (label == "Priority") priority = value;
    }
    const char* iconName = IconForPriority(priority);

    GtkWidget* dialog = gtk_dialog_new();
    window->dialog = dialog;
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(dialog), iconName);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_set_spacing(GTK_BOX(content), Down(6));
    gtk_container_set_border_width(GTK_CONTAINER(dialog), 6);
    gtk_container_set_border_width(GTK_CONTAINER(content), 6);

    // Icon and heading, the heading in a 16-point font of the dialog's own face.
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, Across(15));
    GtkWidget* icon = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), Down(20));
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(top), icon, FALSE, FALSE, 0);
    GtkWidget* headingLabel = gtk_label_new(heading.c_str());
    PangoFontDescription* font = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(headingLabel), GTK_STATE_FLAG_NORMAL, "font", &font, nullptr);
    PangoFontDescription* big = font ? pango_font_description_copy(font) : pango_font_description_new();
    pango_font_description_set_size(big, 16 * PANGO_SCALE);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_font_desc_new(big));
    gtk_label_set_attributes(GTK_LABEL(headingLabel), attributes);
    pango_attr_list_unref(attributes);
    pango_font_description_free(big);
    if (font) pango_font_description_free(font);
    // A long heading wraps within the dialog's width and ends in an ellipsis after three lines; the
    // whole text is in its tooltip.
    gtk_label_set_xalign(GTK_LABEL(headingLabel), 0.0F);
    gtk_label_set_line_wrap(GTK_LABEL(headingLabel), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(headingLabel), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_ellipsize(GTK_LABEL(headingLabel), PANGO_ELLIPSIZE_END);
    gtk_label_set_lines(GTK_LABEL(headingLabel), 3);
    gtk_label_set_width_chars(GTK_LABEL(headingLabel), 20);
    gtk_label_set_max_width_chars(GTK_LABEL(headingLabel), 20);
    gtk_widget_set_tooltip_text(headingLabel, heading.c_str());
    gtk_label_set_selectable(GTK_LABEL(headingLabel), TRUE);
    gtk_widget_set_can_focus(headingLabel, FALSE);
    gtk_widget_set_size_request(headingLabel, Across(270), Down(20));
    gtk_box_pack_start(GTK_BOX(top), headingLabel, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), top, FALSE, FALSE, 0);

    // "Information": the property list, "Details:" and the details box.
    GtkListStore* propertyStore = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    for (const auto& [label, value] : window->properties) {
        GtkTreeIter iter;
        gtk_list_store_append(propertyStore, &iter);
        gchar* tooltip = g_markup_escape_text(value.c_str(), -1);
        gtk_list_store_set(propertyStore, &iter, kPropertyLabel, label.c_str(), kPropertyValue, value.c_str(),
                           kPropertyTooltip, tooltip, -1);
        window->layout.AddRow("tooltip", tooltip);
        g_free(tooltip);
    }
    GtkWidget* propertyList = gtk_tree_view_new_with_model(GTK_TREE_MODEL(propertyStore));
    g_object_unref(propertyStore);
    gtk_tree_view_set_tooltip_column(GTK_TREE_VIEW(propertyList), kPropertyTooltip);
    const int listWidth = Across(290);
    // 80 pixels in the dialog font the layout was made for; this font may need more for the labels.
    int labelWidth = 80;
    for (const auto& property : window->properties) {
        labelWidth = std::max(labelWidth, TextWidth(propertyList, property.first) + 12);
    }
    AddColumn(propertyList, "Property", kPropertyLabel, labelWidth);
    // A value longer than its column ends in an ellipsis (the row's tooltip has all of it); the column
    // takes whatever width the window gains.
    GtkTreeViewColumn* valueColumn =
        AddColumn(propertyList, "Value", kPropertyValue, static_cast<int>(0.95 * listWidth) - labelWidth);
    gtk_tree_view_column_set_expand(valueColumn, TRUE);
    for (GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(valueColumn)); cells != nullptr;
         cells = g_list_delete_link(cells, cells)) {
        g_object_set(cells->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    }
    GtkWidget* information = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* propertyScroll = Scrolled(propertyList, listWidth, Down(96));
    // The seven rows fit without scrolling, whatever the theme's row height.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(propertyScroll), TRUE);
    gtk_box_pack_start(GTK_BOX(information), propertyScroll, FALSE, TRUE, 0);
    GtkWidget* detailsLabel = gtk_label_new("Details:");
    gtk_label_set_xalign(GTK_LABEL(detailsLabel), 0.0F);
    gtk_widget_set_margin_top(detailsLabel, 4);
    gtk_box_pack_start(GTK_BOX(information), detailsLabel, FALSE, FALSE, 0);
    GtkWidget* detailsView = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(detailsView), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(detailsView), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(detailsView), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(detailsView), 4);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(detailsView), 4);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(detailsView), 2);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(detailsView)), window->details.c_str(), -1);
    // At least the resource's height; taller, up to a limit, for details of more lines. Beyond that
    // the box scrolls, and it grows with the window.
    const int detailsLines = std::min(CountLines(window->details), kDetailsMaxInitialLines);
    const int detailsHeight = std::max(Down(48), detailsLines * LineHeight(detailsView) + 12);
    gtk_box_pack_start(GTK_BOX(information), Scrolled(detailsView, listWidth, detailsHeight), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), Group("Information", information), TRUE, TRUE, 0);

    // "Call Stack Tracing": one column, as wide as the first line; "Not available" and disabled when
    // there is no trace. A frame longer than the list ends in an ellipsis with the whole frame in the
    // row's tooltip, as every other long text here does: the column is never wider than the list
    // (room left for its vertical scroll bar), so no frame is cut at the window's edge, and it takes
    // whatever width the window gains.
    enum TraceColumn { kTraceText = 0, kTraceTooltip = 1 };
    GtkListStore* traceStore = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    const bool hasTrace = !window->traceLines.empty();
    const std::vector<std::string> rows = hasTrace ? window->traceLines : std::vector<std::string>{"Not available"};
    for (const auto& line : rows) {
        GtkTreeIter iter;
        gtk_list_store_append(traceStore, &iter);
        gchar* tooltip = g_markup_escape_text(line.c_str(), -1);
        gtk_list_store_set(traceStore, &iter, kTraceText, line.c_str(), kTraceTooltip, tooltip, -1);
        window->layout.AddRow("trace", line);
        window->layout.AddRow("trace-tooltip", tooltip);
        g_free(tooltip);
    }
    GtkWidget* traceList = gtk_tree_view_new_with_model(GTK_TREE_MODEL(traceStore));
    g_object_unref(traceStore);
    if (hasTrace) gtk_tree_view_set_tooltip_column(GTK_TREE_VIEW(traceList), kTraceTooltip);
    constexpr int kScrollBarRoom = 40;
    GtkTreeViewColumn* traceColumn = AddColumn(
        traceList, "Trace", kTraceText, std::min(TextWidth(traceList, rows.front()) + 16, listWidth - kScrollBarRoom));
    gtk_tree_view_column_set_expand(traceColumn, TRUE);
    for (GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(traceColumn)); cells != nullptr;
         cells = g_list_delete_link(cells, cells)) {
        g_object_set(cells->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        PangoEllipsizeMode mode = PANGO_ELLIPSIZE_NONE;
        g_object_get(cells->data, "ellipsize", &mode, nullptr);
        window->layout.AddText("trace-ellipsize", mode == PANGO_ELLIPSIZE_END ? "end" : "none");
    }
    gtk_widget_set_sensitive(traceList, hasTrace);
    GtkWidget* traceBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // As for the details: taller for a longer trace, up to a limit, then scrolling and growing with
    // the window. The extra pixels hold the column header.
    const int traceRows = std::min(static_cast<int>(rows.size()), kTraceMaxInitialRows);
    const int traceHeight = std::max(Down(54), traceRows * LineHeight(traceList) + 34);
    GtkWidget* traceScroll = Scrolled(traceList, listWidth, traceHeight);
    // The column fits the list, so a horizontal scroll bar would only hide the last row.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(traceScroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_box_pack_start(GTK_BOX(traceBox), traceScroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), Group("Call Stack Tracing", traceBox), TRUE, TRUE, 0);

    // Buttons: "Copy to Clipboard" on the left; "Close" and the default "Inner Exception >>" on the
    // right.
    GtkWidget* copy = gtk_button_new_with_label("Copy to Clipboard");
    gtk_button_set_image(GTK_BUTTON(copy), gtk_image_new_from_icon_name("edit-copy", GTK_ICON_SIZE_BUTTON));
    gtk_button_set_always_show_image(GTK_BUTTON(copy), TRUE);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), copy, kResponseCopy);
    GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", kResponseClose);
    GtkWidget* inner = gtk_dialog_add_button(GTK_DIALOG(dialog), "Inner Exception >>", kResponseInner);
    if (GtkWidget* box = gtk_widget_get_parent(copy); GTK_IS_BUTTON_BOX(box)) {
        gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(box), copy, TRUE);
        gtk_button_box_set_child_non_homogeneous(GTK_BUTTON_BOX(box), copy, TRUE);
        gtk_button_box_set_child_non_homogeneous(GTK_BUTTON_BOX(box), close, TRUE);
        gtk_button_box_set_child_non_homogeneous(GTK_BUTTON_BOX(box), inner, TRUE);
    }
    gtk_widget_set_size_request(copy, Across(84), -1);
    gtk_widget_set_size_request(close, Across(50), -1);
    gtk_widget_set_size_request(inner, Across(80), -1);
    gtk_widget_set_can_default(close, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kResponseClose);
    gtk_widget_set_sensitive(inner, hasInner);

    window->layout.AddWidget("window", dialog);
    window->layout.AddWidget("heading", headingLabel);
    window->layout.AddWidget("properties", propertyList);
    window->layout.AddWidget("details", detailsView);
    window->layout.AddWidget("trace", traceList);
    window->layout.AddWidget("trace-scroll", traceScroll);
    window->layout.AddWidget("trace-column", gtk_tree_view_column_get_button(traceColumn));
    window->layout.AddWidget("copy", copy);
    window->layout.AddWidget("close", close);
    window->layout.AddWidget("inner", inner);
    window->layout.AddWidget("icon", icon);
    window->layout.AddText("title", title);
    window->layout.AddText("heading", heading);
    window->layout.AddText("icon", iconName);
    if (gchar* tooltip = gtk_widget_get_tooltip_text(headingLabel)) {
        window->layout.AddText("heading-tooltip", tooltip);
        g_free(tooltip);
    }

    g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), window);
    // A resized window reports its new layout when it has been drawn with it. The handlers go with
    // the window, so nothing runs after it is destroyed.
    g_signal_connect(dialog, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<ErrorWindow*>(data)->resized = true;
                         return FALSE;
                     }),
                     window);
    g_signal_connect_after(dialog, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
                               auto* self = static_cast<ErrorWindow*>(data);
                               if (self->resized) {
                                   self->resized = false;
                                   // The window's size as the window system knows it, so that a
                                   // driver can tell this report from one of an earlier size.
                                   GdkWindow* own = gtk_widget_get_window(widget);
                                   self->layout.SetState("size", std::to_string(gdk_window_get_width(own)) + "x" +
                                                                     std::to_string(gdk_window_get_height(own)));
                                   self->layout.Write(widget);
                               }
                               return FALSE;
                           }),
                           window);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(close);
    // Nothing is selected until the user picks a row.
    gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(propertyList)));
    gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(traceList)));
    gtk_window_present(GTK_WINDOW(dialog));
    window->layout.WriteWhenDrawn(dialog);
}

}  // namespace vorbind::dialog
