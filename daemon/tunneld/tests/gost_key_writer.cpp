// Test helper: puts a GOST key that openssl's GOST engine made, with its certificate, into a new key container of
// the GOST soft token, and prints the saved-PIN record of the container's token for the daemon's tokens.cfg.
//   gost_key_writer MODULE WRAPPED KEK_HEX IV_HEX ID CERT.der
// WRAPPED is the key's PKCS#8 encrypted in 28147-89 CFB under KEK (32 bytes) with IV (8 bytes); the key unwraps in
// the REGISTRY reader's keygen slot, the container's token arrives under it with the keygen PIN, and the certificate
// goes onto that token: under ID while the keygen slot still holds the container, else under the ID the token's
// reading gave the key (the module keeps a caller's ID in memory only, so a pass of its slot thread drops it).
#include <p11vendor/vendor.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<CK_BYTE>;

// The keygen slots' PIN when the module's options name none.
const std::string kKeygenPin = "90817263";

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool from_hex(const std::string& hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
    out.push_back(static_cast<CK_BYTE>(value));
  }
  return true;
}

std::string trimmed(const CK_UTF8CHAR* text, size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The CKA_ID of the one public key the session's token shows.
CK_RV public_key_id(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, Bytes& id) {
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE keys[2];
  CK_ULONG n = 0;
  if (CK_RV rv = f->C_FindObjectsInit(s, t, 1); rv != CKR_OK) return rv;
  CK_RV rv = f->C_FindObjects(s, keys, 2, &n);
  f->C_FindObjectsFinal(s);
  if (rv != CKR_OK) return rv;
  if (n != 1) return CKR_KEY_HANDLE_INVALID;
  CK_ATTRIBUTE a{CKA_ID, nullptr, 0};
  if (rv = f->C_GetAttributeValue(s, keys[0], &a, 1); rv != CKR_OK) return rv;
  id.resize(a.ulValueLen);
  a.pValue = id.data();
  return f->C_GetAttributeValue(s, keys[0], &a, 1);
}

int fail(const char* what, CK_RV rv) {
  std::fprintf(stderr, "%s: 0x%lx\n", what, static_cast<unsigned long>(rv));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s MODULE WRAPPED KEK_HEX IV_HEX ID CERT.der\n", argv[0]);
    return 2;
  }
  Bytes wrapped = read_file(argv[2]), kek, iv, cert = read_file(argv[6]);
  Bytes id(argv[5], argv[5] + std::string(argv[5]).size());
  if (wrapped.empty() || cert.empty() || id.empty() || !from_hex(argv[3], kek) || kek.size() != 32 ||
      !from_hex(argv[4], iv) || iv.size() != 8) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  auto reload = reinterpret_cast<CK_C_ReloadSlotsRequest>(dlsym(module, "C_ReloadSlotsRequest"));
  auto parent_of = reinterpret_cast<CK_C_GetTokenParent>(dlsym(module, "C_GetTokenParent"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (get == nullptr || reload == nullptr || parent_of == nullptr || get(&f) != CKR_OK) return 3;
  if (CK_RV rv = f->C_Initialize(nullptr); rv != CKR_OK) return fail("C_Initialize", rv);

  auto slots = [&] {
    CK_SLOT_ID list[64];
    CK_ULONG n = 64;
    std::vector<CK_SLOT_ID> out;
    if (f->C_GetSlotList(CK_TRUE, list, &n) == CKR_OK) out.assign(list, list + n);
    return out;
  };
  CK_SLOT_ID keygen = 0;
  bool found = false;
  for (CK_SLOT_ID slot : slots()) {
    CK_TOKEN_INFO t;
    if (f->C_GetTokenInfo(slot, &t) == CKR_OK && trimmed(t.label, sizeof t.label) == "REGISTRY keygen") {
      keygen = slot;
      found = true;
    }
  }
  if (!found) return fail("no REGISTRY keygen slot", 0);

  int rc = 0;
  CK_SESSION_HANDLE s = 0;
  if (CK_RV rv = f->C_OpenSession(keygen, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); rv != CKR_OK)
    return fail("C_OpenSession", rv);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE gost89 = CKK_GOST28147;
  CK_ATTRIBUTE kt[] = {
      {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &gost89, sizeof gost89}, {CKA_VALUE, kek.data(), kek.size()}};
  CK_OBJECT_HANDLE cipher = 0, key = 0;
  CK_MECHANISM m{CKM_GOST28147_KEY_WRAP, iv.data(), iv.size()};
  CK_ATTRIBUTE ut[] = {{CKA_ID, id.data(), id.size()}};
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG category = 1;
  CK_ATTRIBUTE ct[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                       {CKA_TOKEN, &yes, sizeof yes},         {CKA_CERTIFICATE_CATEGORY, &category, sizeof category},
                       {CKA_VALUE, cert.data(), cert.size()}, {CKA_ID, id.data(), id.size()}};
  CK_OBJECT_HANDLE object = 0;
  if (CK_RV rv = f->C_CreateObject(s, kt, 3, &cipher); rv != CKR_OK) {
    rc = fail("C_CreateObject (key encryption key)", rv);
  } else if (rv = f->C_UnwrapKey(s, &m, cipher, wrapped.data(), wrapped.size(), ut, 1, &key); rv != CKR_OK) {
    rc = fail("C_UnwrapKey", rv);
  }
  // The keygen slot may hand the container on to a token of its own at once: the certificate goes there then.
  const CK_RV first_create = rc == 0 ? f->C_CreateObject(s, ct, 6, &object) : CKR_GENERAL_ERROR;
  bool certified = rc == 0 && first_create == CKR_OK;
  f->C_CloseSession(s);
  // A pass of the slot thread gives the new container a token of its own under the keygen slot: passes are asked
  // for until it is there, for 30 s at most (a container another process holds is skipped by a pass).
  bool written = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int pass = 0; rc == 0 && !written && std::chrono::steady_clock::now() < give_up; ++pass) {
    if (pass != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (reload(0) != CKR_OK) {
      rc = fail("C_ReloadSlotsRequest", 0);
      break;
    }
    for (CK_SLOT_ID slot : slots()) {
      CK_SLOT_ID parent = 0;
      CK_TOKEN_INFO t;
      if (slot == keygen || parent_of(slot, &parent) != CKR_OK || parent != keygen ||
          f->C_GetTokenInfo(slot, &t) != CKR_OK)
        continue;
      std::string pin = kKeygenPin;
      if (!certified) {
        if (CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            rv != CKR_OK) {
          rc = fail("C_OpenSession (container)", rv);
          break;
        }
        CK_RV rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        // The token read the container afresh: its key carries the container's name as ID now, not ours.
        Bytes token_id;
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) rv = public_key_id(f, s, token_id);
        if (rv == CKR_OK) {
          CK_ATTRIBUTE moved[6];
          std::copy(std::begin(ct), std::end(ct), moved);
          moved[5] = {CKA_ID, token_id.data(), token_id.size()};
          rv = f->C_CreateObject(s, moved, 6, &object);
        }
        f->C_CloseSession(s);
        if (rv != CKR_OK) {
          rc = fail("C_CreateObject (certificate)", rv);
          break;
        }
      }
      std::printf("[TOKEN]\r\nname=%s\r\nmanufacturer=%s\r\nmodel=%s\r\nserial=%s\r\nPIN=%s\r\n\r\n",
                  trimmed(t.label, sizeof t.label).c_str(), trimmed(t.manufacturerID, sizeof t.manufacturerID).c_str(),
                  trimmed(t.model, sizeof t.model).c_str(), trimmed(t.serialNumber, sizeof t.serialNumber).c_str(),
                  pin.c_str());
      written = true;
      break;
    }
  }
  if (rc == 0 && !written) {
    // What the module shows instead, for the report.
    for (CK_SLOT_ID slot : slots()) {
      CK_SLOT_ID parent = 0;
      CK_TOKEN_INFO t;
      const CK_RV prv = parent_of(slot, &parent), trv = f->C_GetTokenInfo(slot, &t);
      std::fprintf(stderr, "slot %lu parent %lu (0x%lx) token 0x%lx %s\n", slot, parent, prv, trv,
                   trv == CKR_OK ? trimmed(t.label, sizeof t.label).c_str() : "");
    }
    std::fprintf(stderr, "keygen slot %lu, certificate on the keygen session: 0x%lx\n", keygen, first_create);
    rc = fail("the new container has no token", 0);
  }
  f->C_Finalize(nullptr);
  return rc;
}
