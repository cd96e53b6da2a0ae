/*
 * Runs an HTTPS server that registers probes, hands them a target list and stores the metrics they
 * send. Create prepares the state folder, certificates, database and listening port, Run serves
 * until Stop is called, and Stop may come from another thread. A request first has its encoding
 * header renamed, then Authenticate checks its signature and spends its request id; targets and
 * metrics also pass CheckRegistered before their own checks and the store. Handlers run on the
 * server library's threads and share one Impl, so the batch counter is atomic and log lines go
 * through a mutex.
 */
#include "tools/collector/collector.h"

#include <fmt/format.h>
#include <httplib.h>
#include <libdeflate.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "tools/collector/body_check.h"
#include "tools/collector/certs.h"
#include "tools/collector/store.h"
#include "tools/collector/verify.h"

namespace nimbora::collector {
namespace {

namespace fs = std::filesystem;

// Bounds the body as sent, still compressed; kMaxInflated bounds what Gunzip may allocate for it.
constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;
constexpr std::size_t kMaxInflated = 64 * 1024 * 1024;
constexpr std::size_t kKeepAliveRequests = 100000;
// Where the pre-routing step moves "Content-Encoding", so that the server library leaves the
// body compressed: the signature covers the bytes as sent.
constexpr char kReceivedEncoding[] = "X-Collector-Received-Content-Encoding";

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The path of a request target exactly as received, still percent-encoded.
std::string EscapedPathOf(std::string_view target) {
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
    const auto slash = target.find('/');
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

bool IsJsonContentType(const std::string& value) {
  // Parameters are cut off, so "application/json; charset=utf-8" passes. The comparison is exact,
  // so other letter case or a space before the semicolon does not.
  const std::string media = value.substr(0, value.find(';'));
  return media == "application/json";
}

// One whole gzip member and nothing after it, inflated to at most kMaxInflated bytes.
std::optional<std::string> Gunzip(std::string_view data) {
  // The trailer states the inflated size (modulo 2^32); the decompressor then checks it, so a
  // false statement only makes the body fail.
  if (data.size() < 18) return std::nullopt;
  // `end` points one past the last byte, and the length check above keeps the negative offsets
  // inside the data. The size is stored low byte first: 00 04 00 00 reads as 1024.
  const auto* end = reinterpret_cast<const unsigned char*>(data.data() + data.size());
  const std::size_t stated = static_cast<std::size_t>(end[-4]) | (std::size_t{end[-3]} << 8) |
                             (std::size_t{end[-2]} << 16) | (std::size_t{end[-1]} << 24);
  // Checked before the allocation below, so that a few bytes of input cannot demand a huge buffer.
  if (stated > kMaxInflated) return std::nullopt;
  // One decompressor per serving thread, not one per request.
  thread_local const std::unique_ptr<libdeflate_decompressor,
                                     decltype(&libdeflate_free_decompressor)>
      decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!decompressor) return std::nullopt;
  std::string out(stated, '\0');
  std::size_t used = 0;
  std::size_t written = 0;
  // The call stops after one gzip member, so `used` falls short of the input when a second member
  // or stray bytes follow. An output larger than stated does not fit the buffer, and a smaller one
  // shows in `written`.
  if (libdeflate_gzip_decompress_ex(decompressor.get(), data.data(), data.size(), out.data(),
                                    out.size(), &used, &written) != LIBDEFLATE_SUCCESS ||
      used != data.size() || written != stated) {
    return std::nullopt;
  }
  return out;
}

// An empty result means the body has the expected shape; otherwise it holds the problem as text
// for the refusal.
std::optional<std::string> CheckCallHome(const Json& body) {
  return CheckShape(body, {{"ID", Kind::kString},
                           {"serialNo", Kind::kString},
                           {"isRegistered", Kind::kBool},
                           {"privateIP", Kind::kString},
                           {"architecture", Kind::kString},
                           {"os", Kind::kString},
                           {"uptime", Kind::kInteger},
                           {"hostname", Kind::kString},
                           {"version", Kind::kString},
                           {"timezone", Kind::kString},
                           {"sentAt", Kind::kTime},
                           {"CreatedAt", Kind::kTime}});
}

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string NumberText(const ReceivedMetric::Number& number) {
  return std::visit([](auto value) { return fmt::format("{}", value); }, number);
}

// "  port 127.0.0.1 (demo-port-closed): down CONNECTION_REFUSED "Connection refused"", so that
// a person watching can tell each target's result without opening the database.
std::string DescribeMetric(const ReceivedMetric& m) {
  std::string result;
  // Comparing the text avoids asking which numeric type the status was decoded to. A status other
  // than 1, such as 0 or -1, is shown as down.
  if (NumberText(m.status) == "1") {
    result = fmt::format("up rtt={}ms", NumberText(m.rtt));
  } else if (m.error_code.empty()) {
    result = "down";  // a lossy ping carries no code
  } else {
    result = fmt::format("down {} \"{}\"", m.error_code, m.error_msg);
  }
  return fmt::format("  {} {} ({}): {}", m.target_type, m.host, m.target_id, result);
}

}  // namespace

// The handlers installed on the server capture `this`, so an Impl must stay at one address for as
// long as the server can call them.
struct Collector::Impl {
  CollectorOptions options;
  TlsFiles tls;
  std::string approvals;
  std::unique_ptr<CollectorStore> store;
  std::unique_ptr<httplib::SSLServer> server;
  // The port actually bound, which differs from options.port when that is 0.
  int port = 0;

