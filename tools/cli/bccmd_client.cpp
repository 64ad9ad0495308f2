#include "bccmd_client.h"

#include <algorithm>
#include <cstdio>

#include "bccmd_device.h"

namespace bcsp_tools {

namespace {

constexpr size_t kEventHeader = 4;  // 04 FF L C2

std::string KeyText(uint16_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "&%04x", key);
  std::string name = PsKeyName(key);
  return name.empty() ? text : std::string(text) + " (" + name + ")";
}

// One PS request: the answer, its status in `r`; none (and `r->error`) when none came.
std::optional<bccmd::Pdu> Exchange(const BccmdTransport& send, uint16_t* seq, uint16_t type,
                                   const std::vector<uint16_t>& value, PsReply* r) {
  // The counter moves on before the answer is known, so a second attempt carries a new number and
  // a late answer to the first cannot pass for it.
  bccmd::Pdu request{type, (*seq)++, bccmd::VARID_PS, bccmd::STATUS_OK, value};
  BccmdExchange x = send(request);
  if (!x.answer) {
    r->error = x.error;
    return std::nullopt;
  }
  r->status = x.answer->status;
  return x.answer;
}

std::string Words(const PsWords& words) {
  std::string out;
  char text[8];
  for (uint16_t w : words) {
    std::snprintf(text, sizeof text, " %04x", w);
    out += text;
  }
  return out.empty() ? " (nothing)" : out;
}

// A write (or, with no words, a clear) and the check that the answer confirms it.
PsReply Write(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store,
              const PsWords& value) {
  PsReply r;
  const std::optional<bccmd::Pdu> answer =
      Exchange(send, seq, bccmd::SETREQ,
               bccmd::PsValue(key, static_cast<uint16_t>(value.size()), store, value), &r);
  if (!answer) return r;
  auto refuse = [&r](const std::string& why) {
    r.error = "answer does not confirm the write: " + why;
    return r;
  };
  std::optional<bccmd::PsAccess> a = bccmd::ReadPsAccess(*answer);
  if (!a) return refuse("no PS value in it");
  if (a->key != key) return refuse("it names " + KeyText(a->key) + ", not " + KeyText(key));
  if (r.status != bccmd::STATUS_OK) return r;  // a refusal, reported by its status
  if (a->length != value.size()) {
    return refuse("length " + std::to_string(a->length) + " words, not " +
                  std::to_string(value.size()));
  }
  if (a->store != store) {
    char text[64];
    std::snprintf(text, sizeof text, "store 0x%04x, not 0x%04x", a->store, store);
    return refuse(text);
  }
  if (a->words.size() < value.size() || !std::equal(value.begin(), value.end(), a->words.begin())) {
    const size_t n = std::min(a->words.size(), value.size());
    return refuse("value" + Words(PsWords(a->words.begin(), a->words.begin() + n)) + ", not" +
                  Words(value));
  }
  return r;
}

}  // namespace

std::vector<uint8_t> BccmdHostPacket(const bccmd::Pdu& pdu) {
  std::vector<uint8_t> packet{12};
  const std::vector<uint8_t> bytes = bccmd::Encode(pdu);
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  return packet;
}

bool IsChannel2Event(const std::vector<uint8_t>& p) {
  return p.size() >= kEventHeader && p[0] == 0x04 && p[1] == 0xFF && p[3] == 0xC2;
}

// The sequence number is the PDU's third 16-bit word, low byte first, so it sits at p[8] and p[9]
// and needs at least 10 bytes: 34 12 there gives 0x1234.
std::optional<uint16_t> AnswerSeq(const std::vector<uint8_t>& p) {
  if (!IsChannel2Event(p) || p.size() < kEventHeader + 6) return std::nullopt;
  return static_cast<uint16_t>(p[kEventHeader + 4] | (p[kEventHeader + 5] << 8));
}

