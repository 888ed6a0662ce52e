#include "xmlhash.h"

#include <basekit/hexstring.h>
#include <cipherutil/hash_md5.h>

#include <vector>

namespace {

// Gives access to the calculator's finishing step, which the hash library keeps protected.
class TreeDigestCalc : public HashMD5_Calc {
public:
  void Add(const std::string& text) { Update(text.data(), text.size()); }
  void Finish(HashMD5& digest) { FinalizeHash(digest); }
};

}  // namespace

std::string xmlTreeDigestHex(const XMLDeclaration& root) {
  TreeDigestCalc calc;
  // Pre-order with an explicit stack: the texts are joined with no separators.
  std::vector<const XMLDeclaration*> pending{&root};
  while (!pending.empty()) {
    const XMLDeclaration* element = pending.back();
    pending.pop_back();
    calc.Add(element->m_tag->name);
    for (const auto& [name, value] : element->m_tag->attributes) {
      calc.Add(name);
      calc.Add(value);
    }
    if (element->m_elements.empty()) {
      calc.Add(element->m_body);
      continue;
    }
    for (auto it = element->m_elements.rbegin(); it != element->m_elements.rend(); ++it)
      if (*it) pending.push_back(*it);
  }
  HashMD5 digest(nullptr, 0);  // a value to finish into; overwritten below
  calc.Finish(digest);
  std::string hex;
  toHexString(hex, reinterpret_cast<const char*>(digest.Digest()), HashMD5::kSize);
  return hex;
}
