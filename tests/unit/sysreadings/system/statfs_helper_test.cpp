// The real host's statfs calls go through a helper process: its answers
// and errors are those of the kernel, as a direct call gives them.

#include <limits.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sysreadings/system/bounded_statfs.hpp"
#include "sysreadings/system/system.hpp"

namespace bv::sys {
namespace {

using namespace std::chrono_literals;

TEST(StatfsHelper, AnswersAsTheKernelDoes) {
  const System& live = liveSystem();
  ASSERT_TRUE(live.statfsInHelper());
  const std::string tooLong(PATH_MAX + 10, 'x');
  auto answers = statfsEachWithin({"/", "/proc", "/no/such/path", "/" + tooLong, "/proc"}, live,
                                  5000ms);
  ASSERT_EQ(answers.size(), 5u);
  for (size_t i : {0u, 1u, 4u}) {
    ASSERT_TRUE(answers[i].ok()) << i << ": " << answers[i].error().message;
    auto direct = live.statfs(i == 0 ? "/" : "/proc");
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(answers[i]->bsize, direct->bsize);
    EXPECT_EQ(answers[i]->blocks, direct->blocks);
    EXPECT_EQ(answers[i]->files, direct->files);
  }
  ASSERT_FALSE(answers[2].ok());
  EXPECT_EQ(answers[2].error().message, "no such file or directory");
  ASSERT_FALSE(answers[3].ok());
  EXPECT_EQ(answers[3].error().message, "file name too long");
  EXPECT_EQ(statfsCallsUnderWay(), 0u);
}

// Later requests reuse the idle helper, and many paths pass in batches.
TEST(StatfsHelper, ManyRequestsAndLongBatches) {
  std::vector<std::string> paths(700, "/");
  for (size_t i = 0; i < paths.size(); i += 3) paths[i] = "/no/such/" + std::to_string(i);
  for (int round = 0; round < 20; ++round) {
    auto answers = statfsEachWithin(paths, liveSystem(), 5000ms);
    ASSERT_EQ(answers.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i] == "/") {
        ASSERT_TRUE(answers[i].ok()) << answers[i].error().message;
      } else {
        ASSERT_FALSE(answers[i].ok());
      }
    }
  }
}

}  // namespace
}  // namespace bv::sys
