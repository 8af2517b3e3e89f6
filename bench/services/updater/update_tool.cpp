// The two halves of the update benchmark (update_bench.sh):
//   bench_update serve PACKAGE SIGNATURE_B64_FILE PORT_FILE
//       serves /update (a release document pointing at /package) and /package on 127.0.0.1
//       until killed; writes the port to PORT_FILE once it listens.
//   bench_update fetch ENDPOINT PUBKEY_B64_FILE
//       the check, download and verification the update service runs for a page, progress
//       messages included; prints "<bytes> <peak resident KiB>".
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "services/updater/updater.hpp"
#include "tests/support/http/test_server.hpp"

namespace {

using namespace dovra;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int serve(const char* package_path, const char* signature_path, const char* port_path) {
  auto package = std::make_shared<const std::string>(read_file(package_path));
  const std::string signature = trim(read_file(signature_path));
  std::shared_ptr<std::string> document = std::make_shared<std::string>();
  auto server = test::TestServer::start([&](const test::Request& request) {
    if (request.target == "/package") return test::Reply{.shared_body = package};
    return test::Reply::text(*document);
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  *document = fmt::format(R"({{"version": "1.0.0", "url": "{}", "signature": "{}"}})",
                          (*server)->url("/package"), signature);
  std::ofstream(port_path) << (*server)->port() << "\n";
  for (;;) pause();
}

int fetch(const char* endpoint, const char* pubkey_path) {
  auto settings = updater::parse_settings({{"endpoints", {endpoint}},
                                           {"pubkey", trim(read_file(pubkey_path))},
                                           {"dangerousInsecureTransportProtocol", true}});
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 1;
  }
  updater::UpdateRequest request{.settings = *settings,
                                 .current_version = *semver::parse("0.6.0"),
                                 .installer_kind = shell::InstallerKind::kNsis};
  auto found = updater::check(request, {});
  if (!found || !*found) {
    std::fprintf(stderr, "check: %s\n", found ? "no update" : found.error().c_str());
    return 1;
  }
  // The progress messages a page would get, as the service builds them.
  std::size_t messages = 0;
  bool first = true;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> content_length) {
    if (first) {
      first = false;
      messages += updater::started_event(content_length).dump().size();
    }
    messages += updater::progress_event(length).dump().size();
  };
  auto bytes = updater::download(**found, {}, on_chunk,
                                 [&] { messages += updater::finished_event().dump().size(); });
  if (!bytes) {
    std::fprintf(stderr, "download: %s\n", bytes.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu %ld\n", bytes->size(), usage.ru_maxrss);
  return messages > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], argv[4]);
  if (mode == "fetch" && argc == 4) return fetch(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: bench_update serve PACKAGE SIGNATURE_B64_FILE PORT_FILE\n"
               "       bench_update fetch ENDPOINT PUBKEY_B64_FILE\n");
  return 2;
}
