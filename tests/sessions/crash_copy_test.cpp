// Copies into managed folders cut short by kill -9: a copy either stands complete under its final
// name or not at all.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sessions/commands.hpp"
#include "sessions/managed_copy.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;

// The size is what lets a random kill fall inside a copy: 30 MiB is 31,457,280 bytes, where a tiny
// file would nearly always be finished already.
constexpr std::uintmax_t kSourceSize = 30u << 20;

void make_source(const fs::path& p) {
  std::ofstream f(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uintmax_t i = 0; i < kSourceSize >> 20; ++i) {
    for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

enum class Copier { chat, loft, hidden_staging };

// Copies the source over and over until killed. Runs in a forked child: no thread exists there.
[[noreturn]] void copy_forever(Copier how, const fs::path& source, const fs::path& root) {
  // The last six characters, 3b4c5d, come back in the folder name chat-3b4c5d that the test scans,
  // so a new id needs a new scan path as well.
  const std::string id = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  for (;;) {
    switch (how) {
      case Copier::chat: (void)sessions::persist_chat_file(id, false, source.string(), root.string()); break;
      case Copier::loft: (void)sessions::persist_loft_file(id, source.string(), root.string()); break;
      case Copier::hidden_staging:
        fs::create_directories(root / "staged");
        (void)sessions::copy_without_overwrite(source, root / "staged", "", "big.bin", false);
        break;
    }
  }
}

TEST(CrashCopy, KilledCopiesNeverLeaveAShortFileUnderAFinalName) {
  test::TempDir dir;
  const fs::path source = dir / "big.bin";
  make_source(source);
  const fs::path root = dir / "root";
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  int complete = 0;

  for (int run = 0; run < 20; ++run) {
    // Runs 0 to 13 alternate chat (even) and loft (odd), seven of each; runs 14 to 19 are the six
    // with hidden staging.
    const Copier how = run < 14 ? (run % 2 ? Copier::loft : Copier::chat) : Copier::hidden_staging;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // copy_forever does not return, so the child can never reach the checks below or the tests
    // after this one.
    if (pid == 0) copy_forever(how, source, root);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Once the child is reaped nothing writes to the folders any more, so the scan sees a settled
    // state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    for (const char* sub : {"chat/chat-3b4c5d/file", "loft/files", "staged"}) {
      // The kill may come before a folder was made; with an error code the missing folder is an
      // empty iteration instead of an exception.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root / sub, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".orbitane-staged-")) {
          // Only the hidden-name form can leave its temporary file behind.
          EXPECT_EQ(how, Copier::hidden_staging) << name;
        } else {
          EXPECT_EQ(fs::file_size(e.path()), kSourceSize) << "run " << run << " seed " << seed << ": " << name;
          ++complete;
        }
        // Emptying the folders makes whatever the next run finds its own, so a failure names the
        // right run and the right copier.
        fs::remove(e.path());
      }
    }
  }
  RecordProperty("complete_copies", complete);
}

}  // namespace
}  // namespace orbitane
