#include "codec/frame_tap.h"

std::atomic<BcspFrameTapFn> frameTapFn{nullptr};
std::atomic<void*> frameTapContext{nullptr};

extern "C" BCSP_EXT_API BcspFrameTapFn BcspSetFrameTap(BcspFrameTapFn fn, void* context) {
  // The context goes first, so a frame that sees the new function sees its context too.
  frameTapContext.store(context, std::memory_order_release);
  return frameTapFn.exchange(fn, std::memory_order_acq_rel);
}
