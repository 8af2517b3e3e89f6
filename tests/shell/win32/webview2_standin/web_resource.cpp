// Web resource requests and responses with their header collections, as the runtime hands them to
// the WebResourceRequested event and takes them back.
#include "standin.hpp"

namespace dovra::standin {
namespace {

// The comparison is ordinal and ignores case, so "accept" finds "Accept" whatever the user's
// locale. Both lengths are -1, which makes the call read up to the terminating NUL. A null name
// matches nothing, and find, contains and RemoveHeader rely on that instead of checking for null
// themselves.
bool same_name(const std::wstring& a, LPCWSTR b) {
  return b != nullptr && CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Walks its own copy of the chosen headers, so a change to the collection during a walk neither
// disturbs the iterator nor shows up in it. The index runs from 0 to headers.size(), and at the
// size there is no current header; an empty list starts there.
struct HeaderIterator : ComObject<HeaderIterator, ICoreWebView2HttpHeadersCollectionIteratorVtbl> {
  static constexpr const char* kName = "ICoreWebView2HttpHeadersCollectionIterator";
  static bool answers(REFIID iid) {
    return IsEqualIID(iid, IID_ICoreWebView2HttpHeadersCollectionIterator);
  }
  explicit HeaderIterator(Headers h) : headers(std::move(h)) {}
  Headers headers;
  std::size_t at = 0;

  static void fill(ICoreWebView2HttpHeadersCollectionIteratorVtbl& v) {
    v.GetCurrentHeader = [](auto* This, LPWSTR* name, LPWSTR* value) -> HRESULT {
      auto* it = self(This);
      // The bounds check comes before any indexing, so past the end both outputs stay as they
      // were.
      if (it->at >= it->headers.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
      const HRESULT hr = out_string(it->headers[it->at].first, name);
      return FAILED(hr) ? hr : out_string(it->headers[it->at].second, value);
    };
    v.get_HasCurrentHeader = [](auto* This, BOOL* has) -> HRESULT {
      if (has == nullptr) return E_POINTER;
      *has = self(This)->at < self(This)->headers.size();
      return S_OK;
    };
    v.MoveNext = [](auto* This, BOOL* has_next) -> HRESULT {
      auto* it = self(This);
      // The index stops at the size, so further calls keep answering FALSE. With two headers,
      // three calls answer TRUE, FALSE, FALSE. The caller may pass null if it does not want the
      // answer.
      if (it->at < it->headers.size()) ++it->at;
      if (has_next != nullptr) *has_next = it->at < it->headers.size();
      return S_OK;
    };
  }
};

// Copies the matching headers, in stored order, into a new iterator. A null name takes them all,
// which is how both GetIterator methods use it. No match gives an empty iterator and not an error,
// unlike find.
template <class Out>
HRESULT iterate(const Headers& headers, LPCWSTR name, Out** out) {
  Headers chosen;
  for (const auto& h : headers) {
    if (name == nullptr || same_name(h.first, name)) chosen.push_back(h);
  }
  return HeaderIterator::make(std::move(chosen)).copy_to(out);
}

// Answers with the first match in stored order; later entries of the same name are reached through
// GetHeaders. When nothing matches, value is not written, so the caller has to look at the result
// first.
HRESULT find(const Headers& headers, LPCWSTR name, LPWSTR* value) {
  for (const auto& h : headers) {
    if (same_name(h.first, name)) return out_string(h.second, value);
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT contains(const Headers& headers, LPCWSTR name, BOOL* found) {
  if (found == nullptr) return E_POINTER;
  *found = FALSE;
  for (const auto& h : headers) *found |= same_name(h.first, name);
  return S_OK;
}

struct RequestHeaders : ComObject<RequestHeaders, ICoreWebView2HttpRequestHeadersVtbl> {
  static constexpr const char* kName = "ICoreWebView2HttpRequestHeaders";
  static bool answers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2HttpRequestHeaders); }
  explicit RequestHeaders(Headers h) : headers(std::move(h)) {}
  Headers headers;

  static void fill(ICoreWebView2HttpRequestHeadersVtbl& v) {
    v.GetHeader = [](auto* This, LPCWSTR name, LPWSTR* value) -> HRESULT {
      return find(self(This)->headers, name, value);
    };
    v.GetHeaders = [](auto* This, LPCWSTR name, auto** out) -> HRESULT {
      return iterate(self(This)->headers, name, out);
    };
    v.Contains = [](auto* This, LPCWSTR name, BOOL* found) -> HRESULT {
      return contains(self(This)->headers, name, found);
    };
    v.SetHeader = [](auto* This, LPCWSTR name, LPCWSTR value) -> HRESULT {
      // Both arguments are checked before the erase, so a refused call leaves the old value in
      // place.
      if (name == nullptr || value == nullptr) return E_INVALIDARG;
      auto& headers = self(This)->headers;
      // Drops the entries of this name in any case, then adds one at the end. Setting A to 4 in
      // [A:1, B:2, a:3] leaves [B:2, A:4], so the header also changes its place.
      std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
      headers.emplace_back(name, value);
      return S_OK;
    };
    v.RemoveHeader = [](auto* This, LPCWSTR name) -> HRESULT {
      // Removing a name that is not there, or a null name, erases nothing and still succeeds.
      std::erase_if(self(This)->headers, [&](const auto& h) { return same_name(h.first, name); });
      return S_OK;
    };
    v.GetIterator = [](auto* This, auto** out) -> HRESULT {
      return iterate(self(This)->headers, nullptr, out);
    };
  }
};

struct ResponseHeaders : ComObject<ResponseHeaders, ICoreWebView2HttpResponseHeadersVtbl> {
  static constexpr const char* kName = "ICoreWebView2HttpResponseHeaders";
  static bool answers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2HttpResponseHeaders); }
  explicit ResponseHeaders(Headers h) : headers(std::move(h)) {}
  Headers headers;

  static void fill(ICoreWebView2HttpResponseHeadersVtbl& v) {
    v.AppendHeader = [](auto* This, LPCWSTR name, LPCWSTR value) -> HRESULT {
      if (name == nullptr || value == nullptr) return E_INVALIDARG;
      // Adds without looking for the name, so repeated headers such as Set-Cookie stay as separate
      // entries. GetHeader then answers with the first of them.
      self(This)->headers.emplace_back(name, value);
      return S_OK;
    };
    v.Contains = [](auto* This, LPCWSTR name, BOOL* found) -> HRESULT {
      return contains(self(This)->headers, name, found);
    };
    v.GetHeader = [](auto* This, LPCWSTR name, LPWSTR* value) -> HRESULT {
      return find(self(This)->headers, name, value);
    };
    v.GetHeaders = [](auto* This, LPCWSTR name, auto** out) -> HRESULT {
      return iterate(self(This)->headers, name, out);
    };
    v.GetIterator = [](auto* This, auto** out) -> HRESULT {
      return iterate(self(This)->headers, nullptr, out);
    };
  }
};

struct Request : ComObject<Request, ICoreWebView2WebResourceRequestVtbl> {
  static constexpr const char* kName = "ICoreWebView2WebResourceRequest";
  static bool answers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2WebResourceRequest); }
  Request(std::wstring u, std::wstring m, Headers h)
      : uri(std::move(u)), method(std::move(m)), headers(RequestHeaders::make(std::move(h))) {}
  std::wstring uri, method;
  // The collection is an object of its own that get_Headers hands out, so a header set through
  // that pointer changes this request.
  Ref<RequestHeaders> headers;
  // Starts empty, as the constructor takes no body; put_Content fills it.
  Ref<IStream> content;

