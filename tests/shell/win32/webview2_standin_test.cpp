// Microsoft's WebView2 loader against the stand-in runtime, in this process and without the
// program: the loader finds the stand-in through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, hands its
// environment to our handler, and a controller made on a real window is driven through the
// stand-in's control channel. This proves the stand-in itself before the end-to-end tests lean
// on it.
#include <winsock2.h>  // before windows.h

#include <shlwapi.h>
#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/win32/com_handler.hpp"
#include "shell/win32/com_ptr.hpp"
#include "tests/shell/win32/standin_client.hpp"

namespace dovra::testing {
namespace {

using shell::win32::ComPtr;

// A handler made of a function, held by the returned pointer (a registration takes a reference
// of its own).
template <class Interface, class... Args, class F>
ComPtr<Interface> handler(const IID& iid, F f) {
  // Args are the parameter types of the callback in their order, for example HRESULT and
  // ICoreWebView2Environment* for the environment's completed handler, and iid must be that of
  // Interface.
  return shell::win32::Handler<Interface, Args...>::make(iid, std::move(f));
}

// Takes over a string that a COM getter allocated: it is copied to a narrow string first and freed
// after, so the caller must not use or free the pointer again. Null gives an empty string, and
// CoTaskMemFree accepts null.
std::string take(LPWSTR text) {
  std::string out = text == nullptr ? "" : std::filesystem::path(text).string();
  CoTaskMemFree(text);
  return out;
}

LRESULT CALLBACK plain_window(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, m, wp, lp);
}

// Starts the loader on the stand-in and waits for the environment's completed handler.
struct Started {
  // Starts as a failure, so an object that was never passed to start_environment cannot look like
  // a success.
  HRESULT call = E_FAIL;
  HRESULT completed = E_PENDING;  // what the completed handler received, if it ran
  // Holds a reference of its own, because the pointer the handler receives is lent for the length
  // of the call.
  ComPtr<ICoreWebView2Environment> environment;
};

void start_environment(StandinLink& link, const std::wstring& runtime_folder, Started& started) {
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime_folder.c_str());
  SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN", wide(link.address()).c_str());
  const std::wstring data = full_path(std::filesystem::temp_directory_path().string()) +
                            L"\\dovra-standin-test-" + std::to_wstring(GetCurrentProcessId());
  // The handler's ComPtr is a temporary that lasts until the end of this statement; after that the
  // handler lives by the reference the callee took.
  started.call = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, data.c_str(), nullptr,
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
              ICoreWebView2Environment*>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [&](HRESULT result, ICoreWebView2Environment* environment) {
            // E_PENDING marks that the handler has not run, and this assignment is what ends the
            // wait below. The environment is stored in the same call, so it is there once the wait
            // is over.
            started.completed = result;
            if (environment != nullptr) {
              started.environment = ComPtr<ICoreWebView2Environment>::share(environment);
            }
            return S_OK;
          })
          .get());
  // A failed call brings no handler, so there is nothing to wait for and completed stays
  // E_PENDING. Otherwise messages are pumped for up to 30 seconds; a timeout is not reported here
  // but shows as the same E_PENDING, which callers compare against.
  if (SUCCEEDED(started.call)) {
    link.pump_until([&] { return started.completed != E_PENDING; }, 30s);
  }
}

// The stand-in connects once per process: every test of a process shares one link.
StandinLink& process_link() {
  // Made on the first call and kept until the process ends. A failure to listen aborts, because
  // this function has to return a reference and the fatal gtest assertions work in functions
  // returning void.
  static std::unique_ptr<StandinLink> link = [] {
    auto listening = StandinLink::listen();
    if (!listening) std::abort();
    return std::move(*listening);
  }();
  return *link;
}

