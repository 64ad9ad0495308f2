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
 * host's, which releases it with free(). That is the free() of the C runtime heap the library
 * allocates from. On Windows there are two builds of bcsp.dll: the default one allocates from
 * msvcrt.dll (a mingw-w64 host's own free()); its twin ucrt/bcsp.dll (its version resource
 * says which) from ucrtbase.dll, the runtime of a host built with MSVC. A host on the
 * other runtime must not pass these blocks to its own free(): with the default DLL an MSVC
 * host calls msvcrt.dll's, found with GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "free")
 * (bcsp.dll keeps msvcrt.dll loaded).
 *
 * Threads. The exports run on the calling host thread. While a port is open the transport runs
 * two threads of its own: the Rx thread (reads the line) and the FSM thread (the one writer of
 * the line, and the one thread that calls the host: AddRcvData, RcvScoDataInd, HostRcv and the
 * notice listeners, one call at a time, in order). A timer thread, started with the first
 * timer, never calls the host; the POSIX library keeps it for the life of the process, bcsp.dll
 * ends it (and gives back the raised timer resolution) at the last CloseCommPort.
 * No export throws or lets an exception through: a failure is always its result.
 *
 * Calls from a callback (on the FSM thread). OpenCommPort, CloseCommPort, TlOpen, TlClose and a
 * warm-reset request (see SendDataToInt) would wait for the FSM thread itself, so there they
 * are refused, print "[QEL BCSP]ERROR : <name> refused: called from a transport callback."
 * and change nothing: OpenCommPort and CloseCommPort return 0, TlOpen 1, TlClose 0, the
 * warm reset 0 (its request has been sent, the restart is not made). A host that closes on
 * "Link Lost" hands the close to a thread of its own. Everything else may be called from a
 * callback: SendDataToInt and TlSend, StartSco and StopSco, ConfigCommPort,
 * SetDefaultCommSettings, the Register functions, DeleteBcspTL (it only frees the record)
 * and the notice-listener functions.
 *
 * Scheduling (POSIX). The Rx and FSM threads take the priorities "RxThread" and "FSMThread"
 * from the registry (0..255, smaller is more urgent, 100 by default). Where the process may use
 * real-time scheduling (root, CAP_SYS_NICE or an RLIMIT_RTPRIO allowance), 0..247 map to
 * SCHED_FIFO 99 - p * 98 / 247: at 100 that is SCHED_FIFO 60, so the host's callbacks run at
 * real-time priority, above every ordinary thread of the system; they must return quickly and
 * never spin waiting for another thread of the host. Without that privilege a nice value stands
 * in (-20 + p * 10 / 247, where lowering it is allowed), and where nothing is allowed the
 * threads run as created. 248..255 map to nice values -10..19. The timer thread runs
 * SCHED_OTHER at the process's nice value (unless it may not lower its own to that),
 * whichever thread armed the first timer.
 */
#ifndef BCSP_BCSP_H
#define BCSP_BCSP_H

#include <stdint.h>

/* BCSP_API marks the thirteen exported functions, BCSP_EXT_API the Bcsp* extensions. On
 * Windows the functions come from bcsp.dll (dllimport; BCSP_BUILD_DLL while the DLL itself is
 * built, BCSP_STATIC for a program linked with the library's static parts), which exports
 * only the thirteen: there the extensions are no part of the interface. */