  static void fill(ICoreWebView2WebResourceRequestVtbl& v) {
    v.get_Uri = [](auto* This, LPWSTR* out) -> HRESULT { return out_string(self(This)->uri, out); };
    v.put_Uri = [](auto* This, LPCWSTR uri) -> HRESULT {
      if (uri == nullptr) return E_INVALIDARG;
      self(This)->uri = uri;
      return S_OK;
    };
    v.get_Method = [](auto* This, LPWSTR* out) -> HRESULT {
      return out_string(self(This)->method, out);
    };
    v.put_Method = [](auto* This, LPCWSTR method) -> HRESULT {
      if (method == nullptr) return E_INVALIDARG;
      self(This)->method = method;
      return S_OK;
    };
    v.get_Content = [](auto* This, IStream** out) -> HRESULT {
      return self(This)->content.copy_to(out);
    };
    v.put_Content = [](auto* This, IStream* content) -> HRESULT {
      self(This)->content = Ref<IStream>::share(content);
      return S_OK;
    };
    v.get_Headers = [](auto* This, ICoreWebView2HttpRequestHeaders** out) -> HRESULT {
      return self(This)->headers.copy_to(out);
    };
  }
};

struct Response : ComObject<Response, ICoreWebView2WebResourceResponseVtbl> {
  static constexpr const char* kName = "ICoreWebView2WebResourceResponse";
  static bool answers(REFIID iid) { return IsEqualIID(iid, IID_ICoreWebView2WebResourceResponse); }
  Response(Ref<IStream> c, int s, std::wstring r, Headers h)
      : content(std::move(c)),
        status(s),
        reason(std::move(r)),
        headers(ResponseHeaders::make(std::move(h))) {}
  Ref<IStream> content;
  int status;
  std::wstring reason;
  // Handed out by get_Headers and read again by describe_response, so headers appended after the
  // response was made are part of its description.
  Ref<ResponseHeaders> headers;

