// The handshake benchmark's smoke run: a few handshakes of each kind against each responder run.sh started, and a
// short flood that must draw COOKIE replies. Exit status 0 when all of it worked.
#include <cstdio>

#include "load_settings.h"

int main() {
  using namespace ike2_load;
  const std::vector<Responder> all = responders();
  if (all.empty()) {
    std::fprintf(stderr, "no responders in VT_HS_RESPONDERS\n");
    return 1;
  }
  bool ok = true;
  LoadOptions options;
  options.threads = 2;
  options.window = 2;
  options.handshakes = 4;
  options.seconds = 20;
  for (const auto& [auth, name] : {std::pair{Auth::Psk, "psk"}, std::pair{Auth::Ecdsa, "ecdsa"}})
    for (const Responder& r : all) {
      const LoadResult result = run_handshakes(target(r, auth), options);
      std::printf("%s %s: %llu established, %llu failed, %llu timed out in %.2f s %s\n", name, r.name.c_str(),
                  static_cast<unsigned long long>(result.established), static_cast<unsigned long long>(result.failed),
                  static_cast<unsigned long long>(result.timedOut), result.seconds, result.error.c_str());
      // Established handshakes prove the load works; a responder's occasional failure on a loaded machine is shown.
      ok = ok && result.error.empty() && result.established >= options.handshakes;
    }
  for (const Responder& r : all) {
    FloodOptions flood = flood_options(r, 500);
    flood.seconds = 0.4;
    flood.threads = 2;
    flood.batch = 8;
    const FloodResult result = run_flood(r.remote, flood);
    std::printf("flood %s: %llu sent, %llu COOKIE replies, %llu others (first: %s) %s\n", r.name.c_str(),
                static_cast<unsigned long long>(result.sent), static_cast<unsigned long long>(result.cookies),
                static_cast<unsigned long long>(result.others), result.firstOther.c_str(), result.error.c_str());
    ok = ok && result.error.empty() && result.cookies > 0;
    // The kept runs read the responder's memory.
    uint64_t kib = 0;
    std::string error;
    const bool read = !r.pids.empty() && processes_pss(r.pids, kib, error);
    std::printf("memory %s: %llu KiB %s\n", r.name.c_str(), static_cast<unsigned long long>(kib), error.c_str());
    ok = ok && read && kib > 0;
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