#if defined(_WIN32)
#if defined(BCSP_BUILD_DLL)
#define BCSP_API __declspec(dllexport)
#elif defined(BCSP_STATIC)
#define BCSP_API
#else
#define BCSP_API __declspec(dllimport)
#endif
#define BCSP_EXT_API
#elif defined(__GNUC__)
#define BCSP_API __attribute__((visibility("default")))
#define BCSP_EXT_API BCSP_API
#else
#define BCSP_API
#define BCSP_EXT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One allocated block: 16-bit length, 16-bit offset, then the storage from byte 4. The data
 * are storage[offset] .. storage[offset + length - 1]. Whoever owns a PacketBuffer releases
 * the whole block with free(). sizeof(PacketBuffer) is 4 in C and C++ alike.
 * The storage is a flexible array member, standard C99; C++ knows it only as an extension,
 * which -pedantic-errors would refuse, so it is declared with that diagnostic off. */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct PacketBuffer {
  uint16_t length;
  uint16_t offset;
  uint8_t storage[]; /* begins at byte 4 of the block */
} PacketBuffer;
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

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
 * callee, which releases it with free(). Thread: the transport's FSM thread (at the FSM
 * thread's priority, real-time when the process may use it), and for the local HCI_Reset
 * answer (04 0E 04 01 03 0C 00) the host thread inside its SendDataToInt call, so it must
 * tolerate being entered from there. On the FSM thread it must not open or close the port or
 * send a warm reset: those are refused (see "Calls from a callback" above). The result is
 * ignored. */
typedef int32_t (*AddRcvDataFn)(uintptr_t portHandle, PacketBuffer* packet);

/* Receives SCO data: `count` data bytes at `data` (after the type byte and the 3-byte SCO
 * header); `base` is the address four bytes before the packet's type byte. Both pointers are
 * valid only during the call: the transport releases the packet when the callback returns,
 * so copy what you keep. Thread: the FSM thread; the port may not be opened or closed, nor a
 * warm reset sent, from here (refused). The result is ignored. */
typedef int32_t (*RcvScoDataIndFn)(uintptr_t portHandle, int32_t count, uint8_t* data,
                                   uint8_t* base);

/* Object style receive function. Ownership: `bytes` (type byte first, `length` of them)
 * stay the transport's and are valid only during the call; copy what you keep. Thread: as
 * AddRcvData (the FSM thread, or the thread of a TlSend carrying HCI_Reset); TlOpen, TlClose
 * and a warm reset are refused from the FSM thread. The result is returned by the
 * transport's adapter and otherwise ignored. */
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
 * One transport per process: while the port that one record's TlOpen opened is open, the
 * TlOpen of another record is refused with 1 and "[QEL BCSP]ERROR : TlOpen refused: another
 * transport object holds the port." and changes nothing (the first record's port, receive
 * function and context stay). The same record may open again (its port is closed first);
 * after its TlClose, CloseCommPort or DeleteBcspTL another record may open.
 * 0 when the port is open and the link is up, 1 otherwise (also for a NULL tl or fns, and
 * when called from a callback, which change nothing). */
typedef int32_t (*TlOpenFn)(BcspTL* tl, const TlHostFns* fns, uintptr_t hostContext);
/* CloseCommPort's result: 1, or 0 when refused from a callback. */
typedef int32_t (*TlCloseFn)(BcspTL* tl);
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
/* Releases the record only: the port, the link and the callbacks stay as they are. Safe from
 * a callback. */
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
 * What a 0 means: with the link down the link-lost notice has come (or the open has not
 * brought the link up), and the restored notice tells when to send again. A full backlog
 * leaves the link up and brings no restored notice: the first refusal of each such episode
 * sends the notice BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL (see "Link notices") before the call
 * returns. After it, wait for the controller's flow control (HCI Number Of Completed Packets,
 * command credits) or a short while, and send again; do not wait for the restored notice.
 * A warm-reset request (type 12, or a vendor command, whose payload bytes 6 and 7 are
 * 02 40) blocks the caller for 500 ms plus the link's re-establishment (at most 10 s) and
 * returns 0 if the link does not come back. From a transport callback the request is sent but
 * the restart is refused (result 0, see "Calls from a callback"). */
BCSP_API int32_t SendDataToInt(const PacketBuffer* packet);

