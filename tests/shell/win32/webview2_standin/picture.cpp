// The engine's picture of a page: each screencast frame (a JPEG, Base64) decoded with WIC and
// drawn into a child window of the controller's parent at the controller's bounds, as the
// runtime's own web view window sits there. Shown while the controller is visible and open.
#include "objects.hpp"  // winsock2.h before windows.h

#define COBJMACROS
#include <wincodec.h>

#include <array>
#include <stdexcept>

namespace dovra::standin {
namespace {

// Decodes the page images sent by the paint command and shows each in a child window, one per
// controller. paint finds the controller, turns the Base64 text into bytes and has decode write
// the pixels into that controller's Picture; it then makes or moves the window and forces a
// repaint, in which picture_proc copies the pixels to the screen. The window keeps the address of
// its Picture, so a Picture must stay where it is as long as its window exists.
struct Picture {
  HWND window = nullptr;
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // top-down BGRA
};

// A std::map does not move its entries when others are added, which keeps the addresses held by
// the windows valid. It is allocated and not freed, so a window painted during shutdown still
// finds its pixels.
std::map<const Controller*, Picture>& pictures() {
  static auto* p = new std::map<const Controller*, Picture>;
  return *p;
}

// Gathers six bits per character and emits a byte as soon as eight are there. "TQ==" gives T = 19
// and Q = 16, so chunk is 1232 with 12 bits; shifted right by 4 that is 77, "M", and the 4 bits
// left over are dropped.
std::string from_base64(std::string_view text) {
  static const auto value = [] {
    std::array<int, 256> v;
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = i;
    return v;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t chunk = 0;
  int bits = 0;
  for (const char c : text) {
    // The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
    const int v = value[static_cast<unsigned char>(c)];
    // Padding, line breaks and any other character outside the alphabet are skipped, not reported.
    if (v < 0) continue;
    // Old bits fall off the top of the unsigned value, which is harmless: at most the lowest 12
    // are still needed.
    chunk = (chunk << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((chunk >> bits) & 0xff);
    }
  }
  return out;
}

// Releases a COM pointer when the scope ends, also when check throws halfway through decode. Not
// to be copied, as both copies would release the same reference.
template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->lpVtbl->Release(p);
  }
};

void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw std::runtime_error(std::string(what) + " failed");
}

// The JPEG's pixels, top-down BGRA.
void decode(const std::string& bytes, Picture& into) {
  Released<IWICImagingFactory> factory;
  // Needs COM to be initialized on the calling thread.
  check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IWICImagingFactory, reinterpret_cast<void**>(&factory.p)),
        "the WIC factory");
  Released<IWICStream> stream;
  check(IWICImagingFactory_CreateStream(factory.p, &stream.p), "CreateStream");
  // The stream reads from the string's own memory and does not copy it, so bytes must outlive the
  // stream and the decoder built on it.
  check(IWICStream_InitializeFromMemory(stream.p,
                                        reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                        static_cast<DWORD>(bytes.size())),
        "InitializeFromMemory");
  Released<IWICBitmapDecoder> decoder;
  check(IWICImagingFactory_CreateDecoderFromStream(factory.p, reinterpret_cast<IStream*>(stream.p),
                                                   nullptr, WICDecodeMetadataCacheOnDemand,
                                                   &decoder.p),
        "the JPEG decoder");
  Released<IWICBitmapFrameDecode> frame;
  check(IWICBitmapDecoder_GetFrame(decoder.p, 0, &frame.p), "GetFrame");
  Released<IWICFormatConverter> converter;
  check(IWICImagingFactory_CreateFormatConverter(factory.p, &converter.p), "the converter");
  // Whatever the JPEG's own format, the result is four bytes per pixel, which is what picture_proc
  // tells GDI to expect.
  check(IWICFormatConverter_Initialize(converter.p, reinterpret_cast<IWICBitmapSource*>(frame.p),
                                       GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                       nullptr, 0.0, WICBitmapPaletteTypeCustom),
        "the conversion");
  UINT width = 0, height = 0;
  check(IWICFormatConverter_GetSize(converter.p, &width, &height), "GetSize");
  // Up to here a failure throws with the earlier picture untouched.
  into.width = static_cast<int>(width);
  into.height = static_cast<int>(height);
  // Widened before multiplying, so the product is not cut to 32 bits. An 800 by 600 image has rows
  // of 3200 bytes and 1920000 in all.
  into.pixels.resize(std::size_t{width} * height * 4);
  check(IWICFormatConverter_CopyPixels(converter.p, nullptr, width * 4,
                                       static_cast<UINT>(into.pixels.size()), into.pixels.data()),
        "CopyPixels");
}

