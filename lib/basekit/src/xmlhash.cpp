#include "xmlhash.h"

#include <basekit/hexstring.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// MD5 straight from OpenSSL: basekit sits below the crypto libraries.
std::string xmlTreeDigestHex(const XMLDeclaration& root) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("XML tree digest: MD5 is not available");
  auto add = [&](const std::string& text) {
    if (EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1)
      throw std::runtime_error("XML tree digest: MD5 update failed");
  };
  // Pre-order with an explicit stack: the texts are joined with no separators.
  std::vector<const XMLDeclaration*> pending{&root};
  while (!pending.empty()) {
    const XMLDeclaration* element = pending.back();
    pending.pop_back();
    add(element->m_tag->name);
    for (const auto& [name, value] : element->m_tag->attributes) {
      add(name);
      add(value);
    }
    if (element->m_elements.empty()) {
      add(element->m_body);
      continue;
    }
    for (auto it = element->m_elements.rbegin(); it != element->m_elements.rend(); ++it)
      if (*it) pending.push_back(*it);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != 16)
    throw std::runtime_error("XML tree digest: MD5 final failed");
  std::string hex;
  toHexString(hex, reinterpret_cast<const char*>(digest), size);
  return hex;
}
