// Drives the module with templates, mechanisms and wrapped keys made from arbitrary bytes: the fuzz target and the
// randomized test share it. Every call gets well-formed buffers of the lengths it is told; the contents and the
// lengths themselves are the input.
#pragma once

#include <p11vendor/vendor.h>
#include <wire/bytes.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emutoken1_drive {

// The input is read through a wire::Reader: past its end a read gives zeros and the reader fails for good, and
// drive() makes no call once it has.
inline uint8_t byte(wire::Reader& in) {
  uint8_t b = 0;
  (void)in.u8(b);  // checked through in.ok() before the values are used
  return b;
}

inline std::vector<uint8_t> take(wire::Reader& in, size_t want) {
  std::span<const uint8_t> got;
  (void)in.bytes(want, got);  // checked through in.ok() before the values are used
  return {got.begin(), got.end()};
}

inline std::vector<uint8_t> take_rest(wire::Reader& in) { return take(in, in.remaining()); }

struct Template {
  std::vector<std::vector<uint8_t>> values;
  std::vector<CK_ATTRIBUTE> attributes;
};

inline Template read_template(wire::Reader& in) {
  static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS,
                                             CKA_TOKEN,
                                             CKA_VALUE,
                                             CKA_ID,
                                             CKA_KEY_TYPE,
                                             CKA_SUBJECT,
                                             CKA_GOSTR3410_PARAMS,
                                             CKA_GOSTR3411_PARAMS,
                                             CKA_CERTIFICATE_CATEGORY,
                                             CKA_EXTRACTABLE,
                                             CKA_VENDOR_KEY_NOT_AFTER,
                                             CKA_PRIVATE,
                                             CKA_MODIFIABLE,
                                             CKA_TRUSTED,
                                             0x12345678};
  Template t;
  const size_t count = byte(in) % 8;
  t.values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t kind = byte(in);
    const CK_ATTRIBUTE_TYPE type = kTypes[kind % (sizeof kTypes / sizeof kTypes[0])];
    const uint8_t shape = byte(in);
    std::vector<uint8_t> value;
    if (shape % 4 == 0) {
      // A number of the ABI's width.
      CK_ULONG number = byte(in) % 5;
      if (byte(in) & 1) number |= 0xD4321000UL;
      value.resize(sizeof number);
      __builtin_memcpy(value.data(), &number, sizeof number);
    } else {
      value = take(in, shape % 4 == 1 ? byte(in) % 8 : byte(in));
    }
    t.values.push_back(std::move(value));
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (!(shape & 0x80)) {
      a.pValue = t.values.back().empty() ? nullptr : t.values.back().data();
      a.ulValueLen = t.values.back().size();
    }
    t.attributes.push_back(a);
  }
  return t;
}