  // Guards stop_requested and run_started together, so that Run and Stop agree on which of them
  // came first.
  std::mutex run_mutex;
  bool stop_requested = false;
  bool run_started = false;
  // Atomic because Stop polls it without holding run_mutex.
  std::atomic<bool> run_finished{false};
  std::atomic<std::uint64_t> metrics_batches{0};
  std::mutex log_mutex;

  // The mutex is held during the options.log callback, so its calls do not overlap. The callback
  // must not cause another Log call on the same thread, which would deadlock.
  void Log(const std::string& line) {
    std::lock_guard lock(log_mutex);
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stdout, "%s\n", line.c_str());
      // Flushed per line because stdout is buffered in blocks when it goes to a pipe or file, and
      // a watcher would see lines late.
      std::fflush(stdout);
    }
  }

  // Sends the same reason to the log and to the client, so the text must be fit for both. An empty
  // serial is logged as "-".
  void Refuse(const httplib::Request& req, httplib::Response& res, std::string_view serial,
              int status, const std::string& reason) {
    Log(fmt::format("reject {} {} serial={}: {} -> {}", req.method, req.path,
                    serial.empty() ? "-" : serial, reason, status));
    Reply(res, status, Json{{"error", reason}});
  }

  bool IsApproved(const std::string& serial) {
    for (const auto& s : options.approved) {
      if (s == serial) return true;
    }
    // The file is read anew on each call, so a serial added while the collector runs counts from
    // the probe's next call-home. A missing file yields no lines and so approves nobody. Spaces
    // and carriage returns are trimmed at the end of a line only.
    std::ifstream in(approvals);
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line == serial) return true;
    }
    return false;
  }

  // The signed identity of a request, or nothing after a refusal has been sent.
  std::optional<SignedIdentity> Authenticate(const httplib::Request& req, httplib::Response& res) {
    // Built from the raw target, because the library's req.path is already decoded and could
    // differ from the path that was signed. The body is likewise still in its compressed form.
    ReceivedRequest received{req.method, EscapedPathOf(req.target), {}, req.body};
    for (const auto& [name, value] : req.headers) received.headers.emplace_back(name, value);
    // One reading of the clock serves both the signature check and the request id, so the two
    // cannot disagree about the time.
    const std::int64_t now = NowUnix();
    auto id = VerifySignedRequest(received, now);
    if (!id) {
      // No identity is established yet, so the serial in this line is merely what the header
      // claims.
      Refuse(req, res, req.get_header_value("SerialNo"), 401, id.error().message());
      return std::nullopt;
    }
    // Done after the signature check, so that an unsigned request cannot use up somebody's request
    // id. A request refused later has still spent its id, so a retry needs a new one.
    auto fresh = store->RememberRequestID(id->request_id, id->timestamp, now);
    if (!fresh) {
      Refuse(req, res, id->serial, 500, "store: " + fresh.error().message());
      return std::nullopt;
    }
    if (!*fresh) {
      Refuse(req, res, id->serial, 401,
             fmt::format("request id {} was already used", id->request_id));
      return std::nullopt;
    }
    return std::move(*id);
  }

  // Targets and metrics are for registered probes, signed with the key they registered with.
  bool CheckRegistered(const httplib::Request& req, httplib::Response& res,
                       const SignedIdentity& id) {
    // The result has two layers: the outer one fails when the store does (500), the inner one is
    // empty when the serial is unknown (401).
    auto probe = store->FindProbe(id.serial);
    if (!probe) {
      Refuse(req, res, id.serial, 500, "store: " + probe.error().message());
      return false;
    }
    if (!*probe) {
      Refuse(req, res, id.serial, 401, "serial number has never called home");
      return false;
    }
    // A valid signature shows only that the sender holds the key it signed with. This comparison
    // ties that key to the serial number.
    if ((*probe)->key_id != id.key_id) {
      Refuse(req, res, id.serial, 401, "serial number is registered with another key");
      return false;
    }
    if (!(*probe)->registered) {
      Refuse(req, res, id.serial, 401, "probe is not registered");
      return false;
    }
    return true;
  }

  void CallHome(const httplib::Request& req, httplib::Response& res) {
    auto id = Authenticate(req, res);
    if (!id) return;
    // 0 turns this off. A forced status comes after authentication but before the body is checked
    // or saved, so such a call-home leaves no probe record.
    if (options.callhome_status != 0) {
      Log(fmt::format("callhome serial={} forced -> {}", id->serial, options.callhome_status));
      Reply(res, options.callhome_status, Json{{"forced", true}});
      return;
    }
    if (!IsJsonContentType(req.get_header_value("Content-Type"))) {
      return Refuse(req, res, id->serial, 400, "Content-Type is not application/json");
    }
    // The false argument turns exceptions off: bad input gives a discarded value, which the next
    // line tests.
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return Refuse(req, res, id->serial, 400, "body is not JSON");
    if (auto problem = CheckCallHome(body)) {
      return Refuse(req, res, id->serial, 400, "call-home body: " + *problem);
    }
    // Must follow CheckCallHome: operator[] on a const Json has undefined behaviour for a missing
    // key, and get throws for a value that is not a string.
    if (body["serialNo"].get<std::string>() != id->serial) {
      return Refuse(req, res, id->serial, 400, "body serialNo differs from the SerialNo header");
    }
    const bool registered = !options.require_approval || IsApproved(id->serial);
    // An unapproved probe is saved too, with registered false, and then answered with 401.
    // CheckRegistered can thus tell it from one that never called home. A false result means the
    // serial already belongs to another key.
    auto saved = store->SaveCallHome(id->serial, id->key_id, id->public_key, registered, req.body);
    if (!saved) return Refuse(req, res, id->serial, 500, "store: " + saved.error().message());
    if (!*saved) {
      return Refuse(req, res, id->serial, 401, "serial number is registered with another key");
    }
    const int status = registered ? 200 : 401;
    Log(fmt::format("callhome serial={} registered={} -> {}", id->serial, registered, status));
    Reply(res, status, Json{{"registered", registered}});
  }

  void Targets(const httplib::Request& req, httplib::Response& res) {
    auto id = Authenticate(req, res);
    // The order matters: *id is read only when Authenticate returned one. Either failure has
    // already written its reply, so nothing is added here.
    if (!id || !CheckRegistered(req, res, *id)) return;
    if (options.targets_status != 0) {
      Log(fmt::format("targets serial={} forced -> {}", id->serial, options.targets_status));
      Reply(res, options.targets_status, Json{{"forced", true}});
      return;
    }
    std::string text = "[]";
    if (!options.targets_file.empty()) {
      // Opened on each request, so edits to the file reach probes without a restart.
      std::ifstream in(options.targets_file, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      // A file that could not be opened leaves `in` failed. An empty file sets the fail bit on
      // `content` instead, so it passes and is served as an empty body.
      if (!in) {
        return Refuse(req, res, id->serial, 500,
                      "cannot read targets file " + options.targets_file);
      }
      text = content.str();
    }
    // Served exactly as the file holds it, so that tests can hand out malformed lists too.
    const Json parsed = Json::parse(text, nullptr, false);
    // The parsed value serves only the count in the log; a malformed list is logged as
    // "not-an-array" and still sent with 200.
    const std::string count =
        parsed.is_array() ? std::to_string(parsed.size()) : std::string("not-an-array");
    Log(fmt::format("targets serial={} targets={} -> 200", id->serial, count));
    res.status = 200;
    res.set_content(text, "application/json");
  }

  void Metrics(const httplib::Request& req, httplib::Response& res) {
    auto id = Authenticate(req, res);
    if (!id || !CheckRegistered(req, res, *id)) return;
    // Reads the name set by the pre-routing step, since Content-Encoding itself is gone by now.
    // The match is exact, so "GZIP" is refused.
    if (req.get_header_value(kReceivedEncoding) != "gzip") {
      return Refuse(req, res, id->serial, 400, "Content-Encoding is not gzip");
    }
    if (!IsJsonContentType(req.get_header_value("Content-Type"))) {
      return Refuse(req, res, id->serial, 400, "Content-Type is not application/json");
    }
    const auto json = Gunzip(req.body);
    if (!json) return Refuse(req, res, id->serial, 400, "body is not one whole gzip stream");
    const auto batch = DecodeMetricsBatch(*json);
    if (!batch) return Refuse(req, res, id->serial, 400, batch.error().message());
    // Counted once a batch has decoded, so malformed bodies do not shift the cycle. With
    // metrics_fail_every at 3, batches 3, 6 and 9 get 500, counted over all probes together. The
    // refusal comes before the store, so none of that batch is kept.
    const std::uint64_t batch_number = ++metrics_batches;
    if (options.metrics_fail_every > 0 && batch_number % options.metrics_fail_every == 0) {
      Log(fmt::format("metrics serial={} refused batch {} -> 500", id->serial, batch_number));
      Reply(res, 500, Json{{"error", "refused for testing"}});
      return;
    }
    // Duplicates are counted and still answered with 200, so an agent that resends a batch after a
    // lost reply is not told that it failed.
    auto stored = store->StoreMetrics(id->serial, *batch);
    if (!stored) return Refuse(req, res, id->serial, 500, "store: " + stored.error().message());
    Log(fmt::format("metrics serial={} accepted={} duplicates={} -> 200", id->serial,
                    stored->accepted, stored->duplicates));
    if (options.show_metrics) {
      for (const ReceivedMetric& metric : *batch) Log(DescribeMetric(metric));
    }
    Reply(res, 200, Json{{"accepted", stored->accepted}, {"duplicates", stored->duplicates}});
  }

  // Has to run before the server starts listening, because the library's handler tables are not
  // meant to change while requests are served.
  void Install() {
    server->set_payload_max_length(kMaxRequestBody);
    server->set_read_timeout(15, 0);
    server->set_write_timeout(15, 0);
    server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      // The request object is the server's own, mutable one; the hook only sees it as const.
      auto& headers = const_cast<httplib::Request&>(req).headers;
      // Drops a header of this name sent by the client, so that what remains under it can only
      // have come from Content-Encoding.
      headers.erase(kReceivedEncoding);
      // The values are copied out first because erasing the headers would invalidate the
      // iterators. Repeated headers are all carried over.
      std::vector<std::string> encodings;
      for (auto [it, end] = headers.equal_range("Content-Encoding"); it != end; ++it) {
        encodings.push_back(it->second);
      }
      headers.erase("Content-Encoding");
      for (auto& value : encodings) headers.emplace(kReceivedEncoding, std::move(value));
      // Tells the library to go on with normal routing.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server->Post("/v1/agent/callhome", [this](const httplib::Request& req, httplib::Response& res) {
      CallHome(req, res);
    });
    server->Get("/v1/agent/targets",
                [this](const httplib::Request& req, httplib::Response& res) { Targets(req, res); });
    server->Post("/v1/agent/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      Metrics(req, res);
    });
    server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      // The handlers log their own requests; this catches the ones no route took.
      if (res.status == 404 || res.status == 405) {
        Log(fmt::format("{} {} -> {}", req.method, req.path, res.status));
      }
    });
    server->set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "unknown exception";
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          // Reached when a handler throws. The identity it worked with is out of reach here, so
          // the serial comes from the header as claimed.
          Refuse(req, res, req.get_header_value("SerialNo"), 500, "internal error: " + what);
        });
  }
};

