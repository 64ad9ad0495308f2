/*
 * libbcsp: the BCSP (BlueCore Serial Protocol) UART transport of a Bluetooth host stack.
 *
 * Plain C interface for hosts. One transport, one serial port and one BCSP link per process.
 * Two ways of use share that state:
 *   - object style: NewBcspTL, then the record's TlOpen / TlSend / TlClose, then DeleteBcspTL;
 *   - direct style: SetDefaultCommSettings, RegisterAddRcvData, RegisterRcvScoDataInd,
 *     OpenCommPort, SendDataToInt, CloseCommPort.
 * A host packet is an HCI packet with its one-byte packet-type indicator in front
 * (1 command, 2 ACL data, 3 SCO data, 4 event, 12 private channel-2 payload).
 *
 * Ownership: a buffer the host passes down stays the host's (the transport copies what it
 * sends and keeps no pointer); a PacketBuffer handed up through AddRcvData becomes the
 * host's, which releases it with free(). Threads: the exports run on the calling host thread;
 * received data and link notices arrive on the transport's FSM thread, one at a time.
 */
#ifndef BCSP_BCSP_H
#define BCSP_BCSP_H

#include <stdint.h>

#if defined(__GNUC__)
#define BCSP_API __attribute__((visibility("default")))
#else
#define BCSP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One allocated block: 16-bit length, 16-bit offset, then the storage from byte 4. The data
 * are storage[offset] .. storage[offset + length - 1]. Whoever owns a PacketBuffer releases
 * the whole block with free(). */
typedef struct PacketBuffer {
  uint16_t length;
  uint16_t offset;
  uint8_t storage[]; /* begins at byte 4 of the block */
} PacketBuffer;

/* Line settings, 8 bytes. parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
 * stopBits: 0 one, 1 one and a half, 2 two. */
typedef struct CommSettings {
  uint32_t baudRate;
  uint8_t byteSize;
  uint8_t parity;
  uint8_t stopBits;
  uint8_t reserved;
} CommSettings;

/* Receives one host packet (type byte first). Ownership: the PacketBuffer passes to the
 * callee, which releases it with free(). Called on the transport's FSM thread, and for the
 * local HCI_Reset answer (04 0E 04 01 03 0C 00) on the host thread inside its SendDataToInt
 * call, so it must tolerate being entered from there. The result is ignored. */
typedef int32_t (*AddRcvDataFn)(uintptr_t portHandle, PacketBuffer* packet);

/* Receives SCO data: `count` data bytes at `data` (after the type byte and the 3-byte SCO
 * header); `base` is the address four bytes before the packet's type byte. Both pointers are
 * valid only during the call: the transport releases the packet when the callback returns,
 * so copy what you keep. Called on the FSM thread. The result is ignored. */
typedef int32_t (*RcvScoDataIndFn)(uintptr_t portHandle, int32_t count, uint8_t* data,
                                   uint8_t* base);

/* Object style receive function. Ownership: `bytes` (type byte first, `length` of them)
 * stay the transport's and are valid only during the call; copy what you keep. The result
 * is returned by the transport's adapter and otherwise ignored. */
typedef int32_t (*HostRcvFn)(uintptr_t hostContext, const uint8_t* bytes, uint32_t length);

typedef struct TlHostFns {
  HostRcvFn HostRcv; /* the only field the transport reads */
} TlHostFns;

typedef struct BcspTL BcspTL;
/* The operations take the record first and read nothing else from it except TlOpen's
 * portName. */
typedef int32_t (*TlReturnZeroFn)(BcspTL* tl); /* 0 */
/* Installs fns->HostRcv (and hostContext, passed back as its first argument) in place of
 * any AddRcvData callback, then opens the record's port and brings the link up. `fns` is
 * read during the call only; the host keeps it.
 * 0 when the port is open and the link is up, 1 otherwise (also for a NULL tl or fns, which
 * change nothing). */
typedef int32_t (*TlOpenFn)(BcspTL* tl, const TlHostFns* fns, uintptr_t hostContext);
typedef int32_t (*TlCloseFn)(BcspTL* tl); /* CloseCommPort's result, 1 */
/* Ownership: the host's bytes stay the host's; the transport copies them. Returns count as
 * SendDataToInt does, or 0 (also when no memory is left, or count is 0 or above 65535). */
typedef int32_t (*TlSendFn)(BcspTL* tl, const uint8_t* bytes, uint32_t count);
typedef uintptr_t (*TlReturnFirstFn)(uintptr_t value, uintptr_t unused); /* value */

/* The transport object: six operations, then the port name (at most 11 characters and its
 * zero). Ownership: the host's from NewBcspTL until it passes it to DeleteBcspTL. */
struct BcspTL {
  TlReturnZeroFn TlReturnZero1;
  TlOpenFn TlOpen;
  TlCloseFn TlClose;
  TlSendFn TlSend;
  TlReturnZeroFn TlReturnZero2;
  TlReturnFirstFn TlReturnFirst;
  char portName[12];
};

