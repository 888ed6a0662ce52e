// Drives the module with templates, mechanisms and wrapped keys made from arbitrary bytes: the fuzz target and the
// randomized test share it. Every call gets well-formed buffers of the lengths it is told; the contents and the
// lengths themselves are the input.
#pragma once

#include <p11vendor/vendor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emutoken1_drive {

struct Cursor {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::vector<uint8_t> take(size_t want) {
    const size_t k = want < n ? want : n;
    std::vector<uint8_t> out(p, p + k);
    p += k;
    n -= k;
    return out;
  }
};

struct Template {
  std::vector<std::vector<uint8_t>> values;
  std::vector<CK_ATTRIBUTE> attributes;
};

inline Template read_template(Cursor& in) {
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
  const size_t count = in.byte() % 8;
  t.values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t kind = in.byte();
    const CK_ATTRIBUTE_TYPE type = kTypes[kind % (sizeof kTypes / sizeof kTypes[0])];
    const uint8_t shape = in.byte();
    std::vector<uint8_t> value;
    if (shape % 4 == 0) {
      // A number of the ABI's width.
      CK_ULONG number = in.byte() % 5;
      if (in.byte() & 1) number |= 0xD4321000UL;
      value.resize(sizeof number);
      __builtin_memcpy(value.data(), &number, sizeof number);
    } else {
      value = in.take(shape % 4 == 1 ? in.byte() % 8 : in.byte());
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
  Cursor in{data, size};
  const uint8_t op = in.byte();
  Template t = read_template(in);
  CK_ATTRIBUTE_PTR attrs = t.attributes.empty() ? nullptr : t.attributes.data();
  const CK_ULONG count = t.attributes.size();
  switch (op % 5) {
    case 0: {
      if (f->C_FindObjectsInit(s, attrs, count) != CKR_OK) return;
      CK_OBJECT_HANDLE found[8];
      CK_ULONG n = 0;
      f->C_FindObjects(s, found, 1 + in.byte() % 8, &n);
      f->C_FindObjectsFinal(s);
      // The found objects answer a second template whose buffers have the lengths the input gives.
      Template asked = read_template(in);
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
      std::vector<uint8_t> iv = in.take(in.byte() % 12);
      CK_MECHANISM m{(in.byte() & 1) ? CKM_GOST28147_KEY_WRAP : CKM_GOSTR3410, iv.empty() ? nullptr : iv.data(),
                     iv.size()};
      std::vector<uint8_t> wrapped = in.take(in.n);
      CK_OBJECT_HANDLE key = 0;
      if (f->C_UnwrapKey(s, &m, cipher, wrapped.empty() ? nullptr : wrapped.data(), wrapped.size(), attrs, count,
                         &key) == CKR_OK)
        f->C_DestroyObject(s, key);
      return;
    }
    case 3: {
      static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3411, CKM_GOSTR3411_12_256, CKM_GOSTR3411_12_512,
                                                      CKM_SHA256, CKM_GOSTR3410};
      CK_MECHANISM m{kMechanisms[in.byte() % 5], nullptr, 0};
      std::vector<uint8_t> input = in.take(in.n);
      uint8_t out[64];
      CK_ULONG length = in.byte() % 70;
      if (f->C_DigestInit(s, &m) == CKR_OK)
        f->C_Digest(s, input.empty() ? nullptr : input.data(), input.size(), length > 64 ? nullptr : out, &length);
      return;
    }
    default: {
      static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3410, CKM_GOSTR3410_WITH_GOSTR3411,
                                                      CKM_GOSTR3410_WITH_GOSTR3411_12_256, CKM_GOSTR3410_512};
      CK_MECHANISM m{kMechanisms[in.byte() % 4], nullptr, 0};
      if (f->C_FindObjectsInit(s, attrs, count) != CKR_OK) return;
      CK_OBJECT_HANDLE h = 0;
      CK_ULONG n = 0;
      f->C_FindObjects(s, &h, 1, &n);
      f->C_FindObjectsFinal(s);
      if (n == 0) h = cipher;
      std::vector<uint8_t> input = in.take(in.n);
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
