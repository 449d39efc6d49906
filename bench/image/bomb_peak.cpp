// Eight requests decode a picture bomb each at once: the process's peak resident memory and the
// picture budget's own peak. Run by hand:
//   bench/image/image_bomb_peak [threads]
// Two bombs: one declares 9000 x 9000 RGBA over a few rows of data (its decode fails when the
// data runs out), one inflates 16 MB of zero rows into a whole 4000 x 4000 RGBA picture.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define TAVIK_SOURCE_DIR ""
#include "image/codec.h"
#include "image/test_pictures.h"

namespace im = tavik::image;

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::string cut = im::testing::ZeroPng(9000, 9000, 6, 8, 400);
  const std::string whole = im::testing::ZeroPng(4000, 4000, 6, 8, 4000);
  std::printf("bombs: %zu bytes (9000 x 9000, cut), %zu bytes (4000 x 4000)\n", cut.size(),
              whole.size());
  int ok = 0, failed = 0;
  std::mutex mu;
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        auto d = im::Decode(i % 2 ? whole : cut);
        std::lock_guard lock(mu);
        if (d.ok()) {
          ++ok;
        } else {
          ++failed;
          std::printf("  %s\n", d.error().Message().c_str());
        }
      });
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("decoded %d, failed %d; peak RSS %ld MB; budget peak %lld MB of %lld MB\n", ok,
              failed, ru.ru_maxrss / 1024, static_cast<long long>(im::ProcessBudget().Peak() >> 20),
              static_cast<long long>(im::ProcessBudget().limit() >> 20));
  return 0;
}