  static void fill(ICoreWebView2WebResourceResponseVtbl& v) {
    v.get_Content = [](auto* This, IStream** out) -> HRESULT {
      return self(This)->content.copy_to(out);
    };
    v.put_Content = [](auto* This, IStream* content) -> HRESULT {
      self(This)->content = Ref<IStream>::share(content);
      return S_OK;
    };
    v.get_Headers = [](auto* This, ICoreWebView2HttpResponseHeaders** out) -> HRESULT {
      return self(This)->headers.copy_to(out);
    };
    v.get_StatusCode = [](auto* This, int* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = self(This)->status;
      return S_OK;
    };
    v.put_StatusCode = [](auto* This, int status) -> HRESULT {
      self(This)->status = status;
      return S_OK;
    };
    v.get_ReasonPhrase = [](auto* This, LPWSTR* out) -> HRESULT {
      return out_string(self(This)->reason, out);
    };
    v.put_ReasonPhrase = [](auto* This, LPCWSTR reason) -> HRESULT {
      // Null is stored as an empty phrase, as make_response does, while put_Uri and put_Method
      // refuse it.
      self(This)->reason = reason == nullptr ? L"" : reason;
      return S_OK;
    };
  }
};

// "Name: value" lines separated by CR LF (a bare LF is taken as well); the value without the
// blanks after the colon.
Headers parse_header_lines(std::wstring_view text) {
  Headers headers;
  while (!text.empty()) {
    // Without a line feed, end is npos: the line takes the rest and text becomes empty, which ends
    // the loop. For "A: 1\r\nB:  2" the first pass finds end = 5, cuts "A: 1\r" and drops the CR;
    // the second takes "B:  2" and stores B with "2".
    auto end = text.find(L'\n');
    std::wstring_view line = text.substr(0, end);
    text = end == std::wstring_view::npos ? std::wstring_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    const auto colon = line.find(L':');
    if (line.empty() || colon == std::wstring_view::npos) continue;
    std::wstring_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == L' ' || value.front() == L'\t')) {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
  }
  return headers;
}

}  // namespace

// A list of [name, value] pairs and not an object, since an object would lose the order and the
// repeated names. No headers give [] and not null.
Json headers_json(const Headers& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back({utf8(name), utf8(value)});
  return list;
}

Ref<ICoreWebView2WebResourceRequest> make_request(std::wstring uri, std::wstring method,
                                                  Headers headers) {
  auto request = Request::make(std::move(uri), std::move(method), std::move(headers));
  ICoreWebView2WebResourceRequest* out = nullptr;
  // copy_to gives out a reference that adopt takes over without adding another, so the result
  // still holds the object once the local one is released.
  request.copy_to(&out);
  return Ref<ICoreWebView2WebResourceRequest>::adopt(out);
}

HRESULT make_response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                      ICoreWebView2WebResourceResponse** out) {
  Headers parsed = parse_header_lines(headers == nullptr ? L"" : headers);
  // Recorded before the response exists, and before parsed is moved into it below; the other way
  // round the record would list no headers. The raw text stands beside the parsed list, and a null
  // reason or header text can be told from an empty one.
  record("response_made", {{"status", status},
                           {"reason", utf8_or_null(reason)},
                           {"headers_text", utf8_or_null(headers)},
                           {"headers", headers_json(parsed)},
                           {"has_content", content != nullptr}});
  return Response::make(Ref<IStream>::share(content), status, reason == nullptr ? L"" : reason,
                        std::move(parsed))
      .copy_to(out);
}

// Reads the fields of Response directly instead of going through the interface, so the pointer
// must be a non-null object made by Response::make. Reading the body starts where the stream
// stands and leaves it at its end.
Json describe_response(ICoreWebView2WebResourceResponse* response) {
  auto* r = ComObject<Response, ICoreWebView2WebResourceResponseVtbl>::self(response);
  std::string body;
  if (r->content) {
    char buffer[65536];
    for (;;) {
      // Zeroed on each pass, so a failed read that sets no count appends nothing. A short read is
      // not taken for the end; the loop goes on until a read gives no bytes or fails.
      ULONG n = 0;
      const HRESULT hr = r->content->lpVtbl->Read(r->content.get(), buffer, sizeof buffer, &n);
      body.append(buffer, n);
      if (FAILED(hr) || n == 0) break;
    }
  }
  // The body goes out as base64 because it may hold NUL or bytes that are not UTF-8, which a JSON
  // string cannot carry as they are.
  return {{"status", r->status},
          {"reason", utf8(r->reason)},
          {"headers", headers_json(r->headers->headers)},
          {"has_content", static_cast<bool>(r->content)},
          {"body", base64(body)}};
}

}  // namespace dovra::standin
