// The offline page in the web view: when a main-frame navigation to a web page fails because its
// host cannot be reached, the view shows the page of shell/offline/ (with the same decisions as
// the GTK backend) and tries again by itself: after growing waits, and at once when the Network
// List Manager reports the network back. F5 and Ctrl+R load the page again (menus.cpp sees the
// keys).
#include "shell/win32/win32_private.hpp"

#include <netlistmgr.h>
#include <ocidl.h>

#include <atomic>
#include <chrono>
#include <string>

#include "shell/offline/offline.hpp"

namespace dovra::shell::win32 {

namespace {

// The Network List Manager and its events interface.
constexpr GUID kNetworkListManager{
    0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
constexpr GUID kNetworkListManagerEvents{
    0xdcb00001, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
constexpr GUID kNetworkListManagerInterface{
    0xdcb00000, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

// The timer of the next automatic retry, on the window.
constexpr UINT_PTR kRetryTimer = 1;

using DownloadHandler = Handler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*,
                                ICoreWebView2DownloadStartingEventArgs*>;

// Receives the Network List Manager's connectivity changes (on the main thread, whose apartment
// made the subscription).
class ConnectivitySink final : public ComObject<INetworkListManagerEvents, ConnectivitySink> {
 public:
  explicit ConnectivitySink(std::function<void(bool)> changed)
      : ComObject(kNetworkListManagerEvents), changed_(std::move(changed)) {}

  HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY connectivity) override {
    try {
      if (changed_) changed_(connectivity != NLM_CONNECTIVITY_DISCONNECTED);
    } catch (...) {
      return E_UNEXPECTED;
    }
    return S_OK;
  }
  // The page is gone: later events do nothing.
  void forget() { changed_ = nullptr; }

 private:
  friend class ComObject<INetworkListManagerEvents, ConnectivitySink>;
  ~ConnectivitySink() = default;
  std::function<void(bool)> changed_;
};

}  // namespace

class OfflinePage {
 public:
  OfflinePage(WebView2Backend& backend, WindowRecord& record)
      : background_(backend.options().background), backend_(backend), record_(record) {}
  ~OfflinePage() {
    cancel_retry();
    if (connection_point_) connection_point_->Unadvise(cookie_);
    if (sink_) sink_->forget();
  }
  OfflinePage(const OfflinePage&) = delete;
  OfflinePage& operator=(const OfflinePage&) = delete;

  void reload() {
    if (!failed_uri_.empty()) {
      retry_now();
    } else if (record_.view) {
      record_.view->Reload();
    }
  }

  void on_starting(std::uint64_t id, const std::string& uri) {
    newest_ = id;
    if (page_pending_ && !offline::is_web_address(uri)) {
      page_navigation_ = id;  // the offline page itself
      return;
    }
    // Another navigation (a retry, a reload, a link) decides what is shown next.
    cancel_retry();
    navigations_[id] = uri;
  }

  // The newest navigation turns into a download: it ends without a page, and the page shown
  // stays as it is.
  void on_download() {
    if (newest_) download_ = newest_;
  }

  void on_completed(std::uint64_t id, bool success, int status) {
    if (page_navigation_ && *page_navigation_ == id) {
      page_navigation_.reset();
      page_pending_ = false;
      return;
    }
    std::string uri;
    if (auto it = navigations_.find(id); it != navigations_.end()) {
      uri = std::move(it->second);
      navigations_.erase(it);
    }
    const bool download = download_ == id;
    if (download) download_.reset();
    if (success) {
      // A document of its own (the offline page's, late) changes nothing.
      if (!offline::is_web_address(uri)) return;
      // A page has loaded (the web's or the shell's own): the window is back online.
      cancel_retry();
      failed_uri_.clear();
      retrying_ = false;
      backoff_.reset();
      return;
    }
    // Only the failure of the navigation that decides what the window shows: one that another
    // replaced, or that became a download, leaves the page to the navigation after it.
    if (newest_ != id || download || !is_web_page(uri)) return;
    auto failure = offline::classify_web_error(status);
    if (!failure) return;  // cancelled, or a failure the runtime handles itself
    failure = offline::without_network(*failure, network_available());
    show(uri, *failure, offline::certificate_problems_of_web_error(status));
  }

  const std::string& failed_address() const { return failed_uri_; }

  void on_timer() {
    cancel_retry();
    retry_now();
  }

 private:
  // A page of the web, not one of the shell's own hosts (which the view answers itself).
  bool is_web_page(const std::string& uri) const {
    return offline::is_web_address(uri) &&
           (backend_.app() == nullptr ||
            resource_route(uri, backend_.app()->bridge().protocols(), record_.https).kind ==
                ResourceRoute::Kind::kNetwork);
  }

  void show(const std::string& uri, offline::Failure failure, unsigned certificate_flags) {
    cancel_retry();
    failed_uri_ = uri;
    page_pending_ = true;
    retrying_ = offline::retries_by_itself(failure);
    // The page is a document of its own (about:blank), which the access authority takes for a
    // remote page: it has no bridge rights.
    const std::string html = offline::page(failure, failed_uri_, background_, certificate_flags);
    record_.view->NavigateToString(wide(html).c_str());
    if (retrying_) {
      const auto wait = std::chrono::milliseconds(backoff_.next());
      SetTimer(record_.hwnd, kRetryTimer, static_cast<UINT>(wait.count()), nullptr);
      timer_set_ = true;
    }
  }

  void retry_now() {
    cancel_retry();
    page_pending_ = false;
    const std::wstring uri = wide(failed_uri_);
    record_.view->Navigate(uri.c_str());
  }

  void cancel_retry() {
    if (timer_set_) KillTimer(record_.hwnd, kRetryTimer);
    timer_set_ = false;
  }

  // The Network List Manager is asked at the first failure: start-up does not pay for it.
  // Without it the network counts as there and only the timer retries.
  bool network_available() {
    if (!manager_) {
      if (FAILED(CoCreateInstance(kNetworkListManager, nullptr, CLSCTX_ALL,
                                  kNetworkListManagerInterface,
                                  reinterpret_cast<void**>(manager_.put())))) {
        return true;
      }
      subscribe();
    }
    NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
    if (FAILED(manager_->GetConnectivity(&connectivity))) return true;
    return connectivity != NLM_CONNECTIVITY_DISCONNECTED;
  }

  void subscribe() {
    auto container = manager_.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    if (!container || FAILED(container->FindConnectionPoint(kNetworkListManagerEvents,
                                                            connection_point_.put()))) {
      return;
    }
    sink_ = ComPtr<ConnectivitySink>::adopt(new ConnectivitySink([this](bool connected) {
      // Only while the offline page waits for its next try.
      if (connected && retrying_ && timer_set_) retry_now();
    }));
    if (FAILED(connection_point_->Advise(sink_.get(), &cookie_))) connection_point_.reset();
  }

  std::string background_;
  WebView2Backend& backend_;
  WindowRecord& record_;
  offline::Backoff backoff_;
  std::map<std::uint64_t, std::string> navigations_;  // the web addresses being navigated to
  std::optional<std::uint64_t> page_navigation_;      // the offline page's own navigation
  std::optional<std::uint64_t> newest_;               // the last navigation that started
  std::optional<std::uint64_t> download_;             // a navigation that became a download
  std::string failed_uri_;     // the address the offline page stands for; empty when not shown
  bool page_pending_ = false;  // the offline page is loading
  bool retrying_ = false;      // the failure is retried by itself
  bool timer_set_ = false;
  ComPtr<INetworkListManager> manager_;
  ComPtr<IConnectionPoint> connection_point_;
  ComPtr<ConnectivitySink> sink_;
  DWORD cookie_ = 0;
};

WindowRecord::WindowRecord() = default;

WindowRecord::~WindowRecord() {
  offline.reset();
  if (accelerators != nullptr) DestroyAcceleratorTable(accelerators);
  // A menu bar still set on a window goes with the window; one that is not is destroyed here.
  if (menu != nullptr && (hwnd == nullptr || !IsWindow(hwnd) || GetMenu(hwnd) != menu)) {
    DestroyMenu(menu);
  }
}

void attach_offline_page(WebView2Backend& backend, WindowRecord& record) {
  auto page = std::make_unique<OfflinePage>(backend, record);
  OfflinePage* watcher = page.get();
  EventRegistrationToken token{};
  record.view->add_NavigationStarting(
      StartingHandler::make(IID_ICoreWebView2NavigationStartingEventHandler,
                            [&backend, label = record.label, watcher](
                                ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                              // The page lives as long as its window's record.
                              const WindowRecord* owner = backend.find(label);
                              if (owner == nullptr || owner->offline.get() != watcher) return S_OK;
                              CoTaskString uri;
                              UINT64 id = 0;
                              args->get_Uri(uri.put());
                              args->get_NavigationId(&id);
                              watcher->on_starting(id, utf8(uri.get()));
                              return S_OK;
                            })
          .get(),
      &token);
  record.view->add_NavigationCompleted(
      CompletedHandler::make(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [&backend, label = record.label, watcher](
              ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            const WindowRecord* owner = backend.find(label);
            if (owner == nullptr || owner->offline.get() != watcher) {
              return S_OK;
            }
            BOOL success = FALSE;
            UINT64 id = 0;
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            args->get_IsSuccess(&success);
            args->get_NavigationId(&id);
            if (!success) args->get_WebErrorStatus(&status);
            watcher->on_completed(id, success != FALSE, static_cast<int>(status));
            return S_OK;
          })
          .get(),
      &token);
  if (auto fourth = record.view.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    fourth->add_DownloadStarting(
        DownloadHandler::make(IID_ICoreWebView2DownloadStartingEventHandler,
                              [&backend, label = record.label, watcher](
                                  ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*) {
                                const WindowRecord* owner = backend.find(label);
                                if (owner != nullptr && owner->offline.get() == watcher) {
                                  watcher->on_download();
                                }
                                return S_OK;
                              })
            .get(),
        &token);
  }
  record.offline = std::move(page);
}

void reload(WindowRecord& record) {
  if (record.offline) {
    record.offline->reload();
  } else if (record.view) {
    record.view->Reload();
  }
}

void detach_offline_page(WindowRecord& record) {
  record.offline.reset();
}

std::string offline_address(const WindowRecord& record) {
  return record.offline ? record.offline->failed_address() : std::string();
}

void retry_timer_fired(WindowRecord& record) {
  if (record.offline) record.offline->on_timer();
}

}  // namespace dovra::shell::win32
