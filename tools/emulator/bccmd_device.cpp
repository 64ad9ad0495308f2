#include "bccmd_device.h"

#include <cstdlib>

#include "bccmd_pdu.h"

namespace bcsp_tools {

namespace {

constexpr uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

uint16_t StatusOf(PsResult r) {
  switch (r) {
    case PsResult::Ok:
      return bccmd::STATUS_OK;
    case PsResult::NoValue:
      return bccmd::STATUS_NO_VALUE;
    case PsResult::NoAccess:
      return bccmd::STATUS_NO_ACCESS;
    case PsResult::ReadOnly:
      return bccmd::STATUS_READ_ONLY;
    case PsResult::BadStore:
      return bccmd::STATUS_BAD_REQ;
    case PsResult::TooBig:
      return bccmd::STATUS_TOO_BIG;
    case PsResult::FileError:
      return bccmd::STATUS_ERROR;
  }
  return bccmd::STATUS_ERROR;
}

}  // namespace

bool EmulatorSupportsRate(uint32_t baud) {
  for (uint32_t r : kRates) {
    if (r == baud) return true;
  }
  return false;
}

uint32_t RateForPsValue(uint16_t value) {
  const uint32_t baud = bccmd::PsToBaud(value);
  for (uint32_t r : kRates) {
    if (std::abs(static_cast<int64_t>(baud) - static_cast<int64_t>(r)) * 100 <=
        static_cast<int64_t>(r)) {
      return r;
    }
  }
  return 0;
}

BccmdOutcome BccmdDevice::Handle(const uint8_t* payload, size_t count) {
  BccmdOutcome out;
  if (payload == nullptr || count < 2 * bccmd::HEADER_WORDS) return out;
  std::optional<bccmd::Pdu> pdu = bccmd::Decode(payload, count);
  if (!pdu) {
    // Header readable, the rest not (odd size, length field off): answered from the header.
    bccmd::Pdu reply;
    reply.seq = static_cast<uint16_t>(payload[4] | (payload[5] << 8));
    reply.varId = static_cast<uint16_t>(payload[6] | (payload[7] << 8));
    reply.type = bccmd::GETRESP;
    reply.status = bccmd::STATUS_BAD_REQ;
    out.reply = bccmd::Encode(reply);
    return out;
  }
  bccmd::Pdu reply = *pdu;
  reply.type = bccmd::GETRESP;
  // A request shorter than the padded minimum (its length field says so) is answered at the
  // minimum, so every variable has its value word.
  if (reply.value.size() < bccmd::MIN_WORDS - bccmd::HEADER_WORDS) {
    reply.value.resize(bccmd::MIN_WORDS - bccmd::HEADER_WORDS, 0);
  }
  const bool get = pdu->type == bccmd::GETREQ;
  const bool set = pdu->type == bccmd::SETREQ;
  switch (pdu->varId) {
    case bccmd::VARID_WARM_RESET:
      // Any request naming it: the host's transport restarts its link on any such PDU, so
      // the chip must not stay up (or the two would disagree about the rate).
      if (get || set) {
        out.reset = BccmdReset::Warm;
        return out;
      }
      reply.status = bccmd::STATUS_BAD_REQ;
      break;
    case bccmd::VARID_COLD_RESET:
      if (set) {
        out.reset = BccmdReset::Cold;
        return out;
      }
      reply.status = get ? bccmd::STATUS_WRITE_ONLY : bccmd::STATUS_BAD_REQ;
      break;
    case bccmd::VARID_BUILDID:
    case bccmd::VARID_CHIPVER:
    case bccmd::VARID_CHIPREV: {
      if (!get) {
        reply.status = set ? bccmd::STATUS_READ_ONLY : bccmd::STATUS_BAD_REQ;
        break;
      }
      const PsChip& chip = store_.Chip();
      reply.value[0] = pdu->varId == bccmd::VARID_BUILDID   ? chip.buildId
                       : pdu->varId == bccmd::VARID_CHIPVER ? chip.chipVersion
                                                            : chip.chipRevision;
      reply.status = bccmd::STATUS_OK;
      break;
    }
    case bccmd::VARID_PS:
      reply.status = (get || set) ? PsAccessStatus(pdu->type, &reply.value) : bccmd::STATUS_BAD_REQ;
      break;
    case bccmd::VARID_PS_NEXT: {
      // Read only: key to start after, store mask, then the next key (0 past the last).
      if (!get) {
        reply.status = set ? bccmd::STATUS_READ_ONLY : bccmd::STATUS_BAD_REQ;
        break;
      }
      const uint16_t store = reply.value[1];
      const uint16_t all =
          bccmd::STORE_RAM | bccmd::STORE_IMPLEMENTATION | bccmd::STORE_FACTORY | bccmd::STORE_ROM;
      if ((store & ~all) != 0) {
        reply.status = bccmd::STATUS_BAD_REQ;
        break;
      }
      reply.value[2] = store_.Next(reply.value[0], store).value_or(0);
      reply.status = bccmd::STATUS_OK;
      break;
    }
    default:
      reply.status = bccmd::STATUS_NO_SUCH_VARID;
      break;
  }
  out.reply = bccmd::Encode(reply);
  return out;
}

// `value` holds the request's words (key, length, store, room or value) and is turned into
// the answer's. A read that finds more words than it asked for or has room for answers "too
// big" with the key's real length, so the host can ask again.
uint16_t BccmdDevice::PsAccessStatus(uint16_t type, std::vector<uint16_t>* value) {
  std::optional<bccmd::PsAccess> a = bccmd::ReadPsAccess(bccmd::Pdu{type, 0, 0, 0, *value});
  if (!a) return bccmd::STATUS_BAD_REQ;
  if (type == bccmd::GETREQ) {
    PsWords words;
    const PsResult r = store_.Get(a->key, a->store, &words);
    if (r != PsResult::Ok) return StatusOf(r);
    (*value)[1] = static_cast<uint16_t>(words.size());
    if (words.size() > a->length || words.size() > a->words.size()) return bccmd::STATUS_TOO_BIG;
    for (size_t i = 0; i < a->words.size(); ++i) {
      (*value)[bccmd::PS_HEADER_WORDS + i] = i < words.size() ? words[i] : 0;
    }
    return bccmd::STATUS_OK;
  }
  if (a->length > a->words.size()) return bccmd::STATUS_BAD_REQ;
  if (a->length == 0) return StatusOf(store_.Clear(a->key, a->store));
  PsWords words(a->words.begin(), a->words.begin() + a->length);
  // A rate the UART cannot run is refused now rather than lost with the link at the reboot.
  if (a->key == bccmd::PSKEY_UART_BAUDRATE &&
      (words.size() != 1 || RateForPsValue(words[0]) == 0)) {
    return bccmd::STATUS_BAD_REQ;
  }
  return StatusOf(store_.Set(a->key, a->store, words));
}

void BccmdDevice::Reboot(BccmdReset kind) {
  if (kind == BccmdReset::Cold) store_.ColdReset();
}

uint32_t BccmdDevice::LineRate() const {
  PsWords words;
  if (store_.Get(bccmd::PSKEY_UART_BAUDRATE, bccmd::STORE_DEFAULT, &words) == PsResult::Ok &&
      words.size() == 1) {
    if (uint32_t rate = RateForPsValue(words[0])) return rate;
  }
  // A key that a file or a factory level filled with nonsense: the chip's boot rate.
  return 115200;
}

}  // namespace bcsp_tools
