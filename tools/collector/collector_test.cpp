/*
 * Runs a real collector on a background thread and talks to it over TLS as a probe would, then
 * judges it by HTTP status, log lines, database rows and files on disk. A test starts the
 * collector through the fixture, builds a request, signs it and sends it; the signing step comes
 * last, so that altering the request afterwards is a deliberate act of the test. The log callback
 * collects lines from the server thread into a list behind a mutex. State, keys and approvals live
 * in one temporary folder per test, so a collector restarted within a test finds what the earlier
 * one left.
 */
#include "tools/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/deviceidentity/devicekey.h"
#include "internal/deviceidentity/request.h"
#include "tools/collector/verify.h"

namespace nimbora::collector {
namespace {

namespace fs = std::filesystem;
namespace di = nimbora::deviceidentity;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

constexpr char kSerial[] = "ABCDE12345";
// A minute beyond the allowed clock difference, applied in both directions by the timestamp cases.
constexpr std::chrono::seconds kOutsideClockWindow(kMaxClockSkewSeconds + 60);

// Compresses in a single pass: deflateBound gives a size large enough for the whole result, so one
// deflate call with Z_FINISH is enough, and total_out then trims the unused tail.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper, to match the Content-Encoding that SignedMetrics declares.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A call home body the collector accepts. Key order matters, because the collector checks it, and
// the ordered_json alias keeps keys in the order written here. Tests that need a bad body parse
// this one and change a single thing.
std::string CallHomeBody(const std::string& serial) {
  return Json{{"ID", "5b0c0d7e-3f0a-4b5e-9a51-0d7c3c0f4e21"},
              {"serialNo", serial},
              {"isRegistered", false},
              {"privateIP", "127.0.0.1"},
              {"architecture", "x86_64"},
              {"os", "windows"},
              {"uptime", 12},
              {"hostname", "probe-host"},
              {"version", "26.0725"},
              {"timezone", "UTC +00:00"},
              {"sentAt", "2026-07-25T12:03:07.1204553Z"},
              {"CreatedAt", "2026-07-25T12:00:00Z"}}
      .dump();
}

// A well-formed metric for a ping that succeeded in 3 ms. Its keys must stay in this order, as for
// the call home body; tests replace single values to get other results.
Json MetricJson(const std::string& id) {
  return Json{{"ID", id},
              {"targetID", "t1"},
              {"host", "127.0.0.1"},
              {"status", 1},
              {"rtt", 3},
              {"errorMsg", ""},
              {"errorCode", ""},
              {"targetType", "ping"},
              {"location", ""},
              {"timestamp", "2026-07-25T12:03:07.12Z"}};
}

// Owns one collector with its server thread, the probe's key and the captured log. The order of
// use is StartCollector, NewRequest, Sign, Send; NewRequest already needs the running collector,
// since it asks for its port.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and afterwards it holds the name of the created folder.
    std::string pattern = (fs::temp_directory_path() / "nimbora-collector-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    key_ = LoadKey("key");
  }
  void TearDown() override {
    // The collector keeps its database and certificates under root_, so it is shut down before the
    // folder is deleted.
    StopCollector();
    fs::remove_all(root_);
  }

  // The name picks a file under root_, so different names give a test different devices. A failure
  // is recorded without ending the test, since the fatal gtest assertions cannot be used in a
  // function that returns a value, and the caller gets null.
  std::unique_ptr<di::Key> LoadKey(const std::string& name) {
    auto key = di::LoadOrCreate((root_ / name).string());
    EXPECT_TRUE(key) << key.error().message();
    return key ? std::move(*key) : nullptr;
  }

