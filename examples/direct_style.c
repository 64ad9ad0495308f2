/* Direct style: register a receive callback, open the port, send one HCI command, close.
 * Build: cc direct_style.c $(pkg-config --cflags --libs bcsp) -o direct_style
 * Run:   ./direct_style /dev/ttyUSB0      (or the pseudo-terminal that `bcsp emulate` prints) */
#include <bcsp/bcsp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Runs on the transport's FSM thread; the buffer is ours and must be freed. */
static int32_t on_packet(uintptr_t port, PacketBuffer* packet) {
  const uint8_t* data = packet->storage + packet->offset;
  (void)port;
  printf("received host packet: type %u, %u bytes\n", data[0], packet->length);
  free(packet);
  return 0;
}

int main(int argc, char** argv) {
  CommSettings settings = {115200, 8, 0, 0, 0}; /* 115200 8N1 */
  static const uint8_t read_bd_addr[] = {0x01, 0x09, 0x10, 0x00};
  PacketBuffer* command;
  uintptr_t port;

  if (argc != 2) {
    fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
    return 2;
  }
  SetDefaultCommSettings(&settings);
  RegisterAddRcvData(on_packet);
  port = OpenCommPort(argv[1]);
  if (port == 0) {
    fprintf(stderr, "%s: the BCSP link did not come up\n", argv[1]);
    return 1;
  }

  /* The buffer stays ours: SendDataToInt copies what it sends. */
  command = malloc(sizeof(PacketBuffer) + sizeof read_bd_addr + 2);
  if (command == NULL) return 1;
  command->length = sizeof read_bd_addr;
  command->offset = 0;
  memcpy(command->storage, read_bd_addr, sizeof read_bd_addr);
  if (SendDataToInt(command) == 0) fprintf(stderr, "not sent: the link is down\n");
  free(command);

  sleep(1); /* let the Command Complete event arrive */
  CloseCommPort(0);
  return 0;
}
