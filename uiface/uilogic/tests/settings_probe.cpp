// The settings client as a front end of another user runs it, for the daemon tests:
//   settings_probe USER PASSWORD DPD FROM
// loads IKE and CERTMON and prints whether their secrets came masked; sets DPD_IDLE_TIME to DPD and EMAIL_FROM to
// FROM; saves IKE once without an administrator login (refused) and then, with a login handler that logs in as
// USER, saves both groups. Prints one "name=value" line per step; never prints a secret.
#include <uilogic/client_groups.h>
#include <uilogic/sessions_pool.h>

#include <ipclink/client.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Login : public BridgeAdminAuthHandler {
public:
  Login(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  bool handleAccessDenied(BridgeSession* session, ModuleIdType, uint32_t, const void*, uint32_t) override {
    std::string request, reply;
    CommandStreamOut out(request);
    out.writeString(user_);
    out.writeString(password_);
    if (!session->__SendCommand(MODULE_ADMIN_AUTH, 2, request.data(), static_cast<uint32_t>(request.size()), &reply))
      return false;
    CommandStreamIn in(reply);
    return in.remaining() >= 4 && in.readU32() == 1;
  }

private:
  std::string user_, password_;
};

void print(const char* name, bool value) { std::printf("%s=%d\n", name, value ? 1 : 0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  using namespace ZOZIDUV::Client;
  IKE ike;
  CERTMON certmon;
  print("ike_loaded", ike.load());
  print("certmon_loaded", certmon.load());
  print("qcd_masked", isHiddenSecret(ike.QCD_SECRET.value));
  print("smtp_masked", isHiddenSecret(certmon.SMTP_PASSWORD.value));
  ike.DPD_IDLE_TIME.value = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  certmon.EMAIL_FROM.value = argv[4];
  print("refused_without_login", !ike.save());
  Login login(argv[1], argv[2]);
  CommandSender::Instance().adminAuthHandler = &login;
  print("ike_saved", ike.save());
  print("certmon_saved", certmon.save());
  CommandSender::Instance().adminAuthHandler = nullptr;
  SessionsPool::CloseSession(SessionCommon);
  return 0;
}
