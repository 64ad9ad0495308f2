/* The public header on its own, compiled strictly as C and as C++ (the same text twice), with
 * the layout a host relies on checked where it is compiled. */
#include "bcsp/bcsp.h"

#include <stddef.h>

#if defined(__cplusplus)
#define LAYOUT_CHECK(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define LAYOUT_CHECK(cond, name) _Static_assert(cond, #name)
#else
#define LAYOUT_CHECK(cond, name) typedef char layout_check_##name[(cond) ? 1 : -1]
#endif

LAYOUT_CHECK(offsetof(PacketBuffer, length) == 0, length_at_0);
LAYOUT_CHECK(offsetof(PacketBuffer, offset) == 2, offset_at_2);
LAYOUT_CHECK(offsetof(PacketBuffer, storage) == 4, storage_at_4);
LAYOUT_CHECK(sizeof(PacketBuffer) == 4, packet_buffer_is_4_bytes);
LAYOUT_CHECK(sizeof(CommSettings) == 8, comm_settings_is_8_bytes);
LAYOUT_CHECK(offsetof(BcspTL, portName) == 6 * sizeof(void*), name_after_six_operations);

int UsesEveryType(PacketBuffer* packet, BcspTL* tl, const CommSettings* settings);
int UsesEveryType(PacketBuffer* packet, BcspTL* tl, const CommSettings* settings) {
  return packet->storage[0] + tl->portName[0] + settings->byteSize;
}