/* Opens the named serial port and brings the BCSP link up (blocks at most about 12 s).
 * Returns the port handle (the first argument of every callback), or 0 (also when refused
 * from a callback). On Windows the port handle is the COM port's own HANDLE, for the system's
 * serial calls (GetCommState, EscapeCommFunction, PurgeComm); it is protected from
 * CloseHandle, which fails on it, and CloseCommPort closes it. Takes any device path of up to 255 characters, such as
 * /dev/serial/by-id/...; may remove a trailing ':' from a name longer than 8 characters, in
 * the caller's string. A port that is open is closed first. Open and close the port from one
 * host thread at a time. */
BCSP_API uintptr_t OpenCommPort(char* portName);
/* Sends the controller an HCI_Reset (while the link is up), stops the link and closes the
 * device. Returns 1 (nothing open is fine, twice too); 0 when refused from a callback, where
 * it would wait for its own thread: the port then stays open. */
BCSP_API int32_t CloseCommPort(uintptr_t ignored);
/* Puts the line settings (SetDefaultCommSettings' record, else 57600 8N1, as loaded at the
 * open) onto the open device: baud rate, data bits, parity (parity checking on exactly when
 * parity is not 0) and stop bits. Hardware flow control (CRTSCTS), the modem lines and every
 * other field stay as the device has them; software flow control (XON/XOFF) is always off,
 * since BCSP data carry 0x11 and 0x13. The open calls it itself. Returns 1 at once, changing
 * nothing, while the port runs (new settings wait for the next open, the baud rate also for a
 * warm reset); 0 when no port is open or the device refuses the settings. */
BCSP_API int32_t ConfigCommPort(uintptr_t ignored);
/* Keeps a copy of `settings` for the next open (and the baud rate for a warm reset).
 * Returns the copy, or NULL when no memory is left. Ownership: `settings` stays the
 * caller's; the copy is the transport's, released when applied: never free or keep it. */
BCSP_API CommSettings* SetDefaultCommSettings(const CommSettings* settings);
/* StartSco sets the Rx and FSM threads to priority 151 for SCO audio; StopSco sets them back
 * to the configured values ("RxThread", "FSMThread"; 100 by default). On this scale a smaller
 * number is more urgent, so 151 is LESS urgent than the default 100 (SCHED_FIFO 40 against
 * 60 when real-time scheduling is allowed; see "Scheduling"). The result is that of the FSM
 * thread's change: non-zero when applied; 0 when it was not (no port open, the thread ending,
 * or the process may not take that priority: real-time needs root, CAP_SYS_NICE or an
 * RLIMIT_RTPRIO allowance, a lower nice value CAP_SYS_NICE or RLIMIT_NICE). Safe from any
 * thread, a callback included. Do not let them overlap a close or a warm reset on purpose:
 * that is safe (a change acts on a live thread or on none and returns 0), but a new link
 * engine starts at the configured priorities, so call StartSco again after one. */
BCSP_API int32_t StartSco(void);
BCSP_API int32_t StopSco(void);

/* ---- Link notices ----
 * In-band (link lost only): the vendor-specific HCI event 04 FF 0F "Link Lost:QEL!" (with
 * its zero) through AddRcvData. Out-of-band, for lost, restored and failed: message
 * BCSP_WM_LINK_NOTICE with wParam BCSP_LINK_NOTICE_WPARAM and one of the lParam values, to
 * every notice listener (what a window message to all top-level windows is elsewhere).
 * Neither is sent while no AddRcvData callback is registered.
 * BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL says nothing about the link: it goes out, out-of-band
 * only, on the thread whose send was refused for a full backlog (SendDataToInt), inside that
 * call, once until a reliable send is accepted again. A host that knows only the other three
 * values may ignore it.
 *
 * A device that goes away (a USB adapter unplugged: the line hangs up, reads end, writes fail)
 * is not closed by the transport. The host sees one "[QEL BCSP]WARNING : Write UART fail
 * (0x%08x)." line for the first failed write of the streak (and, once a write succeeds again or
 * the port closes, "Write UART fail N times in a row." when there were more) and nothing
 * received. Once a reliable packet has gone unacknowledged through 20 retransmissions (about
 * 10.5 s after it was sent; an idle link that has nothing to send notices nothing until the
 * host sends), the link-lost event and notice follow; link establishment then retries, and
 * 12 s later the failed notice comes. The port stays open until the host closes it (from a
 * thread of its own); an open fails until the device is back. */
