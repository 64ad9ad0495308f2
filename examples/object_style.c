/* Object style: a transport object with its own receive function.
 * Build: cc object_style.c $(pkg-config --cflags --libs bcsp) -o object_style
 * Run:   ./object_style /dev/ttyS0     (a name of at most 11 characters) */
#include <bcsp/bcsp.h>
#include <stdio.h>
#include <unistd.h>

/* The bytes are valid only during the call: copy what you keep. */
static int32_t host_rcv(uintptr_t context, const uint8_t* bytes, uint32_t length) {
  (void)context;
  printf("received host packet: type %u, %u bytes\n", bytes[0], length);
  return 0;
}

int main(int argc, char** argv) {
  CommSettings settings = {115200, 8, 0, 0, 0};
  static const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
  static const uint8_t read_version[] = {0x01, 0x01, 0x10, 0x00};
  TlHostFns fns = {host_rcv};
  BcspTL* tl = NULL;

  if (argc != 2) {
    fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
    return 2;
  }
  if (NewBcspTL(argv[1], &settings, &tl) == NULL) {
    fprintf(stderr, "%s: name too long for a transport object, or no memory\n", argv[1]);
    return 1;
  }
  if (tl->TlOpen(tl, &fns, 0) != 0) {
    fprintf(stderr, "%s: the BCSP link did not come up\n", argv[1]);
    DeleteBcspTL(tl);
    return 1;
  }
  tl->TlSend(tl, reset, sizeof reset); /* answered locally, before TlSend returns */
  tl->TlSend(tl, read_version, sizeof read_version);
  sleep(1);
  tl->TlClose(tl);
  DeleteBcspTL(tl);
  return 0;
}