/* Creates a transport object (released with DeleteBcspTL) and leaves a copy of `settings`
 * to be applied at the next open, as SetDefaultCommSettings does. Ownership: the name and
 * the settings stay the caller's (both are copied); the record is the host's. Stores it at *out
 * (when out is not NULL) and returns it. Opens nothing and starts no thread.
 * Refused with NULL (NULL stored at *out, pending settings unchanged): a NULL name or
 * settings, a name longer than 11 characters (it would not fit portName; use the direct
 * style's OpenCommPort for long paths such as /dev/serial/by-id/...), and no memory. */
BCSP_API BcspTL* NewBcspTL(const char* portName, const CommSettings* settings, BcspTL** out);
/* Releases the record only: the port, the link and the callbacks stay as they are. */
BCSP_API void DeleteBcspTL(BcspTL* tl);

/* Replace the callback (NULL empties it) and return fn. Set them before opening the port. */
BCSP_API AddRcvDataFn RegisterAddRcvData(AddRcvDataFn fn);
BCSP_API RcvScoDataIndFn RegisterRcvScoDataInd(RcvScoDataIndFn fn);
/* Return value and do nothing else. */
BCSP_API uintptr_t RegisterHandleRcvData(uintptr_t value);
BCSP_API uintptr_t ChangeFirst(uintptr_t value);

/* Sends one host packet. Ownership: the buffer stays the caller's (the transport copies).
 * Returns the packet's length when it was sent, answered locally or dropped by routing
 * (types without a route); 0 when the link is down, when no memory is left, when the packet
 * is too short for its route (empty; a command of fewer than 4 bytes; a vendor command,
 * opcode high byte 0xFC, without its channel descriptor) or its payload exceeds the 4095
 * bytes a BCSP packet carries (refused, never truncated); and 0, with nothing queued, when
 * 4096 packets for reliable channels (anything but SCO) already wait for the controller's
 * acknowledgements: back-pressure for a host that outruns HCI flow control. Such a send may
 * be tried again later; packets keep the order in which they were accepted.
 * A warm-reset request (type 12, or a vendor command, whose payload bytes 6 and 7 are
 * 02 40) blocks the caller for 500 ms plus the link's re-establishment (at most 10 s) and
 * returns 0 if the link does not come back; never send one from a transport callback. */
BCSP_API int32_t SendDataToInt(const PacketBuffer* packet);

/* Opens the named serial port and brings the BCSP link up (blocks at most about 12 s).
 * Returns the port handle (the first argument of every callback), or 0. Takes any device
 * path of up to 255 characters, such as /dev/serial/by-id/...; may remove a trailing ':'
 * from a name longer than 8 characters, in the caller's string. */
BCSP_API uintptr_t OpenCommPort(char* portName);
BCSP_API int32_t CloseCommPort(uintptr_t ignored);  /* always 1 */
BCSP_API int32_t ConfigCommPort(uintptr_t ignored); /* result of applying the line settings */
/* Keeps a copy of `settings` for the next open (and the baud rate for a warm reset).
 * Returns the copy, or NULL when no memory is left. Ownership: `settings` stays the
 * caller's; the copy is the transport's, released when applied: never free or keep it. */
BCSP_API CommSettings* SetDefaultCommSettings(const CommSettings* settings);
BCSP_API int32_t StartSco(void);
BCSP_API int32_t StopSco(void);

/* ---- Link notices ----
 * In-band (link lost only): the vendor-specific HCI event 04 FF 0F "Link Lost:QEL!" (with
 * its zero) through AddRcvData. Out-of-band, for lost, restored and failed: message
 * BCSP_WM_LINK_NOTICE with wParam BCSP_LINK_NOTICE_WPARAM and one of the lParam values, to
 * every notice listener (what a window message to all top-level windows is elsewhere).
 * Neither is sent while no AddRcvData callback is registered. */
#define BCSP_LINK_LOST_TEXT "Link Lost:QEL!"
#define BCSP_WM_LINK_NOTICE 0x500u
#define BCSP_LINK_NOTICE_WPARAM 0x110u
#define BCSP_LINK_NOTICE_LPARAM_LOST 0xEFFEu
#define BCSP_LINK_NOTICE_LPARAM_RESTORED 0x1EFFEu
#define BCSP_LINK_NOTICE_LPARAM_FAILED 0x2EFFEu

/* POSIX extension: receive the out-of-band link notices in place of window messages.
 * Listeners are called synchronously on the transport's FSM thread, in registration order;
 * they must not call OpenCommPort, CloseCommPort or a warm reset from there. */
typedef void (*BcspNoticeFn)(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam);
BCSP_API int BcspAddNoticeListener(BcspNoticeFn fn, void* context);    /* 1 added, 0 not */
BCSP_API int BcspRemoveNoticeListener(BcspNoticeFn fn, void* context); /* 1 removed, 0 not found */

#ifdef __cplusplus
}
#endif

#endif /* BCSP_BCSP_H */