// Checks run from the outside in, and error names the first that fails. The status is not judged
// here: a refusal by the controller is still a valid answer, and the caller must look at its
// status.
std::optional<bccmd::Pdu> ReadAnswer(const std::vector<uint8_t>& p, uint16_t seq, uint16_t varId,
                                     std::string* error) {
  auto fail = [error](std::string why) -> std::optional<bccmd::Pdu> {
    *error = std::move(why);
    return std::nullopt;
  };
  if (!IsChannel2Event(p)) return fail("not a BCCMD answer (no channel-2 event)");
  std::string why;
  std::optional<bccmd::Pdu> pdu =
      bccmd::Decode(p.data() + kEventHeader, p.size() - kEventHeader, &why);
  if (!pdu) return fail("malformed answer: " + why);
  if (pdu->type != bccmd::GETRESP) {
    return fail("malformed answer: type " + std::to_string(pdu->type) + ", not GETRESP");
  }
  if (pdu->seq != seq) {
    return fail("answer to another request (sequence " + std::to_string(pdu->seq) + ", not " +
                std::to_string(seq) + ")");
  }
  if (pdu->varId != varId) {
    return fail("answer names " + bccmd::VarIdName(pdu->varId) + ", not " +
                bccmd::VarIdName(varId));
  }
  return pdu;
}

PsReply PsGet(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store) {
  uint16_t room = PS_READ_ROOM;
  for (int attempt = 0; attempt < 2; ++attempt) {
    PsReply r;
    const std::optional<bccmd::Pdu> answer =
        Exchange(send, seq, bccmd::GETREQ, bccmd::PsValue(key, room, store, PsWords(room, 0)), &r);
    if (!answer) return r;
    std::optional<bccmd::PsAccess> a = bccmd::ReadPsAccess(*answer);
    if (!a || a->key != key) {
      r.error = "malformed answer: no PS value for " + KeyText(key);
      return r;
    }
    // "Too big" carries the key's real length: ask once more with that much room.
    if (r.status == bccmd::STATUS_TOO_BIG && attempt == 0 && a->length > room &&
        a->length <= PS_MAX_WORDS) {
      room = a->length;
      continue;
    }
    if (r.status == bccmd::STATUS_OK) {
      if (a->length > a->words.size()) {
        r.error = "malformed answer: length " + std::to_string(a->length) + " but " +
                  std::to_string(a->words.size()) + " words";
        return r;
      }
      r.words.assign(a->words.begin(), a->words.begin() + a->length);
    }
    return r;
  }
  return PsReply{bccmd::STATUS_TOO_BIG, {}, 0, ""};
}

PsReply PsSet(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store,
              const PsWords& value) {
  if (value.empty() || value.size() > PS_MAX_WORDS) {
    PsReply r;
    r.error = "a value takes 1 to " + std::to_string(PS_MAX_WORDS) + " words";
    return r;
  }
  return Write(send, seq, key, store, value);
}

PsReply PsClear(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store) {
  // A write of no words clears the key.
  return Write(send, seq, key, store, {});
}

PsReply PsNext(const BccmdTransport& send, uint16_t* seq, uint16_t after, uint16_t store) {
  PsReply r;
  bccmd::Pdu request{
      bccmd::GETREQ, (*seq)++, bccmd::VARID_PS_NEXT, bccmd::STATUS_OK, {after, store, 0}};
  BccmdExchange x = send(request);
  if (!x.answer) {
    r.error = x.error;
    return r;
  }
  r.status = x.answer->status;
  if (r.status != bccmd::STATUS_OK) return r;
  if (x.answer->value.size() < 3 || x.answer->value[0] != after) {
    r.error = "malformed answer: no next key after &" + KeyText(after).substr(1);
    return r;
  }
  r.next = x.answer->value[2];
  return r;
}

PsKeyList PsList(const BccmdTransport& send, uint16_t* seq, uint16_t store) {
  PsKeyList list;
  uint16_t after = 0;
  while (true) {
    PsReply r = PsNext(send, seq, after, store);
    if (!r.error.empty() || r.status != bccmd::STATUS_OK) {
      list.error = r.error;
      list.status = r.status;
      return list;
    }
    if (r.next == 0) return list;
    if (r.next <= after) {
      list.error =
          "malformed answer: next key " + KeyText(r.next) + " is not after " + KeyText(after);
      return list;
    }
    list.keys.push_back(r.next);
    after = r.next;
  }
}