Collector::Collector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop does not wait for Run to return, and Run still touches impl_ after the accept loop ends. A
// thread inside Run must therefore be joined before the object is destroyed.
Collector::~Collector() { Stop(); }

// A step that fails returns an error, and what was opened so far is released with `impl`. The port
// is bound here and not in Run, so port() is valid as soon as Create succeeds, even when a free
// port was asked for.
Result<std::unique_ptr<Collector>> Collector::Create(CollectorOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const std::string& dir = impl->options.state_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create state folder {}: {}", dir, ec.message()));
  // Asks for owner-only access, also on a folder that already existed, since private keys and the
  // database are kept in it.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  auto tls = EnsureTlsFiles(dir);
  if (!tls) return Fail(Wrap("prepare certificates", tls.error()));
  impl->tls = std::move(*tls);
  // Made absolute so that a later change of the working directory does not move the file that
  // IsApproved reads.
  impl->approvals = (fs::absolute(dir).lexically_normal() / "approved-serials.txt").string();

  auto store = CollectorStore::Open((fs::path(dir) / "collector.db").string());
  if (!store) return Fail(Wrap("open collector database", store.error()));
  impl->store = std::move(*store);

  impl->server = std::make_unique<httplib::SSLServer>(impl->tls.server_cert.c_str(),
                                                      impl->tls.server_key.c_str());
  // The constructor loads the certificate and key but reports problems only through is_valid.
  if (!impl->server->is_valid()) return Fail("set up TLS with the server certificate");
  SSL_CTX_set_min_proto_version(impl->server->ssl_context(), TLS1_2_VERSION);
  // Headers and body leave in two writes; without this the second waits for the agent's
  // delayed ACK, about 40 ms per batch.
  impl->server->set_tcp_nodelay(true);
  // The agent keeps its connection and sends batch after batch over it; the library's default
  // of five requests per connection made every fifth batch pay a whole TLS handshake, which on
  // the agent's side loads the trust store anew.
  impl->server->set_keep_alive_max_count(kKeepAliveRequests);
  impl->Install();

  const std::string& host = impl->options.host;
  if (impl->options.port == 0) {
    impl->port = impl->server->bind_to_any_port(host);
    if (impl->port <= 0) return Fail(fmt::format("listen on {}: no free port", host));
  } else {
    if (!impl->server->bind_to_port(host, impl->options.port)) {
      return Fail(
          fmt::format("listen on {}:{}: address unavailable or in use", host, impl->options.port));
    }
    impl->port = impl->options.port;
  }
  return std::unique_ptr<Collector>(new Collector(std::move(impl)));
}

int Collector::port() const { return impl_->port; }
const std::string& Collector::ca_cert_path() const { return impl_->tls.ca_cert; }
std::string Collector::approvals_path() const { return impl_->approvals; }

// Blocks the calling thread until the server stops. If Stop came first, it returns true without
// serving at all.
bool Collector::Run() {
  {
    std::lock_guard lock(impl_->run_mutex);
    if (impl_->stop_requested) return true;
    impl_->run_started = true;
  }
  const bool ok = impl_->server->listen_after_bind();
  // Set after a failed listen as well; otherwise Stop could wait forever for a server that never
  // starts running.
  impl_->run_finished = true;
  return ok;
}

void Collector::Stop() {
  {
    std::lock_guard lock(impl_->run_mutex);
    impl_->stop_requested = true;
    // Run has not started, and the flag just set under the same mutex makes it return at once if
    // it is called later, so there is nothing to wait for.
    if (!impl_->run_started) return;
  }
  // Run may not yet have entered the accept loop, where stop takes effect.
  while (!impl_->run_finished && !impl_->server->is_running()) {
    // The wait ends when the accept loop is up or when Run is already through, whichever is seen
    // first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server->stop();
}

}  // namespace nimbora::collector
