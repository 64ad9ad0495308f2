/* A host stack written in C, direct style, against the installed library and header:
 * settings, callbacks, open, the local reset answer, one command and its event, close.
 * Usage: host_program DEVICE. Exit code 0 on success; otherwise the number of the failed
 * step, with a line on stderr. */
/* clock_gettime and CLOCK_REALTIME are POSIX, not ISO C. */
#define _POSIX_C_SOURCE 200809L

#include <bcsp/bcsp.h>

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The C compiler sees the layouts the library was built with. */
_Static_assert(offsetof(PacketBuffer, offset) == 2 && offsetof(PacketBuffer, storage) == 4,
               "PacketBuffer: 16-bit length, 16-bit offset, storage at byte 4");
_Static_assert(sizeof(CommSettings) == 8 && offsetof(CommSettings, byteSize) == 4,
               "CommSettings: 8 bytes");
_Static_assert(offsetof(BcspTL, TlSend) == 3 * sizeof(void*) &&
                   offsetof(BcspTL, portName) == 6 * sizeof(void*) &&
                   sizeof(((BcspTL*)0)->portName) == 12,
               "BcspTL: six operations, then the 12-byte name");

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static uint8_t lastPacket[64];
static uint16_t lastLength;
static uintptr_t lastHandle;
static int packets;

static int32_t OnReceive(uintptr_t portHandle, PacketBuffer* packet) {
  pthread_mutex_lock(&lock);
  lastLength = packet->length < sizeof lastPacket ? packet->length : sizeof lastPacket;
  memcpy(lastPacket, packet->storage + packet->offset, lastLength);
  lastHandle = portHandle;
  ++packets;
  pthread_cond_broadcast(&arrived);
  pthread_mutex_unlock(&lock);
  free(packet); /* ours now */
  return 0;
}

static void OnNotice(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
  (void)context, (void)message, (void)wParam, (void)lParam;
}

static PacketBuffer* HostPacket(const uint8_t* bytes, uint16_t count) {
  PacketBuffer* packet = malloc(sizeof(PacketBuffer) + count);
  if (packet == NULL) return NULL;
  packet->length = count;
  packet->offset = 0;
  memcpy(packet->storage, bytes, count);
  return packet;
}

/* Waits at most two seconds for the packet count to reach `count`. */
static int WaitForPackets(int count) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 2;
  pthread_mutex_lock(&lock);
  int rc = 0;
  while (packets < count && rc == 0)
    rc = pthread_cond_timedwait(&arrived, &lock, &until);
  const int reached = packets >= count;
  pthread_mutex_unlock(&lock);
  return reached;
}

#define CHECK(step, condition)                                                 \
  do {                                                                         \
    if (!(condition)) {                                                        \
      fprintf(stderr, "host_program: step %d failed: %s\n", step, #condition); \
      return step;                                                             \
    }                                                                          \
  } while (0)

int main(int argc, char** argv) {
  CHECK(1, argc == 2);
  const CommSettings settings = {115200, 8, 0, 0, 0};
  CHECK(2, SetDefaultCommSettings(&settings) != NULL);
  CHECK(3, RegisterAddRcvData(OnReceive) == OnReceive);
  CHECK(4, BcspAddNoticeListener(OnNotice, NULL) == 1);

  const uintptr_t handle = OpenCommPort(argv[1]);
  CHECK(5, handle != 0);

  static const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
  static const uint8_t resetAnswer[] = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  PacketBuffer* packet = HostPacket(reset, sizeof reset);
  CHECK(6, packet != NULL);
  CHECK(7, SendDataToInt(packet) == 4);
  free(packet); /* still ours */
  /* Answered on this thread, before SendDataToInt returned. */
  pthread_mutex_lock(&lock);
  const int answerOk = packets == 1 && lastLength == sizeof resetAnswer &&
                       memcmp(lastPacket, resetAnswer, sizeof resetAnswer) == 0 &&
                       lastHandle == handle;
  pthread_mutex_unlock(&lock);
  CHECK(8, answerOk);

  /* HCI_Read_Local_Version_Information: the controller answers with Command Complete. */
  static const uint8_t readVersion[] = {0x01, 0x01, 0x10, 0x00};
  packet = HostPacket(readVersion, sizeof readVersion);
  CHECK(9, packet != NULL);
  CHECK(10, SendDataToInt(packet) == 4);
  free(packet);
  CHECK(11, WaitForPackets(2));
  pthread_mutex_lock(&lock);
  const int eventOk = lastLength >= 7 && lastPacket[0] == 0x04 && lastPacket[1] == 0x0E &&
                      lastPacket[4] == 0x01 && lastPacket[5] == 0x10 && lastPacket[6] == 0x00 &&
                      lastHandle == handle;
  pthread_mutex_unlock(&lock);
  CHECK(12, eventOk);

  CHECK(13, CloseCommPort(0) == 1);
  CHECK(14, BcspRemoveNoticeListener(OnNotice, NULL) == 1);
  printf("host_program: open, reset answer, command and event, close: ok\n");
  return 0;
}
