// Memory that runs out once the record is on stable storage. This binary replaces the global
// operator new: from the moment the flushed buffer is closed, every allocation fails until
// a block the size of the program's memory reserve has been freed, as when the address space
// is used up.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "expected_record.h"
#include "fake_file_system.h"
#include "fake_host.h"
#include "program.h"

namespace {

bool g_memory_short = false;
std::size_t g_freed_while_short = 0;
int g_failed_allocations = 0;

// What has to be freed before allocations succeed again: most of the program's reserve.
constexpr std::size_t kFreedToRecover = 16 * 1024;

void* allocate(std::size_t size) {
  for (;;) {
    if (!g_memory_short) {
      if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    }
    ++g_failed_allocations;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (g_memory_short) {
    g_freed_while_short += malloc_usable_size(block);
    if (g_freed_while_short >= kFreedToRecover) g_memory_short = false;
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace kalmorix {
namespace {

// Memory runs out as soon as the buffer is closed after its flush (the fake's own log of the
// calls allocates, the host's calls do not). The screen's record of what it was sent is left
// without room, so that showing anything more takes memory.
class ShortAfterTheSync : public FakeFileSystem {
 public:
  explicit ShortAfterTheSync(FakeScreen& screen) : screen_(screen) {}
  int sync(Handle handle) override {
    const int error = FakeFileSystem::sync(handle);
    synced_ = error == 0;
    return error;
  }
  int close(Handle handle) override {
    const int error = FakeFileSystem::close(handle);
    // The buffer's close; the directory's handle is closed later, at the end of the run.
    if (synced_ && error == 0) {
      synced_ = false;
      screen_.stdout_bytes.shrink_to_fit();
      g_freed_while_short = 0;
      g_memory_short = true;
    }
    return error;
  }

 private:
  FakeScreen& screen_;
  bool synced_ = false;
};

TEST(MemoryShortAfterTheRecord, TheConfirmationIsShownAndTheRunSucceeds) {
  FakeScreen screen;
  ShortAfterTheSync files(screen);
  files.add_directory("/xp");
  files.set_working_directory("/xp");
  FakeClock clock;
  FakeKeyboard keyboard{clock};
  keyboard.type("MyMail\r");
  FakeProcess process;
  process.args = {"puffer"};
  Host host{files, screen, keyboard, clock, process};
  g_failed_allocations = 0;
  const int status = run_program(host, TerminalCharset::utf8());
  const bool was_short = g_failed_allocations > 0;
  g_memory_short = false;
  EXPECT_TRUE(was_short) << "no allocation was made after the record";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(files.file_bytes("/xp/PUFFER"), expected_record("MyMail"));
  EXPECT_NE(screen.stdout_bytes.find("Der Puffer PUFFER wurde erstellt."), std::string::npos)
      << screen.stdout_bytes;
  EXPECT_EQ(screen.stdout_bytes.find("Out of"), std::string::npos) << screen.stdout_bytes;
}

}  // namespace
}  // namespace kalmorix
