// The version 2.10 function list: 68 entries in the standard order.
#include <p11vendor/vendor.h>
#include <softtoken/function_list.h>

#define EMUTOKEN1_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const CK_FUNCTION_LIST kFunctionList = {{2, 10}, SOFTTOKEN_FUNCTION_LIST_ENTRIES};
}  // namespace

EMUTOKEN1_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&kFunctionList);
  return CKR_OK;
}
