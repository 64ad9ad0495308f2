// The last line of defence at the C boundary: an exception thrown below an exported function
// (the core throws none, but a C++ runtime or platform service might) must not unwind into a
// C host, where it would abort the process. It becomes the function's failure result.
#pragma once

#include "support/platform.h"

template <typename Result, typename Body>
Result AbiGuard(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Refuses a call that waits for the FSM thread when it is made on that thread (from a host
// callback or notice listener), where it would wait for its own end. Prints why.
bool RefusedOnFsmThread(const wchar_t* function);
