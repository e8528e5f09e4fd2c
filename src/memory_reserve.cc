/*
 * Keeps a spare heap block that a new-handler frees when an allocation fails; the allocation is
 * retried only if success was flagged beforehand.
 */
#include "memory_reserve.h"

#include <cstddef>

namespace kalmorix {

namespace {

constexpr std::size_t kReserveSize = 32 * 1024;
char* g_reserve = nullptr;
bool g_succeeded = false;

void give_back_reserve() {
  const bool try_again = g_succeeded && g_reserve != nullptr;
  delete[] g_reserve;
  // Null marks the reserve as spent, so a second shortage throws; returning again would make
  // operator new retry forever.
  g_reserve = nullptr;
  if (!try_again) throw std::bad_alloc();
}

}  // namespace

MemoryReserve::MemoryReserve() : previous_(std::get_new_handler()) {
  g_reserve = new char[kReserveSize];
  g_succeeded = false;
  std::set_new_handler(give_back_reserve);
}

MemoryReserve::~MemoryReserve() {
  std::set_new_handler(previous_);
  delete[] g_reserve;
  g_reserve = nullptr;
}

void finish_on_the_memory_reserve() { g_succeeded = true; }

bool finishing_on_the_memory_reserve() { return g_succeeded; }

}  // namespace kalmorix