class StandinRuntime : public ::testing::Test {
 protected:
  // Gives each test a window, environment, controller and view of its own over the shared link. A
  // fatal assertion here makes gtest skip the test body but still run TearDown, so later steps can
  // rely on the earlier ones.
  void SetUp() override {
    // WebView2 needs a single-threaded apartment with a message loop. Later tests call this again
    // on the same thread, which is harmless, so the result is not looked at.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    link = &process_link();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = plain_window;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"StandinTestWindow";
    // From the second test on this fails because the class already exists, and the one registered
    // first serves. Success is therefore judged by the window and not by this call.
    RegisterClassW(&window_class);
    // Created without WS_VISIBLE, so it does not appear on the screen. The title is read back
    // later through the "window" command.
    window = CreateWindowExW(0, window_class.lpszClassName, L"stand-in test", WS_OVERLAPPEDWINDOW,
                             0, 0, 640, 480, nullptr, nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(window, nullptr);

    start_environment(*link, full_path(DOVRA_WV2_STANDIN_FOLDER), started);
    ASSERT_EQ(started.call, S_OK);
    ASSERT_EQ(started.completed, S_OK);
    ASSERT_NE(started.environment.get(), nullptr);

    // Same marker as in start_environment: the handler overwrites it while the pump below runs,
    // and a value other than E_PENDING means the controller has been answered for.
    HRESULT made = E_PENDING;
    ASSERT_EQ(started.environment->CreateCoreWebView2Controller(
                  window, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  HRESULT, ICoreWebView2Controller*>(
                              IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                              [&](HRESULT result, ICoreWebView2Controller* c) {
                                made = result;
                                if (c != nullptr) {
                                  // The pointer is lent for the call, so share takes a reference
                                  // that keeps the controller alive for the test.
                                  controller = ComPtr<ICoreWebView2Controller>::share(c);
                                }
                                return S_OK;
                              })
                              .get()),
              S_OK);
    // Made later, from the message loop, as the runtime does.
    EXPECT_EQ(made, E_PENDING);
    ASSERT_TRUE(link->pump_until([&] { return made != E_PENDING; }, 30s));
    ASSERT_EQ(made, S_OK);
    ASSERT_EQ(controller->get_CoreWebView2(view.put()), S_OK);
  }
  // Also runs after a failed SetUp, when the window may not exist. The COM members are released
  // later, with the fixture itself, so the window goes before the view and the controller.
  void TearDown() override {
    if (window != nullptr) DestroyWindow(window);
  }

  StandinLink* link = nullptr;
  HWND window = nullptr;
  Started started;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
};

TEST_F(StandinRuntime, RecordsTheEnvironmentControllerAndItsState) {
  // This record and the next one were written during SetUp, before the test body began.
  auto requested = link->next("environment_requested");
  ASSERT_TRUE(requested);
  // Compared by a part of the path, since the rest depends on the machine's temporary folder and
  // the process id.
  EXPECT_NE((*requested)["user_data_folder"].get<std::string>().find("dovra-standin-test-"),
            std::string::npos);
  auto controller_requested = link->next("controller_requested");
  ASSERT_TRUE(controller_requested);
  EXPECT_EQ((*controller_requested)["parent"].get<std::uintptr_t>(),
            reinterpret_cast<std::uintptr_t>(window));

  ComPtr<ICoreWebView2Controller2> controller2;
  // The background colour belongs to a later interface of the same controller object, so it has to
  // be asked for.
  ASSERT_EQ(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                       reinterpret_cast<void**>(controller2.put())),
            S_OK);
  // The colour structure begins with alpha: 255 is a, then 0x31, 0x33 and 0x38 are r, g and b. The
  // whole record is compared below, so a field too many would fail as well.
  EXPECT_EQ(controller2->put_DefaultBackgroundColor({255, 0x31, 0x33, 0x38}), S_OK);
  // A RECT holds edges and not sizes: left 0, top 0, right 640, bottom 400.
  EXPECT_EQ(controller->put_Bounds({0, 0, 640, 400}), S_OK);
  auto background = link->next("background");
  ASSERT_TRUE(background);
  EXPECT_EQ(*background,
            (Json{{"record", "background"}, {"r", 0x31}, {"g", 0x33}, {"b", 0x38}, {"a", 255}}));
  auto bounds = link->next("bounds");
  ASSERT_TRUE(bounds);
  EXPECT_EQ((*bounds)["right"], 640);
  EXPECT_EQ((*bounds)["bottom"], 400);