// One step on an open, logged-in session of a container token; `cipher` is a cipher key object of that slot.
inline void drive(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE cipher, const uint8_t* data,
                  size_t size) {
  wire::Reader in(data, size);
  const uint8_t op = byte(in);
  Template t = read_template(in);
  if (!in.ok()) return;
  CK_ATTRIBUTE_PTR attrs = t.attributes.empty() ? nullptr : t.attributes.data();
  const CK_ULONG count = t.attributes.size();
  switch (op % 5) {
    case 0: {
      const CK_ULONG want = 1 + byte(in) % 8;
      // The found objects answer a second template whose buffers have the lengths the input gives.
      Template asked = read_template(in);
      if (!in.ok() || f->C_FindObjectsInit(s, attrs, count) != CKR_OK) return;
      CK_OBJECT_HANDLE found[8];
      CK_ULONG n = 0;
      f->C_FindObjects(s, found, want, &n);
      f->C_FindObjectsFinal(s);
      std::vector<std::vector<uint8_t>> space;
      for (const CK_ATTRIBUTE& a : asked.attributes) space.emplace_back(a.ulValueLen);
      for (CK_ULONG i = 0; i < n && i < 8; ++i) {
        // The module writes lengths back: each object gets the buffers afresh.
        for (size_t j = 0; j < asked.attributes.size(); ++j) {
          asked.attributes[j].pValue = space[j].empty() ? nullptr : space[j].data();
          asked.attributes[j].ulValueLen = space[j].size();
        }
        f->C_GetAttributeValue(s, found[i], asked.attributes.empty() ? nullptr : asked.attributes.data(),
                               asked.attributes.size());
      }
      return;
    }
    case 1: {
      CK_OBJECT_HANDLE h = 0;
      CK_OBJECT_CLASS cls = CK_UNAVAILABLE_INFORMATION;
      CK_BBOOL token = CK_FALSE;
      for (const CK_ATTRIBUTE& a : t.attributes) {
        if (a.type == CKA_CLASS && a.pValue && a.ulValueLen == sizeof cls) __builtin_memcpy(&cls, a.pValue, sizeof cls);
        if (a.type == CKA_TOKEN && a.pValue && a.ulValueLen >= 1) token = *static_cast<CK_BBOOL*>(a.pValue);
      }
      if (f->C_CreateObject(s, attrs, count, &h) != CKR_OK) return;
      // Objects outside containers go again; token objects stand for their container's content.
      if (cls == CKO_SECRET_KEY || (cls == CKO_PUBLIC_KEY && token != CK_TRUE)) f->C_DestroyObject(s, h);
      return;
    }
    case 2: {
      std::vector<uint8_t> iv = take(in, byte(in) % 12);
      CK_MECHANISM m{(byte(in) & 1) ? CKM_GOST28147_KEY_WRAP : CKM_GOSTR3410, iv.empty() ? nullptr : iv.data(),
                     iv.size()};
      std::vector<uint8_t> wrapped = take_rest(in);
      if (!in.ok()) return;
      CK_OBJECT_HANDLE key = 0;
      if (f->C_UnwrapKey(s, &m, cipher, wrapped.empty() ? nullptr : wrapped.data(), wrapped.size(), attrs, count,
                         &key) == CKR_OK)
        f->C_DestroyObject(s, key);
      return;
    }
    case 3: {
      static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3411, CKM_GOSTR3411_12_256, CKM_GOSTR3411_12_512,
                                                      CKM_SHA256, CKM_GOSTR3410};
      CK_MECHANISM m{kMechanisms[byte(in) % 5], nullptr, 0};
      CK_ULONG length = byte(in) % 70;
      std::vector<uint8_t> input = take_rest(in);
      if (!in.ok()) return;
      uint8_t out[64];
      if (f->C_DigestInit(s, &m) == CKR_OK)
        f->C_Digest(s, input.empty() ? nullptr : input.data(), input.size(), length > 64 ? nullptr : out, &length);
      return;
    }
    default: {
      static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3410, CKM_GOSTR3410_WITH_GOSTR3411,
                                                      CKM_GOSTR3410_WITH_GOSTR3411_12_256, CKM_GOSTR3410_512};
      CK_MECHANISM m{kMechanisms[byte(in) % 4], nullptr, 0};
      std::vector<uint8_t> input = take_rest(in);
      if (!in.ok() || f->C_FindObjectsInit(s, attrs, count) != CKR_OK) return;
      CK_OBJECT_HANDLE h = 0;
      CK_ULONG n = 0;
      f->C_FindObjects(s, &h, 1, &n);
      f->C_FindObjectsFinal(s);
      if (n == 0) h = cipher;
      uint8_t sig[128];
      CK_ULONG length = sizeof sig;
      if (f->C_SignInit(s, &m, h) == CKR_OK)
        f->C_Sign(s, input.empty() ? nullptr : input.data(), input.size(), sig, &length);
      if (f->C_VerifyInit(s, &m, h) == CKR_OK)
        f->C_Verify(s, input.empty() ? nullptr : input.data(), input.size(), sig, length > sizeof sig ? 0 : length);
      return;
    }
  }
}

}  // namespace emutoken1_drive
