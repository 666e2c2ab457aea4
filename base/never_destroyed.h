#pragma once
// One object of T for the whole process that is never destroyed.
//
// The daemon ends through exit() on main (a signal, the event link's end)
// while the workers may still be inside an operation on what the threads
// share; a destructor that exit() ran would free what they are reading. An object built here lives
// on until the process is gone (its memory stays reachable, so a leak check
// does not count it).
#include <new>

template <typename T>
T& NeverDestroyed() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = new (storage) T();
  return *object;
}
