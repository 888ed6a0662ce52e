// Slot selectors and token lists of one module.
#include "provider_entry.h"
#include "text.h"
#include "token_entry.h"

#include <cerrno>
#include <cstdlib>

namespace PKCS11 {

namespace {

struct Condition {
  std::string text;
  bool negated = false;
};

Condition Split(const std::string& selector) {
  if (selector.compare(0, 4, "not ") == 0) {
    std::string rest = selector.substr(4);
    return {rest, !rest.empty()};
  }
  return {selector, false};
}

// strtoul base 10 must read the whole text: leading blanks and a sign pass, anything after the digits does not.
bool SlotNumber(const std::string& text, unsigned long& number) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  number = std::strtoul(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' && errno == 0;
}

bool TokenCondition(const Condition& c, const std::string& label) {
  return c.text.empty() || ((c.text == label) != c.negated);
}

void ReportSlotInfoError(ProviderEntry* entry, CK_SLOT_ID slot, CK_RV rv, const char* caller) {
  Manager::GetDefaultLogger()->LogCallError(
      0, "C_GetSlotInfo", rv,
      ("slot id: " + Dec(slot) + ", provider: " + entry->Text() + ", called from: " + (caller != nullptr ? caller : ""))
          .c_str());
}

}  // namespace

bool ProviderMatches(const std::string& pattern, const ProviderInfo& info) {
  Condition c = Split(pattern);
  if (c.text.empty()) return true;
  if (c.text == info.path) return !c.negated;
  return (c.text == info.name) != c.negated;
}

bool MatchesSlotInfo(TokenEntry* token, const SlotInfo& selector) {
  if (!ProviderMatches(selector.provider, token->Provider()->Info())) return false;
  const TokenInfo info = token->Info();
  if (selector.removableOnly && (info.flags & TOKEN_REMOVABLE) == 0) return false;
  Condition slot = Split(selector.slot);
  unsigned long number = 0;
  if (!selector.slot.empty() && SlotNumber(slot.text, number)) {
    if ((token->SlotId() == number) == slot.negated) return false;
  } else if (!slot.text.empty()) {
    if ((slot.text == token->SlotDescription()) == slot.negated) return false;
  }
  return TokenCondition(Split(selector.token), info.label);
}

bool GetProviderSlotInfo(ProviderEntry* entry, TokenInfo* out, const SlotInfo& selector, const char* caller) {
  if (out == nullptr || !entry->IsLoaded() || !ProviderMatches(selector.provider, entry->Info())) return false;
  Condition slot = Split(selector.slot);
  Condition token = Split(selector.token);
  unsigned long number = 0;
  bool excluded = false;
  CK_SLOT_ID excludedSlot = 0;
  if (!selector.slot.empty() && SlotNumber(slot.text, number)) {
    if (slot.negated) {
      excluded = true;
      excludedSlot = number;
    } else {
      if (ReadTokenInfo(entry, *out, number, nullptr, false)) return TokenCondition(token, out->label);
      CK_SLOT_INFO si{};
      CK_RV rv;
      {
        std::lock_guard<std::mutex> call(entry->ModuleCallLock());
        rv = entry->Functions()->C_GetSlotInfo(number, &si);
      }
      if (rv != CKR_OK) {
        ReportSlotInfoError(entry, number, rv, caller);
        return false;
      }
      out->flags &= ~TOKEN_PRESENT;
      out->label = TrimField(si.slotDescription, sizeof si.slotDescription);
      out->serial = TrimField(si.manufacturerID, sizeof si.manufacturerID);
      return true;
    }
  }
  std::vector<CK_SLOT_ID> slots;
  entry->ReadSlotList(slots, Manager::GetDefaultLogger(), caller);
  bool haveCandidate = false;
  std::string candidate;
  for (CK_SLOT_ID s : slots) {
    if (excluded && s == excludedSlot) continue;
    CK_SLOT_INFO si{};
    CK_RV rv;
    {
      std::lock_guard<std::mutex> call(entry->ModuleCallLock());
      rv = entry->Functions()->C_GetSlotInfo(s, &si);
    }
    if (rv != CKR_OK) {
      ReportSlotInfoError(entry, s, rv, caller);
      continue;
    }
    if (selector.removableOnly && (si.flags & CKF_REMOVABLE_DEVICE) == 0) continue;
    std::string description = TrimField(si.slotDescription, sizeof si.slotDescription);
    if (!slot.text.empty() && (slot.text == description) == slot.negated) continue;
    if (si.flags & CKF_TOKEN_PRESENT) {
      if (ReadTokenInfo(entry, *out, s, nullptr, true)) {
        if (TokenCondition(token, out->label)) return true;
        continue;
      }
    }
    if (!haveCandidate) {
      haveCandidate = true;
      candidate = description;
    }
  }
  if (!haveCandidate) return false;
  out->flags &= ~TOKEN_PRESENT;
  out->label = candidate;
  out->serial.clear();
  return true;
}

void CollectTokens(ProviderEntry* entry, std::vector<TokenInfo>& out, uint32_t alg) {
  std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
  if (out.capacity() < entry->tokens.size()) out.reserve(entry->tokens.size());
  for (TokenEntry* token : entry->tokens) {
    if (token->SupportsAlgorithm(static_cast<pki_alg_t>(alg))) out.push_back(token->Info());
  }
}

}  // namespace PKCS11