  // What the stand-in lacks answers so, and says so in the record.
  ComPtr<ICoreWebView2_5> newer;
  EXPECT_EQ(view->QueryInterface(IID_ICoreWebView2_5, reinterpret_cast<void**>(newer.put())),
            E_NOINTERFACE);
  EXPECT_EQ(view->CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG, nullptr, nullptr),
            E_NOTIMPL);
  auto missing = link->next("not_implemented");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["interface"], "ICoreWebView2");

  auto state = link->command({{"cmd", "state"}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["source"], "about:blank");
  EXPECT_EQ((*state)["background"], (Json{{"r", 0x31}, {"g", 0x33}, {"b", 0x38}, {"a", 255}}));
  auto described = link->command({{"cmd", "window"}});
  ASSERT_TRUE(described);
  EXPECT_EQ((*described)["title"], "stand-in test");
  EXPECT_EQ((*described)["parent_is_window"], true);
  // Every call the test made was on the thread that made the environment.
  for (const auto& r : link->records()) EXPECT_FALSE(r.contains("wrong_thread")) << r;
}

TEST_F(StandinRuntime, DeliversWebMessagesFromTheTopDocumentAndFramesAndRecordsTheAnswers) {
  // The answer names the source and the text, to the sender: the top document or the frame.
  auto answer = [](ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, text = nullptr, json = nullptr;
    args->get_Source(&source);
    // Fails for a message that is not a JSON string, such as {"a":1}. The text is then not taken,
    // and a placeholder shows in the answer instead.
    const HRESULT as_string = args->TryGetWebMessageAsString(&text);
    args->get_WebMessageAsJson(&json);
    return take(source) + " " + (SUCCEEDED(as_string) ? take(text) : "<not a string>") + " " +
           take(json);
  };
  EventRegistrationToken token;
  ASSERT_EQ(view->add_WebMessageReceived(
                handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                        ICoreWebView2WebMessageReceivedEventArgs*>(
                    IID_ICoreWebView2WebMessageReceivedEventHandler,
                    [&](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                      return sender->PostWebMessageAsString(wide(answer(args)).c_str());
                    })
                    .get(),
                &token),
            S_OK);
  ComPtr<ICoreWebView2_4> view4;
  ASSERT_EQ(view->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(view4.put())), S_OK);
  // Has to be registered before the "frame" command below, because the handler gives the new frame
  // its message handler. Without it the frame's messages would find nobody to answer.
  ASSERT_EQ(view4->add_FrameCreated(
                handler<ICoreWebView2FrameCreatedEventHandler, ICoreWebView2*,
                        ICoreWebView2FrameCreatedEventArgs*>(
                    IID_ICoreWebView2FrameCreatedEventHandler,
                    [&](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                      ComPtr<ICoreWebView2Frame> frame;
                      ComPtr<ICoreWebView2Frame2> frame2;
                      args->get_Frame(frame.put());
                      frame->QueryInterface(IID_ICoreWebView2Frame2,
                                            reinterpret_cast<void**>(frame2.put()));
                      EventRegistrationToken t;
                      return frame2->add_WebMessageReceived(
                          handler<ICoreWebView2FrameWebMessageReceivedEventHandler,
                                  ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs*>(
                              IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
                              [&](ICoreWebView2Frame* sender,
                                  ICoreWebView2WebMessageReceivedEventArgs* message) {
                                // The frame is taken from sender because frame and frame2 of the
                                // enclosing handler are gone by the time a message arrives, and a
                                // reference to them would dangle.
                                ComPtr<ICoreWebView2Frame2> to;
                                sender->QueryInterface(IID_ICoreWebView2Frame2,
                                                       reinterpret_cast<void**>(to.put()));
                                LPWSTR name = nullptr;
                                sender->get_Name(&name);
                                // The frame answers through the JSON call and the top document
                                // through the string call, so the cases cover both kinds. The
                                // frame's name goes in front to show which frame answered.
                                return to->PostWebMessageAsJson(
                                    wide("\"" + take(name) + " " + answer(message) + "\"").c_str());
                              })
                              .get(),
                          &t);
                    })
                    .get(),
                &token),
            S_OK);
  auto frame = link->command({{"cmd", "frame"}, {"name", "pane"}, {"source", "https://x.test/f"}});
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["handlers"], 1);

  // The command without its "cmd" and the expected record without its "record" field; the loop
  // adds the one and erases the other.
  struct Case {
    Json message;
    Json post;
  };
  // An answer is the source, the string form and the JSON form, so hi comes back as hi "hi". The
  // frame case gives no source, and its answer shows the one from the "frame" command. Repeating
  // "ab" three times gives ababab in both forms.
  const Case cases[] = {
      {{{"source", "https://dovra-asset.localhost/"}, {"text", "hi"}},
       {{"target", "top"},
        {"kind", "string"},
        {"text", "https://dovra-asset.localhost/ hi \"hi\""}}},
      {{{"source", "https://a.test/"}, {"json", "{\"a\":1}"}},
       {{"target", "top"},
        {"kind", "string"},
        {"text", "https://a.test/ <not a string> {\"a\":1}"}}},
      {{{"frame", (*frame)["frame"]}, {"text", "q\"x"}},
       {{"target", (*frame)["frame"]},
        {"kind", "json"},
        {"text", "\"pane https://x.test/f q\"x \"q\\\"x\"\""}}},
      {{{"text", "ab"}, {"repeat", 3}, {"source", "https://r.test/"}},
       {{"target", "top"}, {"kind", "string"}, {"text", "https://r.test/ ababab \"ababab\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    Json command = c.message;
    command["cmd"] = "message";
    auto delivered = link->command(command);
    ASSERT_TRUE(delivered);
    // One handler ran, so a frame's message did not reach the top document's handler as well, nor
    // the other way round.
    EXPECT_EQ((*delivered)["handlers"], 1);
    auto post = link->next("post");
    ASSERT_TRUE(post);
    post->erase("record");
    EXPECT_EQ(*post, c.post);
  }
}

TEST_F(StandinRuntime, PassesFilteredRequestsToTheHandlerAndReturnsItsResponse) {
  ASSERT_EQ(view->AddWebResourceRequestedFilter(L"https://dovra-asset.localhost/*",
                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
            S_OK);
  // Declared outside the handler so that the deferral outlives the event and the test decides when
  // to complete it.
  ComPtr<ICoreWebView2Deferral> held;
  EventRegistrationToken token;
  ASSERT_EQ(
      view->add_WebResourceRequested(
          handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2WebResourceRequestedEventArgs*>(
              IID_ICoreWebView2WebResourceRequestedEventHandler,
              [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                ComPtr<ICoreWebView2WebResourceRequest> request;
                args->get_Request(request.put());
                LPWSTR uri = nullptr;
                request->get_Uri(&uri);
                const std::string path = take(uri);
                ComPtr<ICoreWebView2HttpRequestHeaders> headers;
                request->get_Headers(headers.put());
                LPWSTR accept = nullptr;
                // Echoes what the handler saw: the URI, then the Accept header or "-" when there
                // is none. The lower-case name shows that the lookup ignores case. The length 2 is
                // given because the literal begins with a NUL, and these two bytes show that a
                // body passes through unchanged.
                const std::string body =
                    path + " " +
                    (SUCCEEDED(headers->GetHeader(L"accept", &accept)) ? take(accept) : "-") +
                    std::string("\0\xff", 2);
                ComPtr<IStream> content;
                // SHCreateMemStream copies the bytes, so body may go out of scope while the stream
                // is still to be read. The reference it returns is adopted, as another one would
                // leak.
                content = ComPtr<IStream>::adopt(SHCreateMemStream(
                    reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
                ComPtr<ICoreWebView2WebResourceResponse> response;
                started.environment->CreateWebResourceResponse(
                    content.get(), 200, L"OK", L"Content-Type: text/plain\r\nX-One:  1",
                    response.put());
                ComPtr<ICoreWebView2HttpResponseHeaders> more;
                response->get_Headers(more.put());
                // Appended after the response was made, so X-Two in the result shows that this
                // collection is the response's own and not a copy.
                more->AppendHeader(L"X-Two", L"2");
                // Just the "/later" request is held back; the others are answered as soon as the
                // handler returns.
                if (path.ends_with("/later")) args->GetDeferral(held.put());
                return args->put_Response(response.get());
              })
              .get(),
          &token),
      S_OK);
  auto plain = link->command({{"cmd", "request"},
                              {"uri", "https://dovra-asset.localhost/index.html#top"},
                              {"headers", {{"Accept", "text/html"}}}});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["matched"], true);
  EXPECT_EQ((*plain)["deferred"], false);
  const Json& response = (*plain)["response"];
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(response["reason"], "OK");
  EXPECT_EQ(response["headers"],
            Json::parse(R"([["Content-Type", "text/plain"], ["X-One", "1"], ["X-Two", "2"]])"));
  EXPECT_EQ(decode_body(response),
            "https://dovra-asset.localhost/index.html#top text/html" + std::string("\0\xff", 2));

  auto elsewhere = link->command({{"cmd", "request"}, {"uri", "https://dovra.app/"}});
  ASSERT_TRUE(elsewhere);
  // The reply number is copied from the answer, since the test does not know it beforehand.
  // Comparing the whole object shows that an address outside the filter brings no response at all.
  EXPECT_EQ(*elsewhere, (Json{{"reply", (*elsewhere)["reply"]}, {"matched", false}}));

  // A deferred answer comes once the deferral completes, not before. The stand-in runs on this
  // thread, only while it pumps: commands and its own posted work go through one window's queue
  // in order, and every line goes out on one connection read by one thread. So once the reply to
  // the later "state" command is in, anything the request wrote or posted meanwhile is in too;
  // and nothing of the stand-in runs between that reply and Complete(), since the check with no
  // time left pumps nothing.
  const auto deferred =
      link->send({{"cmd", "request"}, {"uri", "https://dovra-asset.localhost/later"}});
  // Waits until the handler has run and taken the deferral; before that there would be nothing to
  // complete.
  ASSERT_TRUE(link->pump_until([&] { return held.get() != nullptr; }, 30s));
  ASSERT_TRUE(link->command({{"cmd", "state"}}));
  EXPECT_FALSE(link->reply(deferred, 0ms)) << "answered before the deferral completed";
  EXPECT_EQ(held->Complete(), S_OK);
  auto later = link->reply(deferred);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["deferred"], true);
  // The address has 35 characters and " -" makes 37, which leaves off the two binary bytes. The
  // dash stands there because this command sent no headers.
  EXPECT_EQ(decode_body((*later)["response"]).substr(0, 37),
            "https://dovra-asset.localhost/later -");
}

TEST_F(StandinRuntime, RaisesNavigationsKeysAndNewWindows) {
  std::vector<std::string> seen;
  EventRegistrationToken token;
  view->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationStartingEventArgs*>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::string text = take(uri);
            seen.push_back("starting " + text);
            // Cancels by address, so one handler serves both the navigations that go through and
            // the one that is stopped.
            return text.find("blocked") != std::string::npos ? args->put_Cancel(TRUE) : S_OK;
          })
          .get(),
      &token);
  view->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationCompletedEventArgs*>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            COREWEBVIEW2_WEB_ERROR_STATUS status{};
            args->get_IsSuccess(&success);
            args->get_WebErrorStatus(&status);
            seen.push_back("completed " + std::to_string(success) + " " + std::to_string(status));
            return S_OK;
          })
          .get(),
      &token);
  // Navigate is recorded but raises no events: the list below holds three pairs, one for each
  // "navigation" command, and none for this call.
  ASSERT_EQ(view->Navigate(L"https://dovra.app/"), S_OK);
  auto navigate = link->next("navigate");
  ASSERT_TRUE(navigate);
  EXPECT_EQ((*navigate)["uri"], "https://dovra.app/");

  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", "https://dovra.app/"}}));
  ASSERT_TRUE(link->command({{"cmd", "navigation"}, {"uri", "https://dovra.app/blocked"}}));
  ASSERT_TRUE(link->command({{"cmd", "navigation"},
                             {"uri", "https://dovra.app/x"},
                             {"success", false},
                             {"error", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"starting https://dovra.app/", "completed 1 0",
                                            "starting https://dovra.app/blocked",
                                            "completed 0 14",  // cancelled
                                            "starting https://dovra.app/x", "completed 0 12"}));
  auto state = link->command({{"cmd", "state"}});
  ASSERT_TRUE(state);
  // The source follows the last navigation even though that one was told to fail.
  EXPECT_EQ((*state)["source"], "https://dovra.app/x");

  // The key and its modifiers as the handler reads them.
  controller->add_AcceleratorKeyPressed(
      handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
              ICoreWebView2AcceleratorKeyPressedEventArgs*>(
          IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
          [&](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            UINT key = 0;
            args->get_VirtualKey(&key);
            const bool ctrl = GetKeyState(VK_CONTROL) < 0;
            return args->put_Handled(key == VK_F5 || (ctrl && key == 'R'));
          })
          .get(),
      &token);
  struct Key {
    Json command;
    bool handled;
  };
  // F5 counts alone and R with Ctrl. The plain R comes last, which also shows that Ctrl does not
  // stay down after the command before it.
  for (const auto& [command, handled] :
       {Key{{{"key", VK_F5}}, true}, Key{{{"key", 'R'}, {"ctrl", true}}, true},
        Key{{{"key", 'R'}}, false}}) {
    SCOPED_TRACE(command.dump());
    Json c = command;
    c["cmd"] = "key";
    auto pressed = link->command(c);
    ASSERT_TRUE(pressed);
    EXPECT_EQ((*pressed)["handled"], handled);
  }

  view->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2NewWindowRequestedEventArgs*>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return args->put_Handled(TRUE);
          })
          .get(),
      &token);
  // The handler marks the request as handled without supplying a window, and the reply tells the
  // two apart.
  auto opened = link->command({{"cmd", "new_window"}, {"uri", "https://elsewhere.test/"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["handled"], true);
  EXPECT_EQ((*opened)["new_window"], false);
}

// The loader's own behaviour around a runtime: a folder without one, and a runtime whose entry
// point fails (the loader tries it twice, then passes the failure on).
TEST(StandinLoader, MissingAndFailingRuntimes) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto& link = process_link();
  const auto empty = std::filesystem::temp_directory_path() /
                     ("dovra-no-runtime-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(empty);
  {
    // The inner block releases whatever started holds before the folder is removed. That removal
    // works because nothing was put into the folder.
    Started started;
    start_environment(link, full_path(empty.string()), started);
    EXPECT_EQ(started.call, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(started.completed, E_PENDING);  // never called
  }
  std::filesystem::remove(empty);
  // A runtime whose entry point fails at once, or whose environment fails: the first failure is
  // the call's result, the second reaches the completed handler as the loader's own.
  struct Failure {
    const wchar_t* step;
    HRESULT call, completed;
  };
  // In the first case the call itself gives E_FAIL, so nothing is waited for and completed stays
  // E_PENDING. In the second the call succeeds and the failure arrives through the handler.
  for (const auto& f :
       {Failure{L"export:0x80004005", E_FAIL, E_PENDING},
        // The caller is told 0x80070002, not the runtime's own failure.
        Failure{L"environment:0x80070005", S_OK, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}}) {
    SCOPED_TRACE(std::filesystem::path(f.step).string());
    SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN_FAIL", f.step);
    Started started;
    start_environment(link, full_path(DOVRA_WV2_STANDIN_FOLDER), started);
    // Cleared before the checks, because the fatal one at the end of the loop returns from the
    // test, and a variable left set would make later starts in this process fail.
    SetEnvironmentVariableW(L"DOVRA_WV2_STANDIN_FAIL", nullptr);
    EXPECT_EQ(started.call, f.call);
    EXPECT_EQ(started.completed, f.completed);
    // The entry point was called, and it recorded that.
    ASSERT_TRUE(link.next("environment_requested"));
  }
}

}  // namespace
}  // namespace dovra::testing
