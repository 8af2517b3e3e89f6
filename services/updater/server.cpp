/*
 * Asks the configured endpoints for a release and downloads the package it names. check tries the
 * endpoints in order and returns an Update carrying the URL, signature, settings, headers and
 * proxy that download later needs. download collects the body in one buffer and, where the
 * signature is over a digest, hashes it during the transfer, on a second thread if a large enough
 * buffer could be reserved. The bytes reach the caller only after the signature has been verified.
 */
#include "services/updater/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "support/minisign/minisign.hpp"

namespace dovra::updater {

namespace {

using Error = std::unexpected<std::string>;

// A download announcing more than this reserves no more up front; the buffer grows as needed.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 31;

// A caller's own Accept header is kept and suppresses the default, while the User-Agent is
// appended in any case.
http::HeaderList with_defaults(http::HeaderList headers, std::string_view accept) {
  const bool has_accept = std::ranges::any_of(
      headers, [](const auto& h) { return http::same_header_name(h.first, "Accept"); });
  if (!has_accept) headers.emplace_back("Accept", accept);
  headers.emplace_back("User-Agent", kUserAgent);
  return headers;
}

// The certificate switches and the timeout replace those of `base`, so an empty timeout clears one
// set there. The proxy differs: without one in the request, that of `base` stays.
http::ClientOptions client_options(const http::ClientOptions& base, const UpdateSettings& settings,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   const std::optional<url::Url>& proxy) {
  http::ClientOptions options = base;
  options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  options.timeout = timeout;
  if (proxy) options.proxy = proxy->href();
  return options;
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

// Packages from this size on are hashed on a second thread while they arrive.
constexpr std::size_t kBackgroundHash = std::size_t{4} << 20;

// Feeds a verifier from a buffer that fills front to back and does not move meanwhile, on a
// thread of its own, so that hashing overlaps receiving.
class BackgroundHash {
 public:
  // The verifier and the buffer are borrowed and must outlive this object. Until finish() returns,
  // nobody else may use the verifier, which the thread updates without a lock.
  BackgroundHash(minisign::Verifier& verifier, const std::uint8_t* buffer)
      : verifier_(verifier), buffer_(buffer), thread_([this] { run(); }) {}
  // The thread holds `this`, so the object must stay where it was built.
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;
  ~BackgroundHash() { finish(); }

  // The buffer holds `filled` bytes now.
  void publish(std::size_t filled) {
    {
      // Taking the mutex also makes the bytes written before this call visible to the hashing
      // thread. `filled` may only grow, since run() hashes the range between the old and new
      // counts.
      std::lock_guard lock(mutex_);
      filled_ = filled;
    }
    wake_.notify_one();
  }
  // Hashes what was published, ends the thread and tells how much that was.
  std::size_t finish() {
    // Joining happens once, so an explicit finish() followed by the destructor is fine.
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    // Read without the lock because the thread has ended by now.
    return hashed_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // `done_` alone does not stop the work: published bytes are hashed first, and the next round
      // finds nothing left and returns.
      wake_.wait(lock, [&] { return filled_ > hashed_ || done_; });
      if (filled_ == hashed_) return;
      // With 4 MiB hashed and 6 MiB published, this round covers the 2 MiB between. Several
      // publishes during one round merge into the next.
      const std::size_t from = hashed_, to = filled_;
      // Hashing runs unlocked so that publish() does not hold up the receiving thread. The range
      // is stable, as the receiver only writes behind `to`.
      lock.unlock();
      verifier_.update(std::span(buffer_ + from, to - from));
      lock.lock();
      hashed_ = to;
    }
  }

  minisign::Verifier& verifier_;
  const std::uint8_t* const buffer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t filled_ = 0;
  std::size_t hashed_ = 0;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<std::uint64_t> content_length(std::string_view value) {
  if (!std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    return std::nullopt;
  }
  // One leading plus is accepted: "+42" gives 42, but "++42" fails the digit test below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Digits that exceed 64 bits end here and count as no length at all.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

// An empty optional means no update applies, an error that the check failed. An unusable endpoint
// template, a client that cannot be created, a wanted body that breaks off or invalid JSON ends
// the check at once. A failed request, a non-success status, an oversized document or one that is
// not a release passes on to the next endpoint.
std::expected<std::optional<Update>, std::string> check(const UpdateRequest& request,
                                                        const http::ClientOptions& base) {
  const TemplateValues values{request.current_version, request.target, request.installer_kind};
  const http::HeaderList headers = with_defaults(request.headers, "application/json");
  const http::ClientOptions options =
      client_options(base, request.settings, request.timeout, request.proxy);

  // Holds the latest message worth reporting from an endpoint that was passed over. Status
  // failures leave it alone, so a bad document from the first endpoint is still reported after a
  // 500 from the second.
  std::optional<std::string> remembered;
  std::optional<std::pair<ReleaseDocument, json::Value>> found;
  for (const auto& endpoint : request.settings.endpoints) {
    auto address = endpoint_url(endpoint, values);
    if (!address) return Error(address.error());
    auto client = http::Client::create(options);
    if (!client) return Error(client.error().message);

    int status = 0;
    std::string body;
    bool too_large = false;
    http::BodySink sink{
        .on_response =
            [&](const http::Response& response) {
              // Recorded before the body is refused, because the code after the request needs the
              // status to tell an unwanted body from a broken one.
              status = response.status;
              if (!success(status) || status == 204) return false;
              const auto header = response.header("Content-Length");
              const auto length = header ? content_length(*header) : std::nullopt;
              too_large = length && *length > kMaxReleaseDocument;
              return !too_large;
            },
        .on_chunk =
            [&](std::span<const std::uint8_t> chunk) {
              // `body` never exceeds the limit, so the subtraction cannot wrap, whereas adding the
              // sizes could. This also covers answers that announce no length.
              if (chunk.size() > kMaxReleaseDocument - body.size()) {
                too_large = true;
                return false;
              }
              body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
              return true;
            },
    };
    auto answer = client->get(address->href(), headers, sink);
    // Tested before `answer`, so that stopping the body ourselves is reported as a size problem
    // and not as whatever the client makes of it.
    if (too_large) {
      remembered = fmt::format("the release document from {} is larger than {} MiB",
                               address->href(), kMaxReleaseDocument >> 20);
      continue;
    }
    if (!answer) {
      if (answer.error().kind == http::Error::Kind::kRequest) {
        remembered = answer.error().message;
        continue;
      }
      // A body that breaks off only matters when the body was wanted.
      if (success(status) && status != 204) return Error(answer.error().message);
      continue;
    }
    // No content is a final answer: later endpoints are not asked and a remembered message is
    // dropped.
    if (status == 204) return std::optional<Update>{};
    if (!success(status)) continue;

    auto document = json::parse_strict(body);
    if (!document) return Error(fmt::format("error decoding response body: {}", document.error()));
    auto release = read_release(*document);
    if (!release) {
      remembered = release.error();
      continue;
    }
    // A valid release outweighs the failures of earlier endpoints; otherwise the test after the
    // loop would report them.
    remembered.reset();
    found.emplace(std::move(*release), std::move(*document));
    break;
  }
  if (remembered) return Error(*remembered);
  if (!found) return Error("Could not fetch a valid release JSON from the remote");

  auto& [release, raw] = *found;
  // Chosen before the versions are compared, so a release without a package for this program is an
  // error even if it would not be offered.
  auto package = choose_package(release, request.target, request.installer_kind);
  if (!package) return Error(package.error());
  if (!is_offered(release.version, request.current_version, request.rule)) {
    return std::optional<Update>{};
  }
  // The timeout of the check is deliberately not copied: download() applies the Update's own,
  // which starts out empty.
  return Update{
      .current_version = request.current_version.to_string(),
      .version = release.version.to_string(),
      .date = release.pub_date,
      .body = release.notes,
      .raw = std::move(raw),
      .download_url = std::move(package->url),
      .signature = std::move(package->signature),
      .target = request.target.value_or(std::string(kDefaultTarget)),
      .settings = request.settings,
      .headers = request.headers,
      .proxy = request.proxy,
      .timeout = std::nullopt,
  };
}

// `on_finish` runs once the body has arrived with a success status, before the signature is
// judged, so it does not mean that the package is valid. `on_chunk` gets the size of each chunk,
// not a running total, and the announced length if there is one.
std::expected<PackageBytes, std::string> download(const Update& update,
                                                  const http::ClientOptions& base,
                                                  const ChunkCallback& on_chunk,
                                                  const std::function<void()>& on_finish) {
  const http::HeaderList headers = with_defaults(update.headers, "application/octet-stream");
  auto client =
      http::Client::create(client_options(base, update.settings, update.timeout, update.proxy));
  if (!client) return Error(client.error().message);

  // The key and signature are read before the body arrives so that a signature over the
  // package's digest is worked out while the chunks come in; anything wrong with them is still
  // reported after the body, where the verification stands.
  std::optional<std::string> unusable;
  std::optional<minisign::PublicKey> key;
  std::optional<minisign::Signature> signature;
  std::optional<minisign::Verifier> streaming;
  // `key` and `signature` are set only when both decode; otherwise `unusable` holds the first
  // complaint and nothing is hashed.
  if (auto decoded = minisign::decode_public_key(update.settings.pubkey); !decoded) {
    unusable = decoded.error();
  } else if (auto read = minisign::decode_signature(update.signature); !read) {
    unusable = read.error();
  } else {
    key = *decoded;
    signature = std::move(*read);
    // A signature over the data itself needs the whole package: it is checked at the end.
    if (signature->algorithm == minisign::kPrehashed) {
      auto verifier = minisign::Verifier::start(*key, *signature);
      if (!verifier) {
        unusable = verifier.error();
      } else {
        streaming.emplace(std::move(*verifier));
      }
    }
  }

  int status = 0;
  std::optional<std::uint64_t> length;
  PackageBytes data;
  // Declared after `streaming` and `data` so that it is destroyed first: its destructor joins the
  // thread while the verifier and the buffer still exist.
  std::optional<BackgroundHash> hashing;
  std::size_t hashed_inline = 0;  // what the verifier got on this thread
  http::BodySink sink{
      .on_response =
          [&](const http::Response& response) {
            status = response.status;
            if (!success(status)) return false;
            if (auto header = response.header("Content-Length")) length = content_length(*header);
            // One allocation for the whole package when its size is announced, so that the
            // buffer never holds twice the package while it grows.
            if (length) {
              try {
                // An announced 3 GiB reserves 2 GiB and grows from there. If the reservation
                // fails, the download goes on and the vector grows with the chunks.
                data.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
              } catch (const std::bad_alloc&) {
              }
            }
            // Without a usable length the capacity is still 0, so hashing stays on this thread.
            // The pointer handed over holds only while the data fits the reserved capacity.
            if (streaming && data.capacity() >= kBackgroundHash) {
              hashing.emplace(*streaming, data.data());
            }
            return true;
          },
      .on_chunk =
          [&](std::span<const std::uint8_t> chunk) {
            // The background hash reads the buffer in place: before it would move, the hash
            // catches up and the rest is hashed here.
            if (hashing && data.size() + chunk.size() > data.capacity()) {
              hashed_inline = hashing->finish();
              hashing.reset();
            }
            data.insert(data.end(), chunk.begin(), chunk.end());
            if (hashing) {
              hashing->publish(data.size());
            } else if (streaming) {
              streaming->update(std::span(data).subspan(hashed_inline));
              hashed_inline = data.size();
            }
            on_chunk(chunk.size(), length);
            return true;
          },
  };
  auto answer = client->get(update.download_url.href(), headers, sink);
  // Ends the thread before the verifier is finished below, with all published bytes hashed.
  if (hashing) hashing->finish();
  if (!answer) return Error(answer.error().message);
  if (!success(status)) {
    return Error(
        fmt::format("`Download request failed with status: {}`", http::status_text(status)));
  }
  on_finish();
  // Has to precede the verification, which dereferences `key` and `signature` unchecked.
  if (unusable) return Error(*unusable);
  // A streaming verifier has already seen every byte and only concludes; other signatures are
  // checked over the whole buffer here.
  auto verified = streaming ? streaming->finish() : minisign::verify(*key, data, *signature);
  if (!verified) return Error(verified.error());
  return data;
}

}  // namespace dovra::updater
