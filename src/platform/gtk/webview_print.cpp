// Silent printing: a page's window.print() printed without the dialog, to
// the window's chosen printer or the system's default one.
//
// The printer is looked up first (the print backends are asked
// asynchronously, so the window never waits), then its details (its own
// default paper: a receipt printer's roll, not the locale's A4 or Letter);
// then the print operation runs with print settings that name it and that
// paper. The first of "finished", "failed" and the
// time-out is the outcome; later ones are ignored.
#include <memory>
#include <string>

#include <gtk/gtkunixprint.h>

#include "platform/gtk/webview_core.h"

namespace kv::platform::webview::detail {

namespace {

// One silent print from the request to its outcome. Owned by the callbacks
// that may still run: it lives until the last of them lets go.
struct PrintJob : std::enable_shared_from_this<PrintJob> {
  Core* core = nullptr;
  std::uint64_t window_id = 0;
  std::string wanted;  // empty: the default printer
  WebKitPrintOperation* operation = nullptr;
  std::string found;   // the printer's name once found
  GtkPrinter* printer = nullptr;
  gulong details_handler = 0;
  bool lookup_done = false;
  bool decided = false;
  guint timer = 0;

  ~PrintJob() {
    if (timer) g_source_remove(timer);
    if (printer) {
      if (details_handler) g_signal_handler_disconnect(printer, details_handler);
      g_object_unref(printer);
    }
    if (operation) g_object_unref(operation);
  }
};

// The reference the GLib callbacks hold.
using JobRef = std::shared_ptr<PrintJob>;
JobRef* hold(const JobRef& job) { return new JobRef(job); }
void release(gpointer data) { delete static_cast<JobRef*>(data); }
void release_closure(gpointer data, GClosure*) { release(data); }

void on_finished(WebKitPrintOperation*, gpointer data);
void on_failed(WebKitPrintOperation*, GError* error, gpointer data);

void decide(PrintJob& job, bool ok, std::string error) {
  if (job.decided) return;
  job.decided = true;
  const JobRef keep = job.shared_from_this();  // the handlers below hold the other references
  if (job.timer) {
    g_source_remove(job.timer);
    job.timer = 0;
  }
  if (job.printer && job.details_handler) {
    g_signal_handler_disconnect(job.printer, job.details_handler);
    job.details_handler = 0;
  }
  if (job.operation) {
    g_signal_handlers_disconnect_matched(job.operation, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_finished), nullptr);
    g_signal_handlers_disconnect_matched(job.operation, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_failed), nullptr);
  }
  WindowRecord* record = job.core->find(job.window_id);
  if (!record || !record->silent_printing || !record->silent_printing->on_outcome) return;
  auto callback = record->silent_printing->on_outcome;  // it may close the window
  callback(job.core->handle(*record), PrintOutcome{ok, std::move(error)});
}

gboolean on_time_out(gpointer data) {
  PrintJob& job = **static_cast<JobRef*>(data);
  job.timer = 0;
  decide(job, false, "the print system did not answer in time");
  return G_SOURCE_REMOVE;
}

void on_finished(WebKitPrintOperation*, gpointer data) { decide(**static_cast<JobRef*>(data), true, {}); }

void on_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  decide(**static_cast<JobRef*>(data), false, error && error->message ? error->message : "printing failed");
}

void start_printing(const JobRef& job) {
  if (job->decided) return;
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, job->found.c_str());
  webkit_print_operation_set_print_settings(job->operation, settings);
  g_object_unref(settings);
  // The printer's own default paper, when its description names one;
  // otherwise GTK's default (the locale's) stays.
  if (job->printer && gtk_printer_has_details(job->printer)) {
    if (GtkPageSetup* page = gtk_printer_get_default_page_size(job->printer)) {
      webkit_print_operation_set_page_setup(job->operation, page);
      g_object_unref(page);
    }
  }
  g_signal_connect_data(job->operation, "finished", G_CALLBACK(on_finished), hold(job), release_closure,
                        GConnectFlags{});
  g_signal_connect_data(job->operation, "failed", G_CALLBACK(on_failed), hold(job), release_closure,
                        GConnectFlags{});
  webkit_print_operation_print(job->operation);
}

// The printer's details have come (or could not be had: the paper is then
// GTK's default; the print itself may still work).
void on_details(GtkPrinter* printer, gboolean, gpointer data) {
  const JobRef job = *static_cast<JobRef*>(data);
  if (job->details_handler) {
    g_signal_handler_disconnect(printer, job->details_handler);  // releases data
    job->details_handler = 0;
  }
  start_printing(job);
}

void printer_found(const JobRef& job, GtkPrinter* printer) {
  job->printer = GTK_PRINTER(g_object_ref(printer));
  if (gtk_printer_has_details(printer)) {
    start_printing(job);
    return;
  }
  job->details_handler = g_signal_connect_data(printer, "details-acquired", G_CALLBACK(on_details), hold(job),
                                               release_closure, GConnectFlags{});
  gtk_printer_request_details(printer);
}

// Called for each printer the backends know; TRUE stops the enumeration.
gboolean on_printer(GtkPrinter* printer, gpointer data) {
  PrintJob& job = **static_cast<JobRef*>(data);
  if (job.decided || job.lookup_done) return TRUE;
  const char* name = gtk_printer_get_name(printer);
  const bool match = job.wanted.empty() ? gtk_printer_is_default(printer) != FALSE
                                        : (name && job.wanted == name);
  if (!match) return FALSE;
  job.lookup_done = true;
  job.found = name ? name : "";
  printer_found(*static_cast<JobRef*>(data), printer);
  return TRUE;
}

// The enumeration has ended (every backend answered, or on_printer stopped it).
void on_enumeration_done(gpointer data) {
  PrintJob& job = **static_cast<JobRef*>(data);
  if (!job.lookup_done && !job.decided) {
    job.lookup_done = true;
    decide(job, false,
           job.wanted.empty() ? std::string("no default printer is set") : "no printer named \"" + job.wanted + "\"");
  }
  release(data);
}

gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  WindowRecord* record = link->core->find(link->id);
  if (!record || !record->silent_printing) return FALSE;  // the print dialog, as usual
  auto job = std::make_shared<PrintJob>();
  job->core = link->core;
  job->window_id = record->id;
  job->wanted = record->silent_printing->printer;
  job->operation = WEBKIT_PRINT_OPERATION(g_object_ref(operation));
  const char* uri = webkit_web_view_get_uri(view);
  if (record->navigation_filter && !record->navigation_filter(uri ? uri : "")) {
    decide(*job, false, "only the application's own pages may print");
    return TRUE;
  }
  const auto ms = record->silent_printing->answer_within.count();
  job->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, ms > 0 ? static_cast<guint>(ms) : 1u, on_time_out, hold(job),
                                  release);
  gtk_enumerate_printers(on_printer, hold(job), on_enumeration_done, FALSE);
  return TRUE;
}

}  // namespace

void connect_print_signal(Core& core, WindowRecord& record) {
  if (!record.silent_printing) return;
  g_signal_connect_data(record.view, "print", G_CALLBACK(on_print), new WindowLink{&core, record.id},
                        free_window_link, GConnectFlags{});
}

}  // namespace kv::platform::webview::detail
