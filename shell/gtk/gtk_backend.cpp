// The WebKitGTK backend object: what it holds, its main loop, and how it is made.
#include "shell/gtk/gtk_backend.hpp"

#include "shell/gtk/gtk_private.hpp"

namespace dovra::shell {

namespace gtk {

void PageHooks::view_created(App&, WebKitWebView*) {}

bool PageHooks::navigation_held() const {
  return false;
}

GtkBackend::GtkBackend(GtkOptions options, std::unique_ptr<PageHooks> hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {}

// The map compares plain std::string keys, so the label is copied for the lookup. The pointer
// stays good while other windows come and go, since std::map nodes do not move, and ends when this
// record is erased.
WindowRecord* GtkBackend::find(std::string_view label) {
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : &it->second;
}

int GtkBackend::run(App& app, std::function<std::optional<int>()> ready) {
  app_ = &app;
  struct First {
    GtkBackend* backend;
    std::function<std::optional<int>()> ready;
  };
  // ready is called from inside the main loop, so that gtk_main_quit has a loop to end. A status
  // from ready becomes run's result; nullopt leaves the loop running.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* first = static_cast<First*>(data);
        if (auto status = first->ready()) {
          first->backend->exit_status_ = *status;
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      new First{this, std::move(ready)}, [](gpointer data) { delete static_cast<First*>(data); });
  gtk_main();
  // The Quit menu item leaves exit_status_ as it was, so an ordinary quit cleans up, while a
  // failing status from ready skips the cleanup.
  if (exit_status_ == kExitOk) app.cleanup_before_exit();
  return exit_status_;
}

void GtkBackend::post(std::function<void()> task) {
  // Called on the thread that runs the main loop, the task runs at once, before post returns; from
  // another thread it is queued for the loop.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_posted_task(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<std::unique_ptr<Backend>, std::string> make_backend(
    GtkOptions options, std::unique_ptr<PageHooks> hooks) {
  // WM_CLASS is the program name and class; GTK sets the class from the name (capitalised) when
  // it starts, so the class is given after.
  if (!options.application_id.empty()) g_set_prgname(options.application_id.c_str());
  // gtk_init_check reports the failure to the caller, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open display");
  if (!options.application_id.empty()) gdk_set_program_class(options.application_id.c_str());
  return std::make_unique<GtkBackend>(std::move(options), std::move(hooks));
}

}  // namespace gtk

std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkOptions options) {
  return gtk::make_backend(std::move(options), std::make_unique<gtk::PageHooks>());
}

}  // namespace dovra::shell
