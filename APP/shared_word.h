// The one ordering a word that an interrupt and the loop share needs, for a
// std::atomic or a plain word reached through std::atomic_ref.
//
// Both contexts run on this one core: an interrupt pre-empts the loop, it never
// runs beside it, and a processor observes its own memory accesses in program
// order, across exception entry and return too (ARMv7-M memory model; ARM's
// application note 321 on Cortex-M barriers: none is needed between a handler and
// the code it interrupts). The
// only reordering left to prevent is the compiler's, and that is what a signal
// fence is for: C++ gives it exactly to a thread and a handler that interrupts it.
// So a release is a signal fence and a relaxed store, an acquire a relaxed load and
// a signal fence: the same order as memory_order_release and _acquire within the
// core, without the DMB those put in front of every store and after every load (a
// few cycles each, in every interrupt, and on the host byte's time budget).
//
// This holds for words shared within one core only. A word another bus master
// reads or writes (the other core of a dual-core part, a DMA stream) needs the
// thread fences of memory_order_release and _acquire; none of the words here is one.
#pragma once

#include <atomic>
#include <type_traits>

namespace shared_word {

// `Word`: a std::atomic<T> (by reference) or a std::atomic_ref<T> (by value).
template <typename Word>
using ValueOf = typename std::remove_cvref_t<Word>::value_type;

template <typename Word>
[[nodiscard]] inline ValueOf<Word> load_acquire(Word&& word) {
  const ValueOf<Word> value = word.load(std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_acquire);
  return value;
}

template <typename Word>
inline void store_release(Word&& word, ValueOf<Word> value) {
  std::atomic_signal_fence(std::memory_order_release);
  word.store(value, std::memory_order_relaxed);
}

}  // namespace shared_word