#define BCSP_LINK_LOST_TEXT "Link Lost:QEL!"
#define BCSP_WM_LINK_NOTICE 0x500u
#define BCSP_LINK_NOTICE_WPARAM 0x110u
#define BCSP_LINK_NOTICE_LPARAM_LOST 0xEFFEu
#define BCSP_LINK_NOTICE_LPARAM_RESTORED 0x1EFFEu
#define BCSP_LINK_NOTICE_LPARAM_FAILED 0x2EFFEu
#define BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL 0x3EFFEu

/* POSIX extension: receive the out-of-band link notices in place of window messages.
 * Listeners are called synchronously on the transport's FSM thread (the backlog notice: on
 * the refused host's thread), in registration order, at that thread's priority; OpenCommPort,
 * CloseCommPort, TlOpen, TlClose and a warm reset are refused from there (see "Calls from a
 * callback"). */
typedef void (*BcspNoticeFn)(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam);
/* BcspAddNoticeListener: 1 added, 0 not. BcspRemoveNoticeListener: 1 removed, 0 not found. */
BCSP_EXT_API int BcspAddNoticeListener(BcspNoticeFn fn, void* context);
BCSP_EXT_API int BcspRemoveNoticeListener(BcspNoticeFn fn, void* context);

/* Extension: the library's version, "MAJOR.MINOR.PATCH" (a static string; never NULL). */
BCSP_EXT_API const char* BcspVersion(void);

/* Extension: a tap on the line, for traces. Receives every BCSP frame the transport sends
 * (direction BCSP_TAP_SENT, before SLIP encoding: header, payload) and every frame it
 * decodes (BCSP_TAP_RECEIVED, after SLIP decoding and before it is used: header, payload,
 * CRC-16 when the header says so), with the outcome of the receive check in `status`
 * (always BCSP_TAP_OK for sent frames). `frame` is valid only during the call. Called on
 * the transport's threads (FSM thread for sent frames, Rx thread for received ones), so the
 * function must be quick and must not call into the transport.
 * BcspSetFrameTap replaces the tap (NULL removes it) and returns the previous function. The
 * function and its context are set as one pair: every call gets the context given with its
 * function. A change may be made at any time from any thread; it waits until every call to
 * the previous tap that has begun has returned, so once BcspSetFrameTap has returned the old
 * tap is never called again and its context may be freed (do not hold a lock there that the
 * tap takes). From inside a tap the change is refused: it prints "[QEL BCSP]ERROR :
 * BcspSetFrameTap refused: called from a transport callback.", changes nothing and returns
 * NULL. Without a tap nothing is called. */
#define BCSP_TAP_SENT 0
#define BCSP_TAP_RECEIVED 1
#define BCSP_TAP_OK 0
#define BCSP_TAP_BAD_CHECKSUM 1 /* header bytes do not add up to 0xFF */
#define BCSP_TAP_BAD_LENGTH 2   /* byte count differs from the header's length */
#define BCSP_TAP_BAD_CRC 3      /* CRC-16 trailer wrong */
typedef void (*BcspFrameTapFn)(void* context, int32_t direction, const uint8_t* frame,
                               uint32_t length, int32_t status);
BCSP_EXT_API BcspFrameTapFn BcspSetFrameTap(BcspFrameTapFn fn, void* context);

#ifdef __cplusplus
}
#endif

#endif /* BCSP_BCSP_H */
