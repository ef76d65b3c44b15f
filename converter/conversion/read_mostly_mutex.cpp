/*
 * Deals reader slots to threads in turn, starting over after kSlots.
 */
#include "converter/conversion/read_mostly_mutex.h"

size_t ReadMostlyMutex::SlotOfThisThread() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
}
