#include "pki_shared.h"

#include <curl/curl.h>

#include <mutex>

namespace CM {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace CM
