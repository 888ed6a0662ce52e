// The version 2.40 function list: 68 entries in the standard order.
#include <p11vendor/vendor.h>
#include <softtoken/function_list.h>

#define EMUTOKEN2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const CK_FUNCTION_LIST kFunctionList = {{CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
                                        SOFTTOKEN_FUNCTION_LIST_ENTRIES};
}  // namespace

EMUTOKEN2_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&kFunctionList);
  return CKR_OK;
}
