// Decoding with the Windows Imaging Component and reading image files with Win32 calls.
#include <wincodec.h>
#include <windows.h>

#include <fmt/format.h>
#include <cstdint>
#include <utility>

#include "platform/platform.hpp"
#include "shell/image.hpp"
#include "shell/image_native.hpp"

namespace dovra::shell::image_native {

namespace {

// Owns one COM interface pointer.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// COM for the calling thread while the decoder runs: commands run on the runtime's worker
// threads, which may not have entered COM yet. A thread already in another apartment model keeps
// it (the imaging factory works in both).
class ComScope {
 public:
  ComScope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    entered_ = SUCCEEDED(hr);
    refused_ = FAILED(hr) && hr != RPC_E_CHANGED_MODE;
    result_ = hr;
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (entered_) CoUninitialize();
  }
  bool refused() const { return refused_; }
  HRESULT result() const { return result_; }

 private:
  bool entered_ = false, refused_ = false;
  HRESULT result_ = S_OK;
};

std::string hresult_text(std::string_view what, HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  const std::string message = platform::system_message(code);
  if (message.empty()) return fmt::format("{} (0x{:08X})", what, code);
  return fmt::format("{}: {} (0x{:08X})", what, message, code);
}

}  // namespace

std::expected<Pixels, std::string> decode(std::span<const std::uint8_t> encoded) {
  ComScope com;
  if (com.refused()) return std::unexpected(hresult_text("COM is not available", com.result()));
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return std::unexpected(hresult_text("no imaging component", hr));

  // The stream reads the caller's bytes in place; the decoder never writes to it.
  Com<IWICStream> stream;
  hr = factory->CreateStream(stream.out());
  if (SUCCEEDED(hr)) {
    hr = stream->InitializeFromMemory(const_cast<BYTE*>(encoded.data()),
                                      static_cast<DWORD>(encoded.size()));
  }
  if (FAILED(hr)) return std::unexpected(hresult_text("cannot read the bytes", hr));

  Com<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                        decoder.out());
  if (FAILED(hr)) return std::unexpected(hresult_text("not an image format this system reads", hr));
  Com<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.out());
  if (FAILED(hr)) return std::unexpected(hresult_text("no image in the data", hr));

  // The size the header announces is checked before any pixel is decoded or allocated.
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return std::unexpected(hresult_text("no image size", hr));
  if (auto fits = check_dimensions(width, height); !fits) return std::unexpected(fits.error());

  Com<IWICFormatConverter> converter;
  hr = factory->CreateFormatConverter(converter.out());
  if (SUCCEEDED(hr)) {
    hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone,
                               nullptr, 0.0, WICBitmapPaletteTypeCustom);
  }
  if (FAILED(hr)) return std::unexpected(hresult_text("unsupported pixel format", hr));
  Pixels out{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
  hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.rgba.size()),
                             out.rgba.data());
  if (FAILED(hr)) return std::unexpected(hresult_text("damaged image data", hr));
  return out;
}

}  // namespace dovra::shell::image_native
