// The commands only the engine sends (webview2_engine/, README.md "The engine"): what Chromium
// reports that the recorder's own commands do not raise. run_command hands them here.
#include <stdexcept>

#include "objects.hpp"

namespace dovra::standin {
namespace {

Controller& view_of(const Json& command) {
  auto& controllers = state().controllers;
  const std::size_t n = command.value("view", controllers.size());
  if (n < 1 || n > controllers.size()) throw std::runtime_error("no such view");
  return *controllers[n - 1].get();
}

Ref<ContentLoadingArgs> loading_args(const Json& command) {
  auto args = ContentLoadingArgs::make();
  args->id = command.value("navigation_id", UINT64{0});
  args->error_page = command.value("error_page", false);
  return args;
}

// content_loading {view?, navigation_id?, error_page?}: a new top document has come in. Its
// navigation has committed: a newer one no longer replaces it (the engine completes it).
void content_loading(const Json& id, const Json& command) {
  auto& controller = view_of(command);
  auto args = loading_args(command);
  WebView& view = *controller.view.get();
  if (view.in_flight == args->id) view.in_flight.reset();
  // The document of that navigation (its error page too): the view's source is its address.
  if (const auto found = view.uncommitted.find(args->id); found != view.uncommitted.end()) {
    view.source = found->second;
    view.uncommitted.erase(found);
  }
  const auto handlers = controller.view->content_loading.fire(
      controller.view->as<ICoreWebView2>(), args->as<ICoreWebView2ContentLoadingEventArgs>());
  reply(id, {{"handlers", handlers}});
}

// frame_navigated {frame, source, name?}: a new document has come into a frame of the top
// document; the frame's ContentLoading.
void frame_navigated(const Json& id, const Json& command) {
  const auto found = state().frames.find(command.at("frame").get<int>());
  if (found == state().frames.end()) throw std::runtime_error("no such frame");
  const auto& frame = found->second;
  frame->source = wide(command.at("source").get<std::string>());
  if (command.contains("name")) frame->name = wide(command.at("name").get<std::string>());
  auto args = loading_args(command);
  const auto handlers = frame->content_loading.fire(
      frame->as<ICoreWebView2Frame>(), args->as<ICoreWebView2ContentLoadingEventArgs>());
  reply(id, {{"handlers", handlers}});
}

// download_starting {view?}: the answer to the view's navigation in flight is a file. Replies
// `handlers` and `cancel` (the backend's decision); the engine completes the navigation.
void download_starting(const Json& id, const Json& command) {
  WebView& view = *view_of(command).view.get();
  auto download = DownloadStartingArgs::make();
  const auto handlers = view.download_starting.fire(
      view.as<ICoreWebView2>(), download->as<ICoreWebView2DownloadStartingEventArgs>());
  reply(id, {{"handlers", handlers}, {"cancel", !!download->cancel}});
}

// document_title {view?, title}: the top document's title changed (DocumentTitleChanged, whose
// arguments are always null).
void document_title(const Json& id, const Json& command) {
  WebView& view = *view_of(command).view.get();
  view.title = wide(command.at("title").get<std::string>());
  const auto handlers = view.title_changed.fire(view.as<ICoreWebView2>(), nullptr);
  reply(id, {{"handlers", handlers}});
}

}  // namespace

bool run_engine_command(const Json& id, const Json& command) {
  static const std::map<std::string, void (*)(const Json&, const Json&)> commands = {
      {"content_loading", content_loading},
      {"frame_navigated", frame_navigated},
      {"download_starting", download_starting},
      {"document_title", document_title},
      {"paint", paint}};
  const auto found = commands.find(command.at("cmd").get<std::string>());
  if (found == commands.end()) return false;
  found->second(id, command);
  return true;
}

}  // namespace dovra::standin