namespace {

// pscheck's stand-in for a write: the key read back, and what psload would change.
PsReply CheckEntry(const BccmdTransport& send, uint16_t* seq, const PsrEntry& e, uint16_t store,
                   std::string* line) {
  if (e.value.empty() || e.value.size() > PS_MAX_WORDS) {
    return PsReply{
        bccmd::STATUS_OK, {}, 0, "a value takes 1 to " + std::to_string(PS_MAX_WORDS) + " words"};
  }
  PsReply r = PsGet(send, seq, e.key, store);
  if (!r.error.empty()) return r;
  if (r.status == bccmd::STATUS_NO_VALUE) {
    // A key without a value yet is one the chip can take.
    r.status = bccmd::STATUS_OK;
    *line += "would set" + Words(e.value) + " (now unset)";
  } else if (r.status == bccmd::STATUS_OK) {
    *line += r.words == e.value ? "unchanged"
                                : "would set" + Words(e.value) + " (now" + Words(r.words) + ")";
  }
  return r;
}

}  // namespace

int PsLoad(const PsrFile& file, uint16_t store, bool keepGoing, const BccmdTransport& send,
           uint16_t* seq, std::vector<std::string>* report, bool dryRun) {
  int failures = 0;
  for (const PsrError& e : file.errors) {
    report->push_back("line " + std::to_string(e.line) + ": " + e.message);
    ++failures;
  }
  if (file.moreErrors != 0) {
    report->push_back("and " + std::to_string(file.moreErrors) + " more bad line(s)");
    failures += static_cast<int>(file.moreErrors);
  }
  if (failures != 0 && !keepGoing) {
    report->push_back(dryRun ? "psload would set nothing: fix the file or use --keep-going"
                             : "nothing set: fix the file or use --keep-going");
    return failures;
  }
  for (const PsrEntry& e : file.entries) {
    std::string line = "line " + std::to_string(e.line) + ": " + KeyText(e.key) + ": ";
    PsReply r =
        dryRun ? CheckEntry(send, seq, e, store, &line) : PsSet(send, seq, e.key, store, e.value);
    if (!r.error.empty()) {
      line += r.error;
    } else if (!dryRun || r.status != bccmd::STATUS_OK) {
      line += bccmd::StatusName(r.status);
    }
    report->push_back(line);
    if (r.error.empty() && r.status == bccmd::STATUS_OK) continue;
    ++failures;
    // A controller that no longer answers will not answer the next key either.
    if (!keepGoing || !r.error.empty()) {
      report->push_back("stopped at line " + std::to_string(e.line));
      break;
    }
  }
  return failures;
}

std::string DescribePsKey(uint16_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "&%04x", key);
  const PsKeyInfo* k = FindPsKey(key);
  if (k == nullptr) return std::string(text) + " (not in the key table: meaning unknown)";
  std::string out = std::string(text) + " " + k->name;
  if (k->words != 0)
    out += " (" + std::to_string(k->words) + (k->words == 1 ? " word)" : " words)");
  return out + ": " + k->meaning;
}

std::string PsrText(const std::vector<std::pair<uint16_t, PsWords>>& values) {
  const PsTable table(values.begin(), values.end());
  return FormatPsr(table, [](uint16_t key) { return PsKeyName(key); });
}

std::string DescribePsValue(uint16_t key, const PsWords& words) {
  std::string out = KeyText(key) + " =";
  char text[16];
  for (uint16_t w : words) {
    std::snprintf(text, sizeof text, " %04x", w);
    out += text;
  }
  if (key == bccmd::PSKEY_UART_BAUDRATE && words.size() == 1) {
    // The key is rounded: name the common rate it stands for when there is one.
    const uint32_t common = RateForPsValue(words[0]);
    out += "  (" + std::to_string(common != 0 ? common : bccmd::PsToBaud(words[0])) + " baud)";
  }
  if (key == bccmd::PSKEY_DEVICE_NAME) out += "  (\"" + EscapeText(PsToName(words), 248) + "\")";
  uint8_t a[6];
  if (key == bccmd::PSKEY_BDADDR && PsToBdAddr(words, &a)) {
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:", a[5], a[4], a[3]);
    out += std::string("  (") + text;
    std::snprintf(text, sizeof text, "%02X:%02X:%02X)", a[2], a[1], a[0]);
    out += text;
  }
  return out;
}

}  // namespace bcsp_tools
