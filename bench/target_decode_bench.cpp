// Peak memory of decoding one large target list. The collector's answer is outside input: a
// body at the size limit must not grow the agent by more than a few tens of megabytes,
// whatever its shape. Each body kind is decoded in a child process of its own, so that what
// one kind leaves in the allocator cannot hide what the next one takes.
//
//   nimbora-bench-target-decode [MiB]      (default 16)

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/engine/cloud/target.h"
#include "internal/platform/memory.h"

namespace {

namespace engine = nimbora::engine;

constexpr long kBudgetKiB = 64 * 1024;

struct Kind {
  const char* name;
  // Appends the body to `out`, at most `size` bytes long.
  std::function<void(std::string& out, std::size_t size)> make;
};

// "[item,item,...]" with as many items as fit; `item(i)` gives the i-th.
void Repeat(std::string& out, std::size_t size, const std::function<std::string(long)>& item) {
  out += '[';
  for (long i = 0;; ++i) {
    std::string next = (i > 0 ? "," : "") + item(i);
    if (out.size() + next.size() + 1 > size) break;
    out += next;
  }
  out += ']';
}

// One object whose "host" is a text of `fill` bytes filling the body.
void OneLongText(std::string& out, std::size_t size, char fill) {
  const std::string head = R"([{"id":"a","type":"http","host":")";
  const std::string tail = R"("}])";
  out += head;
  out.append(size - head.size() - tail.size(), fill);
  out += tail;
}

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"empty objects",
       [](std::string& out, std::size_t size) {
         Repeat(out, size, [](long) { return std::string("{}"); });
       }},
      {"nulls",
       [](std::string& out, std::size_t size) {
         Repeat(out, size, [](long) { return std::string("null"); });
       }},
      {"full objects",
       [](std::string& out, std::size_t size) {
         Repeat(out, size, [](long i) {
           return fmt::format(
               R"({{"id":"0a1b2c3d-4e5f-4a6b-8c7d-{:012d}","type":"http",)"
               R"("host":"https://service-{:08d}.example.test/health/check?probe=1",)"
               R"("port":"443","fqdn":"service-{:08d}.example.test"}})",
               i, i, i);
         });
       }},
      {"full objects, unknown keys",
       [](std::string& out, std::size_t size) {
         Repeat(out, size, [](long i) {
           return fmt::format(
               R"({{"ID":"t-{}","Type":"port","Host":"10.0.0.1","Port":"22",)"
               R"("meta":{{"tags":["a","b",{{"deep":[1,2.5,true,null]}}],"note":"x"}},)"
               R"("weight":3,"enabled":false}})",
               i);
         });
       }},
      {"deep nesting in an unknown key",
       [](std::string& out, std::size_t size) {
         const std::string head = R"([{"id":"a","extra":)";
         const std::string tail = "}]";
         const std::size_t depth = (size - head.size() - tail.size()) / 2;
         out += head;
         out.append(depth, '[');
         out.append(depth, ']');
         out += tail;
       }},
      {"one long text", [](std::string& out, std::size_t size) { OneLongText(out, size, 'x'); }},
      {"one long text of invalid UTF-8",
       [](std::string& out, std::size_t size) { OneLongText(out, size, '\xff'); }},
      {"invalid UTF-8 in every text",
       [](std::string& out, std::size_t size) {
         // Each byte becomes the three of U+FFFD: the largest targets a body can decode into.
         const std::string filler(4000, '\xff');
         Repeat(out, size,
                [&](long i) { return fmt::format(R"({{"id":"t-{}","host":"{}"}})", i, filler); });
       }},
  };
  return kinds;
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

struct Figures {
  long growth_kib = 0;
  double ms = 0;
  long targets = -1;  // -1: the list was refused
};

// Runs in the child: builds the body, then decodes it once.
Figures Measure(const Kind& kind, std::size_t size) {
  std::string body;
  body.reserve(size);
  kind.make(body, size);
  const long before = PeakRssKiB();
  const auto started = std::chrono::steady_clock::now();
  Figures figures;
  {
    auto decoded = engine::DecodeTargets(body);
    if (decoded) figures.targets = static_cast<long>(decoded->size());
  }
  figures.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  figures.growth_kib = PeakRssKiB() - before;
  return figures;
}

bool MeasureInChild(const Kind& kind, std::size_t size, Figures& figures) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(fds[0]);
    const Figures measured = Measure(kind, size);
    const bool written = write(fds[1], &measured, sizeof measured) == sizeof measured;
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const bool read_all = read(fds[0], &figures, sizeof figures) == sizeof figures;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 16;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: %s [MiB]\n", argv[0]);
    return 2;
  }
  nimbora::platform::TuneAllocator();
  const std::size_t size = static_cast<std::size_t>(mib) * 1024 * 1024;

  bool within = true;
  std::string json =
      fmt::format("{{\"body_mib\":{},\"budget_kib\":{},\"kinds\":[", mib, kBudgetKiB);
  for (std::size_t k = 0; k < Kinds().size(); ++k) {
    const Kind& kind = Kinds()[k];
    Figures figures;
    if (!MeasureInChild(kind, size, figures)) {
      std::fprintf(stderr, "%s: the measuring process failed\n", kind.name);
      return 1;
    }
    within = within && figures.growth_kib <= kBudgetKiB;
    const std::string outcome =
        figures.targets < 0 ? std::string("refused") : fmt::format("{} targets", figures.targets);
    std::printf("%-32s peak RSS +%7.1f MiB  %8.1f ms  %s\n", kind.name, figures.growth_kib / 1024.0,
                figures.ms, outcome.c_str());
    json +=
        fmt::format("{}{{\"kind\":\"{}\",\"peak_rss_growth_kib\":{},\"ms\":{:.1f},\"targets\":{}}}",
                    k > 0 ? "," : "", kind.name, figures.growth_kib, figures.ms, figures.targets);
  }
  json += fmt::format("],\"within_budget\":{}}}", within ? "true" : "false");
  std::printf("%s\n", json.c_str());
  return within ? 0 : 1;
}
