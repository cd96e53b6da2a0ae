#include "internal/platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>

#include <barrier>
#include <cstdio>
#endif

namespace nimbora::platform {
namespace {

#if defined(__GLIBC__)
// The number of arenas the allocator has made, from its own report.
int Arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int arenas = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos;
       at = report.find("<heap nr=", at + 1)) {
    ++arenas;
  }
  return arenas;
}
#endif

TEST(TuneAllocator, ThreadsShareAFewArenas) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the process heap is shared by every thread already";
#else
  TuneAllocator();
  const int before = Arenas();
  // All alive and allocating at once: an untuned allocator gives each its own arena.
  constexpr int kThreads = 12;
  std::barrier all_allocated(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all_allocated] {
      void* block = std::malloc(100);
      all_allocated.arrive_and_wait();
      std::free(block);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(Arenas(), std::max(before, 2));
#endif
}

}  // namespace
}  // namespace nimbora::platform
