// A token's mechanisms as algorithm codes, in lists by capability.
#include "mechanism_algs.h"
#include "mechanism_names.h"
#include "provider_entry.h"
#include "text.h"
#include "token_entry.h"

#include <cstring>

namespace PKCS11 {

namespace {

// Turns the mechanism numbers a module reports for a slot into records of algorithm code, flags
// and key sizes. ReadMechanisms sorts them by flag into key-pair, digest and signature lists, then
// derives the signing algorithms from the last two. In a code, bits 16 to 23 hold the hash and the
// low 16 bits the key algorithm; 0 means no known algorithm. SupportsAlgorithm and SupportsOneStep
// only search those lists, so their answers depend on ReadMechanisms having run.
Logger* Log() { return Manager::GetDefaultLogger(); }

// Key sizes assumed for a mechanism whose information is not asked, by key algorithm.
uint32_t DefaultKeySize(pki_alg_t alg) {
  // The mask drops the hash bits, so a combined code gets its key algorithm's size: 0xA010F
  // becomes 0x10F, giving 512.
  switch (alg & 0xFF00FFFFu) {
    case 0x10E:
    case 0x10F:
      return 512;
    case 0x110:
    case 0x1:
    case 0x2:
    case 0x3:
      return 1024;
    default:
      return 0;
  }
}

// The first call fits the usual module; a module that keeps asking for more room is given up on after three.
constexpr CK_ULONG kMechanismRoom = 512;
constexpr CK_ULONG kMaxMechanisms = 65536;
constexpr int kMechanismListCalls = 3;

}  // namespace

const char* MechanismName(CK_MECHANISM_TYPE mechanism) {
  for (const MechanismNameRun& run : kMechanismNameRuns) {
    if (mechanism >= run.first && mechanism - run.first < run.count) return run.names[mechanism - run.first];
  }
  return "";
}

// Clears predefined on every call, so an unlisted mechanism yields code 0 with no flags; of
// several rows for one mechanism the first wins.
pki_alg_t MechanismToAlg(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO& predefined) {
  std::memset(&predefined, 0, sizeof predefined);
  for (const MechanismAlg& row : kMechanismAlgs) {
    if (row.mechanism == mechanism) {
      predefined.flags = row.flags;
      return row.alg;
    }
  }
  return 0;
}

void TokenEntry::ReadMechanisms() {
  std::vector<CK_MECHANISM_TYPE> list(kMechanismRoom);
  CK_ULONG count = kMechanismRoom;
  CK_RV rv = CKR_GENERAL_ERROR;
  for (int call = 0; call < kMechanismListCalls; ++call) {
    // The count is room on the way in and number of mechanisms on the way out, so it is set again
    // before each call. With 600 mechanisms the first call fails at 512 and reports 600, and the
    // second fits.
    count = list.size();
    {
      std::lock_guard<std::mutex> lock(provider_->ModuleCallLock());
      rv = Fn()->C_GetMechanismList(slot_, list.data(), &count);
    }
    if (rv != CKR_BUFFER_TOO_SMALL) break;
    if (count == 0 || count > kMaxMechanisms) {
      rv = CKR_GENERAL_ERROR;  // no room it could be given
      break;
    }
    // After the last call the list is not grown, and the error in rv ends the read below.
    if (call + 1 < kMechanismListCalls) list.assign(count, 0);
  }
  // Without this the resize below would append zeros, and 0 is itself a valid mechanism,
  // CKM_RSA_PKCS_KEY_PAIR_GEN.
  if (rv == CKR_OK && count > list.size()) rv = CKR_GENERAL_ERROR;  // claims more than the room it was given
  const std::string token = Text();
  if (rv != CKR_OK) {
    Log()->LogCallError(1, "C_GetMechanismList", rv, ("token: " + token + ", mechanisms count: " + Dec(count)).c_str());
    return;
  }
  list.resize(count);

  const bool rido = Info().manufacturer == "RIDO";
  const std::string where = "token: " + token + ", slot: " + Dec(slot_);
  std::string unsupported;
  std::string predefined;
  for (CK_MECHANISM_TYPE mechanism : list) {
    CK_MECHANISM_INFO info;
    pki_alg_t code = MechanismToAlg(mechanism, info);
    // A bare hash such as 0xA0000 counts as a digest; a code with both parts, such as 0xA010E, as
    // a signature.
    if ((code & 0xFF) == 0 && (code & 0xFF0000) != 0) info.flags |= CKF_DIGEST;
    if ((code & 0xFF) != 0 && (code & 0xFF0000) != 0) info.flags |= CKF_SIGN | CKF_VERIFY;
    info.ulMinKeySize = info.ulMaxKeySize = DefaultKeySize(code);
    const std::string name = MechanismName(mechanism) + std::string("(") + Hex(mechanism) + ")";
    if (code == 0) {
      if (unsupported.empty()) {
        unsupported = "Token: " + token + ", slot: " + Dec(slot_) + ", Unsupported mechanisms: ";
      }
      unsupported += name + ", ";
      continue;
    }
    // The module's answer replaces the assumed flags and sizes. Only a RIDO token's mechanism with
    // known flags skips the question and keeps them.
    if (info.flags == 0 || !rido) {
      Log()->LogMessage(
          2, ("C_GetMechanismInfo: " + name + "->" + PKI_ALG_TO_STR(code, "unknown") + ", " + where).c_str());
      CK_RV mrv;
      {
        std::lock_guard<std::mutex> lock(provider_->ModuleCallLock());
        mrv = Fn()->C_GetMechanismInfo(slot_, mechanism, &info);
      }
      if (mrv != CKR_OK) {
        Log()->LogCallError(1, "C_GetMechanismInfo", mrv,
                            ("token: " + token + ", mechanism: " + name + ", slot: " + Dec(slot_)).c_str());
        // Only this mechanism is left out; the others are still read.
        continue;
      }
    } else {
      if (predefined.empty()) {
        predefined = "Token: " + token + ", slot: " + Dec(slot_) + ", Predefined mechanisms: ";
      }
      predefined += name + "->" + PKI_ALG_TO_STR(code, "unknown") + ", ";
    }
    MechanismInfo record{code, static_cast<uint32_t>(mechanism), static_cast<uint32_t>(info.flags),
                         static_cast<uint32_t>(info.ulMinKeySize), static_cast<uint32_t>(info.ulMaxKeySize)};
    if (info.flags & CKF_GENERATE_KEY_PAIR) keyPairGen_.push_back(record);
    if (info.flags & CKF_DIGEST) digests_.push_back(record);
    if (info.flags & CKF_SIGN) signatures_.push_back(record);
  }
  if (!predefined.empty()) {
    predefined.resize(predefined.size() - 2);
    Log()->LogMessage(2, predefined.c_str());
  }
  if (!unsupported.empty()) {
    unsupported.resize(unsupported.size() - 2);
    Log()->LogMessage(2, unsupported.c_str());
  }

  auto holds = [](const std::vector<MechanismInfo>& records, pki_alg_t code) {
    for (const MechanismInfo& record : records) {
      if (record.alg == code) return true;
    }
    return false;
  };
  // A token that signs with GOST R 34.10-2001 and hashes with GOST R 34.11-2012 256 also makes and uses
  // GOST R 34.10-2012 256 keys through the same mechanism.
  if (holds(digests_, 0xA0000) && holds(signatures_, 0x10E)) {
    // Added before the loop below, so that 0x10F is also combined with the token's digests.
    keyPairGen_.push_back({0x10F, static_cast<uint32_t>(CKM_GOSTR3410), CKF_GENERATE_KEY_PAIR, 512, 512});
    signatures_.push_back({0x10F, static_cast<uint32_t>(CKM_GOSTR3410), CKF_SIGN | CKF_VERIFY, 512, 512});
  }

  for (const MechanismInfo& sig : signatures_) {
    if (sig.alg & 0xFF0000) {
      signingAlgs_.push_back(sig.alg);
      continue;
    }
    for (const MechanismInfo& digest : digests_) {
      // A signature without a hash is tried with each digest: 0xA0000 and 0x10F give 0xA010F, kept
      // only if an encoding for it exists.
      pki_alg_t combined = (digest.alg & 0xFFFFFF) | sig.alg;
      if (asn_form_ike_signalg(combined).size != 0) signingAlgs_.push_back(combined);
    }
  }
}

bool TokenEntry::SupportsAlgorithm(pki_alg_t alg) const {
  if (alg == 0) return true;
  const pki_alg_t hash = alg & 0xFF0000;
  auto holds = [](const std::vector<MechanismInfo>& records, pki_alg_t code) {
    for (const MechanismInfo& record : records) {
      if (record.alg == code) return true;
    }
    return false;
  };
  // The hash must be listed as a digest of its own, even when a signature mechanism includes it.
  if (hash != 0 && !holds(digests_, hash)) return false;
  if ((alg & 0xFFFF) == 0) return true;
  // Either a bare signature over a finished hash or a combined mechanism will do.
  return holds(signatures_, alg & 0xFFFF) || holds(signatures_, alg & 0xFFFFFF);
}

// Unlike SupportsAlgorithm, needs one signature record for the whole code, and does not look at
// the digests.
bool TokenEntry::SupportsOneStep(pki_alg_t alg) const {
  const pki_alg_t code = alg & 0xFFFFFF;
  for (const MechanismInfo& record : signatures_) {
    if (record.alg == code) return true;
  }
  return false;
}

}  // namespace PKCS11
