// What trusting the system's roots costs each new HTTPS connection: libcurl as the checks use it
// (the system bundle and, by Debian's default, the CA folder beside it) against libcurl without
// the CA folder, where it builds the store from the bundle once and keeps it for its later
// connections. Every connection is new (the server's certificate is not trusted, so none is
// kept), as a round's HTTPS checks to many hosts are. CPU time of the client's thread only.
//
// usage: nimbora-bench-tls-trust [--connections N]

#include <curl/curl.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/netio/testing/http_client_testing.h"

namespace {

using nimbora::netio::testing::MakeCert;

long long ThreadCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// CPU µs per connection of `connections` HTTPS requests on one easy handle (one pool).
double CpuPerConnection(const std::string& url, int connections, bool ca_folder) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (!ca_folder) curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  const long long before = ThreadCpuMicros();
  for (int i = 0; i < connections; ++i) {
    if (curl_easy_perform(easy) != CURLE_PEER_FAILED_VERIFICATION) {
      std::fprintf(stderr, "unexpected outcome of connection %d\n", i);
      std::exit(1);
    }
  }
  const long long used = ThreadCpuMicros() - before;
  curl_easy_cleanup(easy);
  return static_cast<double>(used) / connections;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 300;
  if (argc == 3 && std::string_view(argv[1]) == "--connections") connections = std::atoi(argv[2]);
  if (connections <= 0) {
    std::fprintf(stderr, "usage: nimbora-bench-tls-trust [--connections N]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto ca = MakeCert("Bench CA", nullptr, true);
  const auto leaf = MakeCert("127.0.0.1", &ca, false);
  httplib::SSLServer server(leaf.cert.get(), leaf.key.get());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  // Interleaved, each mode three times; the medians are reported.
  double with_folder[3], without_folder[3];
  for (int run = 0; run < 3; ++run) {
    with_folder[run] = CpuPerConnection(url, connections, true);
    without_folder[run] = CpuPerConnection(url, connections, false);
  }
  auto median = [](double* v) {
    std::sort(v, v + 3);
    return v[1];
  };
  const double with_us = median(with_folder);
  const double without_us = median(without_folder);
  server.stop();
  serving.join();
  std::printf("CPU per new HTTPS connection, client thread, %d connections x 3 runs (medians):\n",
              connections);
  std::printf("  system bundle and CA folder (libcurl's default): %8.1f us\n", with_us);
  std::printf("  system bundle only, store kept by libcurl:        %8.1f us\n", without_us);
  std::printf("{\"connections\": %d, \"with_ca_folder_us\": %.1f, \"bundle_only_us\": %.1f}\n",
              connections, with_us, without_us);
  curl_global_cleanup();
  return 0;
}