  // Overrides host, port, state folder and log, whatever the test put there; the remaining options
  // pass through. The state folder is the same on each call, which is what lets a test restart the
  // collector on its old state.
  void StartCollector(CollectorOptions options = {}) {
    options.host = "127.0.0.1";
    // Port 0 asks for a free port, so tests running side by side do not collide.
    options.port = 0;
    options.state_dir = (root_ / "state").string();
    options.log = [this](std::string_view line) {
      // The callback runs while the test thread may be reading the lines, hence the lock.
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    auto created = Collector::Create(std::move(options));
    ASSERT_TRUE(created) << created.error().message();
    collector_ = std::move(*created);
    // No wait for the server is needed before sending: Create has already bound the socket, so an
    // early connection is queued until Run takes it.
    server_thread_ = std::thread([this] { collector_->Run(); });
  }

  // Stop makes Run return, join waits for that, and only then is the collector destroyed;
  // destroying it earlier would pull it from under the server thread. The null check makes a
  // second call harmless, as when a test stops the collector itself and TearDown follows.
  void StopCollector() {
    if (!collector_) return;
    collector_->Stop();
    server_thread_.join();
    collector_.reset();
  }

  // Returns a copy, so the result stays valid after the lock is released and further lines arrive.
  std::string LastLine() {
    std::lock_guard lock(lines_mutex_);
    return lines_.empty() ? std::string() : lines_.back();
  }

  // Builds an unsigned request. The serial number header is set here because Sign reads it back,
  // so a request must pass through this function, or gain that header otherwise, before it is
  // signed.
  netio::HttpRequest NewRequest(const std::string& method, const std::string& path,
                                const std::string& body, const std::string& serial = kSerial) {
    netio::HttpRequest request{
        .method = method,
        .url = "https://127.0.0.1:" + std::to_string(collector_->port()) + path,
        .headers = {},
        .body = body};
    if (method == "POST") request.SetHeader("Content-Type", "application/json");
    request.SetHeader("SerialNo", serial);
    return request;
  }

  // Signs the request as it stands, so body and serial number must be final by now. A negative
  // shift dates the signature in the past and a positive one in the future, without touching the
  // machine's clock.
  static void Sign(netio::HttpRequest& request, di::Key& key,
                   std::chrono::seconds shift = std::chrono::seconds(0)) {
    const shared::Instant at{
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
            shift,
        std::chrono::seconds(0)};
    ASSERT_TRUE(di::SignRequest(request, request.body, *request.Header("SerialNo"), key, at));
  }

  // Sends the request as it stands over TLS, trusting only the collector's CA.
  int Send(const netio::HttpRequest& request, std::string* body = nullptr) {
    httplib::SSLClient client("127.0.0.1", collector_->port());
    client.set_ca_cert_path(collector_->ca_cert_path().c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers headers;
    // httplib takes the content type of a POST as its own argument, so it is taken out of the
    // header list rather than sent twice.
    std::string content_type;
    for (const auto& [name, value] : request.headers) {
      if (name == "Content-Type") {
        content_type = value;
      } else {
        headers.emplace(name, value);
      }
    }
    const std::string path = request.url.substr(request.url.find('/', 8));
    auto result = request.method == "POST"
                      ? client.Post(path.c_str(), headers, request.body, content_type.c_str())
                      : client.Get(path.c_str(), headers);
    if (!result) {
      ADD_FAILURE() << "exchange failed: " << httplib::to_string(result.error());
      // 0 is no HTTP status, so the caller's comparison fails as well when the exchange itself
      // broke down.
      return 0;
    }
    if (body) *body = result->body;
    return result->status;
  }

  // Puts the same serial number into the header and the body, since the collector refuses a call
  // home in which they differ.
  int SignedCallHome(di::Key& key, const std::string& serial = kSerial) {
    auto request = NewRequest("POST", "/v1/agent/callhome", CallHomeBody(serial), serial);
    Sign(request, key);
    return Send(request);
  }

  // The body is compressed before signing, so the signature covers the gzip bytes that travel, not
  // the JSON inside them. It signs with key_ under kSerial, so that probe must have called home
  // first for the batch to be accepted.
  int SignedMetrics(const Json& batch) {
    auto request = NewRequest("POST", "/v1/agent/metrics", Gzip(batch.dump()));
    request.SetHeader("Content-Encoding", "gzip");
    Sign(request, *key_);
    return Send(request);
  }

  fs::path root_;
  std::unique_ptr<di::Key> key_;
  std::unique_ptr<Collector> collector_;
  std::thread server_thread_;
  // Guards lines_, which the server thread appends to and the test thread reads.
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CollectorTest, ValidCallHomeRegistersAndEveryAlterationIsRefused) {
  StartCollector();
  // The untouched request must succeed first; otherwise the refusals below could come from a
  // broken setup rather than from the alterations.
  EXPECT_EQ(SignedCallHome(*key_), 200);
  EXPECT_EQ(LastLine(), "callhome serial=ABCDE12345 registered=true -> 200");

  auto other_key = LoadKey("other");
  const auto other_der = *di::PublicKeyDER(*other_key);
  // One way to spoil a valid request, with the text the log must give as the reason.
  struct Case {
    const char* name;
    // Changes made here are covered by the signature, those in after_signing are not. The path
    // case uses both: it signs a URL ending in "/../targets" and then cuts that suffix off, so an
    // ordinary call home URL carries a signature made for another path.
    std::function<void(netio::HttpRequest&)> before_signing;
    std::function<void(netio::HttpRequest&)> after_signing;
    std::chrono::seconds shift;
    const char* reason;
  };
  auto nothing = [](netio::HttpRequest&) {};
  const std::vector<Case> cases = {
      {"tampered signature", nothing,
       [](netio::HttpRequest& r) {
         std::string sig = *r.Header("X-Probe-Signature");
         // Choosing 'B' when the character is already 'A' guarantees that the signature really
         // changes.
         sig[10] = sig[10] == 'A' ? 'B' : 'A';
         r.SetHeader("X-Probe-Signature", sig);
       },
       std::chrono::seconds(0), "signature does not verify"},
      {"tampered body", nothing, [](netio::HttpRequest& r) { r.body.back() = ' '; },
       std::chrono::seconds(0), "signature does not verify"},
      {"other serial number", nothing,
       [](netio::HttpRequest& r) { r.SetHeader("SerialNo", "ZZZZZ99999"); },
       std::chrono::seconds(0), "signature does not verify"},
      {"signed for another path", [](netio::HttpRequest& r) { r.url += "/../targets"; },
       [](netio::HttpRequest& r) { r.url.resize(r.url.size() - std::strlen("/../targets")); },
       std::chrono::seconds(0), "signature does not verify"},
      {"public key of another device", nothing,
       [&](netio::HttpRequest& r) {
         // Both headers are replaced so that key and key id agree with each other. The request
         // then passes the key id check and fails on the signature, while the next case replaces
         // the id alone and is stopped by that check.
         r.SetHeader("X-Probe-Public-Key", di::EncodeBase64URL(other_der));
         r.SetHeader("X-Probe-Key-ID", di::KeyID(other_der));
       },
       std::chrono::seconds(0), "signature does not verify"},
      {"key id of another device", nothing,
       [&](netio::HttpRequest& r) { r.SetHeader("X-Probe-Key-ID", di::KeyID(other_der)); },
       std::chrono::seconds(0), "X-Probe-Key-ID is not the SHA-256 of the public key"},
      {"no request id", nothing,
       [](netio::HttpRequest& r) {
         // The header is removed after signing, because signing is what puts it there.
         std::erase_if(r.headers, [](const auto& h) { return h.first == "X-Probe-Request-ID"; });
       },
       std::chrono::seconds(0), "missing header X-Probe-Request-ID"},
      // A minute past the window either way, so a clock second ticking between signing and
      // checking cannot bring the time back inside it.
      {"stale timestamp", nothing, nothing, -kOutsideClockWindow, "behind the collector"},
      {"future timestamp", nothing, nothing, kOutsideClockWindow, "ahead of the collector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest("POST", "/v1/agent/callhome", CallHomeBody(kSerial));
    c.before_signing(request);
    Sign(request, *key_, c.shift);
    c.after_signing(request);
    EXPECT_EQ(Send(request), 401);
    // Each case ends in 401, so the status alone would not show which check refused the request;
    // the logged reason does.
    EXPECT_THAT(LastLine(), HasSubstr(c.reason));
    EXPECT_THAT(LastLine(), HasSubstr("-> 401"));
  }

  // The same signed request a second time is a replay.
  auto request = NewRequest("POST", "/v1/agent/callhome", CallHomeBody(kSerial));
  // Signed once and sent twice, so both deliveries carry the same request id and an equally valid
  // signature. Only the collector's memory of used ids can tell them apart.
  Sign(request, *key_);
  EXPECT_EQ(Send(request), 200);
  EXPECT_EQ(Send(request), 401);
  EXPECT_THAT(LastLine(), HasSubstr("request id " + *request.Header("X-Probe-Request-ID") +
                                    " was already used"));
}

TEST_F(CollectorTest, CallHomeBodyMustHaveTheAgentsShape) {
  StartCollector();
  Json wrong_order = Json::parse(CallHomeBody(kSerial));
  // Erasing and adding the key again moves it to the end of the object, so the first key the
  // collector meets is serialNo. The set of keys is unchanged; the order alone is wrong.
  wrong_order.erase("ID");
  wrong_order["ID"] = "x";
  Json fraction_zero = Json::parse(CallHomeBody(kSerial));
  // The trailing zero in the fraction is what gets refused: ".1204553Z" in the regular body is
  // accepted, ".120Z" is not.
  fraction_zero["sentAt"] = "2026-07-25T12:03:07.120Z";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {wrong_order.dump(), "key \"serialNo\" where \"ID\" was expected"},
      {fraction_zero.dump(), "key \"sentAt\" has the wrong type or form"},
      {CallHomeBody("OTHER00000"), "body serialNo differs from the SerialNo header"},
      {"{", "body is not JSON"},
  };
  for (const auto& [body, reason] : cases) {
    auto request = NewRequest("POST", "/v1/agent/callhome", body);
    // The signature is valid for the bad body, so the request passes the signature check and gets
    // 400 for its content instead of 401.
    Sign(request, *key_);
    EXPECT_EQ(Send(request), 400) << body;
    EXPECT_THAT(LastLine(), HasSubstr(reason));
  }
}

TEST_F(CollectorTest, ApprovalAndKeyPinningGateEveryEndpoint) {
  CollectorOptions options;
  options.require_approval = true;
  StartCollector(options);
  auto targets = [&](di::Key& key) {
    auto request = NewRequest("GET", "/v1/agent/targets", "");
    Sign(request, key);
    return Send(request);
  };
  // Correctly signed, but the collector has no key on record for this serial number yet.
  EXPECT_EQ(targets(*key_), 401);
  EXPECT_THAT(LastLine(), HasSubstr("never called home"));

  // The unapproved call home is refused but still remembered: the targets request after it is
  // turned down as "not registered" rather than "never called home".
  EXPECT_EQ(SignedCallHome(*key_), 401);
  EXPECT_EQ(LastLine(), "callhome serial=ABCDE12345 registered=false -> 401");
  EXPECT_EQ(targets(*key_), 401);
  EXPECT_THAT(LastLine(), HasSubstr("probe is not registered"));
  EXPECT_EQ(SignedMetrics(Json::array({MetricJson("m1")})), 401);

  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next call home reads it. The serial number stands on the second line to show that the whole
  // list is searched.
  std::ofstream(collector_->approvals_path()) << "SOMEONE000\n" << kSerial << "\n";
  EXPECT_EQ(SignedCallHome(*key_), 200);
  EXPECT_EQ(targets(*key_), 200);

  // Another key cannot take over the serial number.
  auto intruder = LoadKey("intruder");
  // The intruder's signature is valid for its own key and the serial number is approved; what
  // stops it is that the number is already bound to the first key.
  EXPECT_EQ(SignedCallHome(*intruder), 401);
  EXPECT_THAT(LastLine(), HasSubstr("registered with another key"));
  EXPECT_EQ(targets(*intruder), 401);
  EXPECT_THAT(LastLine(), HasSubstr("registered with another key"));
}

TEST_F(CollectorTest, MetricsAreCheckedStoredAndDuplicatesCounted) {
  CollectorOptions options;
  // Batches one and two are answered normally and the third gets the forced 500.
  options.metrics_fail_every = 3;
  StartCollector(options);
  ASSERT_EQ(SignedCallHome(*key_), 200);
  const Json batch = Json::array({MetricJson("m1"), MetricJson("m2"), MetricJson("m3")});
  EXPECT_EQ(SignedMetrics(batch), 200);
  EXPECT_EQ(LastLine(), "metrics serial=ABCDE12345 accepted=3 duplicates=0 -> 200");
  // m3 was stored by the first batch, so it counts as a duplicate and m4 alone as accepted.
  EXPECT_EQ(SignedMetrics(Json::array({MetricJson("m3"), MetricJson("m4")})), 200);
  EXPECT_EQ(LastLine(), "metrics serial=ABCDE12345 accepted=1 duplicates=1 -> 200");
  EXPECT_EQ(SignedMetrics(batch), 500);  // the third batch
  EXPECT_THAT(LastLine(), HasSubstr("-> 500"));

  // The batch built from this puts a good m5 before the bad one. The good one must not be stored
  // either, which the row check at the end confirms by the absence of m5.
  Json wrong_type = MetricJson("m5");
  wrong_type["status"] = "1";
  Json wrong_order = MetricJson("m6");
  wrong_order.erase("ID");
  wrong_order["ID"] = "m6";
  Json too_many = Json::array();
  // One metric more than the limit of 250.
  for (int i = 0; i < 251; ++i) too_many.push_back(MetricJson("x" + std::to_string(i)));
  const std::vector<std::pair<Json, std::string>> bad = {
      {Json::array({MetricJson("m5"), wrong_type}), "metric 1: key \"status\""},
      {Json::array({wrong_order}), "metric 0: key \"targetID\" where \"ID\" was expected"},
      {too_many, "batch of 251 metrics exceeds 250"},
      {Json::object(), "body is not a JSON array"},
  };
  for (const auto& [body, reason] : bad) {
    EXPECT_EQ(SignedMetrics(body), 400);
    EXPECT_THAT(LastLine(), HasSubstr(reason));
  }
  // Valid JSON and a valid signature, but sent uncompressed and without the encoding header.
  auto plain = NewRequest("POST", "/v1/agent/metrics", batch.dump());
  Sign(plain, *key_);
  EXPECT_EQ(Send(plain), 400);
  EXPECT_THAT(LastLine(), HasSubstr("Content-Encoding is not gzip"));

  sqlite3* db = nullptr;
  // Reads the database through a second connection while the collector is still running.
  ASSERT_EQ(sqlite3_open((root_ / "state" / "collector.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, times_received FROM metrics ORDER BY id", -1, &st,
                               nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Joins id and count into one string, so an m3 received twice reads "m3x2".
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "x" +
                   std::to_string(sqlite3_column_int(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // m3 came in the first and second batches, hence 2. m1 and m2 stay at 1 although the third batch
  // held them too, so a batch answered with 500 leaves no trace.
  EXPECT_THAT(rows, ::testing::ElementsAre("m1x1", "m2x1", "m3x2", "m4x1"));
}

TEST_F(CollectorTest, ShownMetricsGiveEachTargetsResultOnALine) {
  CollectorOptions options;
  options.show_metrics = true;
  StartCollector(options);
  ASSERT_EQ(SignedCallHome(*key_), 200);
  Json up = MetricJson("m1");
  Json refused = MetricJson("m2");
  // Updating existing keys keeps their positions, so the metric still passes the key order check.
  refused.update({{"targetID", "closed"},
                  {"targetType", "port"},
                  {"status", 0},
                  {"rtt", 0},
                  {"errorCode", "CONNECTION_REFUSED"},
                  {"errorMsg", "Connection refused"}});
  Json lossy = MetricJson("m3");
  // Status 0 with no error code or message: the line must end after "down", without empty quotes.
  lossy.update({{"status", 0}, {"rtt", 0}});
  Json fractional = MetricJson("m4");
  // A fractional round-trip time is valid and must be shown without rounding.
  fractional["rtt"] = 2.5;
  EXPECT_EQ(SignedMetrics(Json::array({up, refused, lossy, fractional})), 200);
  // LastLine takes this same mutex, which is not recursive, so it must not be called from here on.
  std::lock_guard lock(lines_mutex_);
  // Five lines are one summary and four metrics. Without this check, end() - 5 could point before
  // the start of the list.
  ASSERT_GE(lines_.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(lines_.end() - 5, lines_.end()),
              ::testing::ElementsAre(
                  "metrics serial=ABCDE12345 accepted=4 duplicates=0 -> 200",
                  "  ping 127.0.0.1 (t1): up rtt=3ms",
                  "  port 127.0.0.1 (closed): down CONNECTION_REFUSED \"Connection refused\"",
                  "  ping 127.0.0.1 (t1): down", "  ping 127.0.0.1 (t1): up rtt=2.5ms"));
}

TEST_F(CollectorTest, TargetsFileIsServedAsIsAndReadOnEveryRequest) {
  const fs::path file = root_ / "targets.json";
  CollectorOptions options;
  options.targets_file = file.string();
  StartCollector(options);
  ASSERT_EQ(SignedCallHome(*key_), 200);
  auto fetch = [&](std::string* body) {
    auto request = NewRequest("GET", "/v1/agent/targets", "");
    Sign(request, *key_);
    return Send(request, body);
  };
  std::string body;
  const std::string first = R"([{"id":"a","type":"ping","host":"127.0.0.1","port":"","fqdn":""}])";
  // The file is first written after the collector has started, so the content can only come from a
  // read at request time.
  std::ofstream(file) << first;
  EXPECT_EQ(fetch(&body), 200);
  EXPECT_EQ(body, first);
  EXPECT_EQ(LastLine(), "targets serial=ABCDE12345 targets=1 -> 200");
  // This entry has fewer fields than the first, and its port is a number instead of a string. It
  // is served unchanged all the same.
  std::ofstream(file) << R"([{"id":"a","port":443}])";
  EXPECT_EQ(fetch(&body), 200);
  EXPECT_EQ(body, R"([{"id":"a","port":443}])");
  fs::remove(file);
  // A configured file that is missing is an error, unlike an unset path, which yields an empty
  // list.
  EXPECT_EQ(fetch(&body), 500);
}

TEST_F(CollectorTest, ForcedCallHomeStatus) {
  CollectorOptions options;
  options.callhome_status = 503;
  StartCollector(options);
  EXPECT_EQ(SignedCallHome(*key_), 503);
  // The line says "forced" where a regular answer reports the registered state.
  EXPECT_EQ(LastLine(), "callhome serial=ABCDE12345 forced -> 503");
}

TEST_F(CollectorTest, CertificatesAreMadeOnceForLoopbackNames) {
  StartCollector();
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const fs::path state = root_ / "state";
  const std::string ca = read(collector_->ca_cert_path());
  const std::string server = read((state / "server.pem").string());
  // The mask keeps the nine permission bits; the private keys must be readable and writable by
  // their owner alone.
  EXPECT_EQ(fs::status(state / "ca-key.pem").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(state / "server-key.pem").permissions() & fs::perms::all, fs::perms(0600));

  // The BIO reads directly from the string's memory without copying it, so server has to outlive
  // it. A length of -1 means the text ends at its zero byte.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(server.data(), -1), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(cert);
  // These checks return 1 for a match, 0 for none and a negative number on error, so the result is
  // compared with 1 instead of being used as a truth value.
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);

  StopCollector();
  // The second start uses the same state folder and must reuse its certificates, so that a probe
  // that already trusts the CA file can still connect.
  StartCollector();
  EXPECT_EQ(read(collector_->ca_cert_path()), ca);
  EXPECT_EQ(read((state / "server.pem").string()), server);
  EXPECT_EQ(SignedCallHome(*key_), 200);  // the key pinned before the restart still counts
}

}  // namespace
}  // namespace nimbora::collector