LRESULT CALLBACK picture_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    // BeginPaint and EndPaint run even without a picture: they mark the area as painted, or
    // Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(window, &paint);
    const auto* picture =
        reinterpret_cast<const Picture*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The pointer is null for messages that arrive before make_window has stored it.
    if (picture != nullptr && !picture->pixels.empty()) {
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof info.bmiHeader;
      info.bmiHeader.biWidth = picture->width;
      info.bmiHeader.biHeight = -picture->height;  // top-down
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      // Copies pixel for pixel without scaling; what exceeds the window is clipped.
      SetDIBitsToDevice(
          dc, 0, 0, static_cast<DWORD>(picture->width), static_cast<DWORD>(picture->height), 0, 0,
          0, static_cast<UINT>(picture->height), picture->pixels.data(), &info, DIB_RGB_COLORS);
    }
    EndPaint(window, &paint);
    return 0;
  }
  // Claims the background is erased, which avoids a flash between two pictures.
  if (message == WM_ERASEBKGND) return 1;
  // Clicks and keys go to the backend's window as they would not reach a real web view's either.
  if (message == WM_NCHITTEST) return HTTRANSPARENT;
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_window(HWND parent, Picture& picture) {
  // Registered on the first call only, since a second registration of the same name would fail.
  static const ATOM window_class = [] {
    WNDCLASSW c{};
    c.lpfnWndProc = picture_proc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"DovraWebView2StandInPicture";
    c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    return RegisterClassW(&c);
  }();
  // Made without a size and not visible; paint places and shows it.
  HWND window = CreateWindowExW(0, MAKEINTATOM(window_class), L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0,
                                0, 0, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) throw std::runtime_error("the picture's window");
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&picture));
  return window;
}

}  // namespace

// paint {view?, jpeg}: the page as it looks now.
void paint(const Json& id, const Json& command) {
  auto& controllers = state().controllers;
  const std::size_t n = command.value("view", controllers.size());
  if (n < 1 || n > controllers.size()) throw std::runtime_error("no such view");
  const Controller& controller = *controllers[n - 1].get();
  auto& picture = pictures()[&controller];
  // Decoded before the controller's state is looked at, so a bad image is an error even for a
  // closed view.
  decode(from_base64(command.at("jpeg").get<std::string>()), picture);
  if (controller.closed || !IsWindow(controller.parent)) {
    if (picture.window != nullptr && IsWindow(picture.window)) DestroyWindow(picture.window);
    picture.window = nullptr;
    reply(id, {{"shown", false}});
    return;
  }
  // The parent takes its child windows with it when destroyed, so a stored handle may be stale.
  if (picture.window == nullptr || !IsWindow(picture.window)) {
    picture.window = make_window(controller.parent, picture);
  }
  const RECT& b = controller.bounds;
  // With bounds of 10, 20, 810, 620 the window sits at 10, 20 and measures 800 by 600. A hidden
  // controller's window is moved too but stays hidden, and the focus is left where it is.
  SetWindowPos(picture.window, HWND_TOP, b.left, b.top, b.right - b.left, b.bottom - b.top,
               SWP_NOACTIVATE | (controller.visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
  InvalidateRect(picture.window, nullptr, FALSE);
  // Paints at once instead of waiting for the message loop, so a visible picture is drawn before
  // the reply goes out.
  UpdateWindow(picture.window);
  // The size is that of the decoded image, not of the bounds. The double negation makes the BOOL a
  // JSON true or false, not a number.
  reply(id,
        {{"shown", !!controller.visible}, {"width", picture.width}, {"height", picture.height}});
}

}  // namespace dovra::standin
