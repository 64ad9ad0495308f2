/* Link notices on POSIX: what a broadcast window message is on the original platform.
 *
 * The transport calls every registered listener with the message (0x500) and its two
 * parameters (0x110, then 0xEFFE lost, 0x1EFFE restored or 0x2EFFE failed).
 *
 * Thread: listeners are called synchronously on the transport's FSM thread, one after the
 * other in registration order, with no lock of the registry held. While a listener runs the
 * transport does nothing else, so a listener must be quick and must not call the blocking
 * transport functions (OpenCommPort, CloseCommPort, a warm-reset request through
 * SendDataToInt): they wait for the FSM thread, which is busy calling the listener.
 * A listener may add and remove listeners, itself included: one added during a broadcast is
 * first called by the next broadcast, one removed during a broadcast is not called by it any
 * more. Removal does not wait for a call that is under way on another thread.
 */
#ifndef BCSP_PLATFORM_POSIX_NOTICE_LISTENER_H
#define BCSP_PLATFORM_POSIX_NOTICE_LISTENER_H

#include <stdint.h>

#if defined(__GNUC__)
#define BCSP_NOTICE_API __attribute__((visibility("default")))
#else
#define BCSP_NOTICE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*BcspNoticeFn)(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam);

/* 1 when added; 0 when fn is NULL, the pair (fn, context) is registered already, or no
 * memory is left. The same fn with another context is another listener. */
BCSP_NOTICE_API int BcspAddNoticeListener(BcspNoticeFn fn, void* context);
/* 1 when the pair (fn, context) was registered and is removed, 0 when it was not found. */
BCSP_NOTICE_API int BcspRemoveNoticeListener(BcspNoticeFn fn, void* context);

#ifdef __cplusplus
}
#endif

#endif /* BCSP_PLATFORM_POSIX_NOTICE_LISTENER_H */
