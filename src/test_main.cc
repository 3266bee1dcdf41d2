// The tests' entry: GoogleTest's own, with every failed check repeated at the
// end of the output.  A whole-run test logs each step of each run it starts,
// so its failure sits among hundreds of lines, and a log cut to its first and
// last lines (as a CI page shows it) would lose it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Enough of a message to show which case failed and how; a box of 131,000
// characters is not repeated whole.
constexpr std::size_t kRepeatedChars = 2000;

class FailureSummary : public testing::EmptyTestEventListener {
 public:
  // The test is noted here: asking GoogleTest for it while it reports a
  // result would wait on its own lock.
  void OnTestStart(const testing::TestInfo& test) override {
    test_ = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    test_ = "(outside a test)";
  }

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string where = test_;
    if (result.file_name()) {
      where += std::string(" at ") + result.file_name() + ":" +
               std::to_string(result.line_number());
    }
    std::string message = result.message();
    if (message.size() > kRepeatedChars) {
      message.resize(kRepeatedChars);
      message += "\n[... cut here: the whole message is above]";
    }
    if (message.empty() || message.back() != '\n') message += '\n';
    failures_.push_back(where + "\n" + message);
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (failures_.empty()) return;
    std::printf("\nThe failed checks again, in order:\n");
    for (const std::string& failure : failures_) {
      std::printf("--- %s", failure.c_str());
    }
    std::fflush(stdout);
  }

 private:
  std::string test_ = "(outside a test)";
  std::vector<std::string> failures_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FailureSummary);
  return RUN_ALL_TESTS();
}
