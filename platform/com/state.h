#pragma once
// Private to platform/com: what the control side sets and the calls read, under one lock.
#include "platform/com/com.h"

#include <functional>
#include <map>
#include <mutex>

#include "support/clock.h"

namespace qbl::com::detail {

struct ComState {
  std::mutex mu;
  std::map<std::string, std::function<Object()>> classes; // lower-cased prog id
  std::map<std::string, Object> active;                   // the running-object table
  std::map<win::HWND, std::pair<Object, HRESULT>> native; // AccessibleObjectFromWindow
  HRESULT co_initialize = S_OK;
  std::map<std::string, unsigned, std::less<>> calls;
  clock::SleepSeam sleep;
};

ComState &state();
void count(std::string_view call);
extern thread_local int apartments;

} // namespace qbl::com::detail
