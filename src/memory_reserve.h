// Memory set aside while the main routine runs, so that running out of memory can still be
// reported, and a run that has succeeded can still be finished.
#pragma once

#include <new>

namespace kalmorix {

// The reserve and its new-handler for as long as this lives; the handler that was in place
// before comes back after. When an allocation fails the reserve is given back, so that the
// failure can still be raised and reported in what it frees. Once the run has succeeded the
// allocation that failed is tried again in what the reserve frees, and only a second shortage
// raises.
class MemoryReserve {
 public:
  // Left untouched, so that only its address space is taken until it is needed. Failing to
  // set it aside (std::bad_alloc) is a failure of set-up.
  MemoryReserve();
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

 private:
  std::new_handler previous_;
};

// Called once the record is on stable storage: the run has succeeded, so from here on the
// memory reserve is spent on finishing it (the confirmation) instead of on reporting a
// shortage, and a shortage that still comes ends the run normally.
void finish_on_the_memory_reserve();
// Whether finish_on_the_memory_reserve has been called since the reserve was set aside.
bool finishing_on_the_memory_reserve();

}  // namespace kalmorix
