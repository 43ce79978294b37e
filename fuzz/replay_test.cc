// Replays every saved input of every fuzz target through the same entry the
// fuzzer calls: the crashers and hangs found so far (fuzz/regressions/<name>/)
// and the seed corpus (fuzz/corpus/<name>/). One test per target.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "gtest/gtest.h"

namespace halvoro::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> savedInputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"regressions", "corpus"}) {
    const fs::path dir = fs::path(HALVORO_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file() &&
          !e.path().filename().string().starts_with(".")) {
        files.push_back(e.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Replay : public testing::Test {
 public:
  explicit Replay(Target target) : target_(target) {}
  void TestBody() override {
    const std::vector<fs::path> files = savedInputs(target_.name);
    EXPECT_FALSE(files.empty()) << "no seed corpus for " << target_.name;
    for (const fs::path& file : files) {
      SCOPED_TRACE(file.string());
      std::ifstream in(file, std::ios::binary);
      const std::string data{std::istreambuf_iterator<char>(in), {}};
      target_.entry(data);  // aborts on a crash or a failed check
    }
  }

 private:
  Target target_;
};

}  // namespace
}  // namespace halvoro::fuzz

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (const halvoro::fuzz::Target& t : halvoro::fuzz::targets()) {
    testing::RegisterTest(
        "FuzzReplay", t.name, nullptr, nullptr, __FILE__, __LINE__,
        [t]() -> testing::Test* { return new halvoro::fuzz::Replay(t); });
  }
  return RUN_ALL_TESTS();
}
