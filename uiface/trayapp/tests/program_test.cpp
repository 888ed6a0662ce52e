// trayapp as a program: its usage, one instance per user, the arrangement across runs and the tray icon's colours
// against a real daemon in a private root, on a private Xvfb display (with trayer as the notification area where a
// tray is wanted); the users' session modules it hosts for the daemon (SoftHSM2, also behind OpenSC's logging
// module) and the daemon's PIN questions it answers on the display. Screenshots go to <build>/artefacts/trayapp.
#include "on_display.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <tokenhub/wire.h>
#include <uilogic/certs_controller.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/sessions_pool.h>
#include <uilogic/tokens_controller.h>
#include <vt_test/skip.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRegularExpression>
#include <QStringList>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Where the tokens window's "Load" button is, in the window (the first of the buttons under the tree).
const char* const kLoadButton = "235 251";

using namespace trayapp_display;

TEST(TrayappProgram, UsageWithoutADisplay) {
  int status = -1;
  const std::string out = capture("env -u DISPLAY " + std::string(TRAYAPP_PROGRAM) + " -? 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "Options:\n trayapp\n - start normally, restore previous GUI configuration\n trayapp -tray\n - on start "
            "show only tray\n trayapp -bar\n - on start always show menu bar\n trayapp -help\n - show this help and "
            "exit\n");
}

// Without a notification area "-tray" still shows the control panel; a second start ends with 2 (the first one
// brings its windows up); the arrangement comes back after a restart.
TEST_F(OnDisplay, OneInstanceAndTheArrangementAcrossRuns) {
  pid_t first = start({"-tray"}, home + "/first.out");
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/first.out");
  const std::string id = ids.substr(0, ids.find('\n'));
  EXPECT_NE(title(id).find("VELTRAN Client - Control Panel (User: "), std::string::npos) << title(id);
  screenshot("control-panel");

  pid_t second = start({}, home + "/second.out");
  const int status = finish(second, 60000, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2) << readFile(home + "/second.out");
  EXPECT_FALSE(windows(kPanelTitle).empty());

  // Ended by the session (SIGTERM), the first instance stores the arrangement; a normal start restores it.
  const int ended = finish(first, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  const std::string ini = readFile(home + "/data/ORMEK+/VELTRAN Client/widgetlib.ini");
  EXPECT_NE(ini.find("Window\\1\\Type=1"), std::string::npos) << ini;
  start({}, home + "/third.out");
  EXPECT_TRUE(vt_test::waitUntil([&] { return !windows(kPanelTitle).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/third.out");
}

// A Russian front end: with "rus" chosen and the Russian language file in the product's configuration folder, the
// control panel's title is the catalogue's Russian one.
TEST_F(OnDisplay, TheRussianCatalogueTitlesTheControlPanel) {
  const std::string root = home + "/root";
  fs::create_directories(root + "/etc/veltran");
  fs::copy_file(std::string(vt_binary_dir()) + "/lib/trayapp.rus.lng", root + "/etc/veltran/trayapp.rus.lng");
  const std::string settings = home + "/data/ORMEK+/VELTRAN Client";
  fs::create_directories(settings);
  std::ofstream(settings + "/lang.ini") << "[Language]\nCode=rus\n";
  start({"-tray"}, home + "/russian.out", root);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(" - Панель управления \\(Пользователь: ")).empty(); },
                                 std::chrono::seconds(60)))
      << readFile(home + "/russian.out");
  const std::string id = ids.substr(0, ids.find('\n'));
  EXPECT_NE(title(id).find("VELTRAN Client - Панель управления (Пользователь: "), std::string::npos) << title(id);
  screenshot("control-panel-russian");
}

// With a notification area and a real daemon: only the icon, blue while the default driver policy is in force as
// requested, grey once the daemon has stopped, red while the requested system policy is not in force, dark green
// once it is.
TEST_F(OnDisplay, TheTrayIconFollowsTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  startTray();
  usleep(500000);
  const pid_t app = start({"-tray"}, home + "/tray.out", root.path);

  QImage shot;
  const auto colourShown = [&](QRgb colour, const char* name) {
    return vt_test::waitUntil(
        [&] {
          shot = screenshot(name);
          return trayPixels(shot, colour) >= 16;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(500));
  };
  EXPECT_TRUE(colourShown(qRgb(0, 0, 255), "tray-default-policy")) << readFile(home + "/tray.out");
  // Only the icon: no control panel, until a double click on the icon opens it.
  EXPECT_TRUE(windows(kPanelTitle).empty());
  int iconX = -1, iconY = -1;
  for (int y = 0; y < 24 && iconX < 0; ++y) {
    for (int x = std::max(0, shot.width() - 200); x < shot.width(); ++x) {
      if ((shot.pixel(x, y) & 0xFFFFFF) == (qRgb(0, 0, 255) & 0xFFFFFF)) {
        iconX = x + 2;
        iconY = y + 2;
        break;
      }
    }
  }
  ASSERT_GE(iconX, 0);
  capture("DISPLAY=" + display + " xdotool mousemove " + std::to_string(iconX) + " " + std::to_string(iconY) +
          " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(vt_test::waitUntil([&] { return !windows(kPanelTitle).empty(); }, std::chrono::seconds(20)))
      << readFile(home + "/tray.out");
  screenshot("tray-double-click");

  root.stop();
  EXPECT_TRUE(colourShown(qRgb(192, 192, 192), "tray-daemon-stopped")) << readFile(home + "/tray.out");
  // With it the balloon under the icon, read off the screen's top right corner. The program stands still for each
  // picture, so that its 5 s of balloon last however slow the machine is.
  if (canRead()) {
    std::string said;
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          kill(app, SIGSTOP);
          screenshot("tray-balloon-daemon-stopped");
          kill(app, SIGCONT);
          said = readText(artefacts() + "/tray-balloon-daemon-stopped.png", "424x120+600+24");
          return said.find("Error: Service isn't running.") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << said;
  }

  const std::string policy = root.path + "/system-policy.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"tray policy\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  // Asked for, not yet in force.
  EXPECT_TRUE(colourShown(qRgb(255, 0, 0), "tray-policy-requested")) << readFile(home + "/tray.out");
  {
    // The system policy put in force through the daemon, as the policy window does.
    setenv("VELTRAN_ROOT", root.path.c_str(), 1);
    LSPController controller;
    std::string message;
    EXPECT_TRUE(controller.cmdActivateSystem(message, "tray test")) << message << root.eventLog();
    SessionsPool::CloseSession(SessionLSP);
    unsetenv("VELTRAN_ROOT");
  }
  EXPECT_TRUE(colourShown(qRgb(0, 128, 0), "tray-system-policy")) << readFile(home + "/tray.out") << root.eventLog();
  root.stop();
}

// A soft token "agent" (PIN 2468) in the private root, its module registered for the users' sessions unless
// `registered` is false; the environment entry that points the module at it.
std::string sessionSoftToken(tunneld_test::Root& root, bool registered = true) {
  const std::string hsm = root.path + "/hsm";
  fs::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  root.extraEnv["SOFTHSM2_CONF"] = hsm + "/softhsm2.conf";
  const tunneld_test::RunResult made = root.runTool(
      {"softhsm2-util", "--init-token", "--free", "--label", "agent", "--so-pin", "12345678", "--pin", "2468"});
  EXPECT_EQ(tunneld_test::exitCode(made.status), 0) << made.out;
  fs::create_directories(root.path + "/etc/veltran");
  if (registered) {
    std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
        << "[PROVIDER USER]\r\nname=session soft\r\npath=" << tunneld_test::kSoftHsm << "\r\n";
  }
  return "SOFTHSM2_CONF=" + hsm + "/softhsm2.conf";
}

// The daemon's providers and tokens, read the way the front ends read them.
struct DaemonTokens {
  std::vector<PKCS11::ProviderInfo> providers;
  std::vector<PKCS11::TokenInfo> tokens;

  bool read() {
    const auto ask = [](uint32_t command, std::string& reply) {
      BridgeSession* s = CommandSender::Instance().OpenNewSession("trayapp test", kReadWriteModeTimed);
      if (s == nullptr) return false;
      const bool ok = s->__SendCommand(MODULE_TOKENS, command, "", 0, &reply);
      CommandSender::CloseSession(s);
      return ok;
    };
    std::string reply;
    providers.clear();
    tokens.clear();
    if (!ask(0, reply)) return false;
    CommandStreamIn in(reply);
    in.readList(providers, [](CommandStreamIn& st, PKCS11::ProviderInfo& p) { PKCS11::ReadWire(st, p); });
    if (!ask(1, reply)) return false;
    CommandStreamIn listed(reply);
    listed.readList(tokens, [](CommandStreamIn& st, PKCS11::TokenInfo& t) { PKCS11::ReadWire(st, t); });
    return true;
  }
  // The session module's token is listed.
  bool hosted() {
    if (!read()) return false;
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label.rfind("agent", 0) == 0) return true;
    }
    return false;
  }
  // The session module runs for `user`.
  bool loadedFor(const std::string& user, const std::string& name = "session soft") const {
    for (const PKCS11::ProviderInfo& p : providers) {
      if (p.name == name && p.userModule && p.user == user && p.loaded) return true;
    }
    return false;
  }
};

// A module of the users' sessions: the daemon leaves it to the front end, which loads it at attach and announces
// it; the daemon then lists the module as loaded and its token under the front end's user, again after a restart.
TEST_F(OnDisplay, TheTrayHostsTheUsersSessionModules) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  const std::string softEnv = sessionSoftToken(root);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  start({"-tray"}, home + "/tray.out", root.path, {softEnv});

  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  DaemonTokens daemon;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tray.out") << root.eventLog();
  EXPECT_TRUE(daemon.loadedFor("root")) << root.eventLog();
  // A detach stops the modules; the next attach starts them again.
  root.stop();
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tray.out") << root.eventLog();
  unsetenv("VELTRAN_ROOT");
  for (pid_t& p : apps) finish(p, kShortMs);
  root.stop();
}

// The tokens window opened from the control panel's shortcut over the session module the front end hosts, kept as
// a screenshot; ended by SIGTERM, the front end stops its module and the daemon no longer lists it as running.
TEST_F(OnDisplay, TheTokensWindowShowsTheHostedModule) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  const std::string softEnv = sessionSoftToken(root);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/tokens.out", root.path, {softEnv});
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  DaemonTokens daemon;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/tokens.out") << root.eventLog();
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/tokens.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string tokens;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+t");
        return !(tokens = windows(" - Tokens")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/tokens.out");
  tokens = tokens.substr(0, tokens.find('\n'));
  EXPECT_EQ(title(tokens).substr(0, 23), "VELTRAN Client - Tokens") << title(tokens);
  usleep(1000000);
  const std::string path = artefacts() + "/tokens-window.png";
  capture("DISPLAY=" + display + " import -window " + tokens + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 400);
  EXPECT_GE(shot.height(), 200);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended << readFile(home + "/tokens.out");
  EXPECT_TRUE(vt_test::waitUntil([&] { return daemon.read() && !daemon.loadedFor("root"); }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(500)))
      << root.eventLog();
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

// The session token as the daemon lists it, or nothing.
bool sessionToken(PKCS11::TokenInfo& found) {
  std::vector<PKCS11::TokenInfo> tokens;
  if (!VpnTokensController().EnumProviderTokens(nullptr, tokens)) return false;
  for (const PKCS11::TokenInfo& t : tokens) {
    if (t.label.rfind("agent", 0) == 0) {
      found = t;
      return true;
    }
  }
  return false;
}

// A module loaded from the tokens window for the users' sessions: the daemon hands it to the front end, which loads
// it and announces it; a certificate request the daemon makes on its token has its key pair generated and the
// request signed through the front end, and the token then holds the pair.
TEST_F(OnDisplay, ASessionModuleLoadedFromTheTokensWindowServesARequest) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  const std::string softEnv = sessionSoftToken(root, false);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/load.out", root.path, {softEnv});
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/load.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string tokens;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+t");
        return !(tokens = windows(" - Tokens")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/load.out");
  tokens = tokens.substr(0, tokens.find('\n'));
  usleep(1000000);
  capture("DISPLAY=" + display + " import -window " + tokens + " '" + artefacts() + "/tokens-before-load.png'");

  // "Load", the first button under the tree, opens the module dialog: its name, its file, and the group that
  // loads it for the users' sessions (a check box in its title, ticked with the space bar).
  std::string dialog;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool mousemove --window " + tokens + " " + kLoadButton + " click 1");
        return !(dialog = windows("^Load Module$")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/load.out");
  dialog = dialog.substr(0, dialog.find('\n'));
  const std::string keys = "DISPLAY=" + display + " xdotool windowfocus --sync " + dialog;
  capture(keys + " type --delay 20 'session soft'");
  capture(keys + " key --clearmodifiers Tab");
  capture(keys + " type --delay 20 '" + std::string(tunneld_test::kSoftHsm) + "'");
  capture(keys + " key --clearmodifiers Tab Tab space");
  usleep(300000);
  capture("DISPLAY=" + display + " import -window " + dialog + " '" + artefacts() + "/tokens-load-module.png'");
  capture(keys + " key --clearmodifiers Return");

  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  DaemonTokens daemon;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/load.out") << root.eventLog();
  // The dialog's OK reaches the daemon some time after the front end's own attach.
  EXPECT_TRUE(vt_test::waitUntil([&] { return daemon.read() && daemon.loadedFor("root"); }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(500)))
      << readFile(home + "/load.out") << root.eventLog();
  const std::string cfg = readFile(root.path + "/etc/veltran/pkcs11_providers.cfg");
  EXPECT_NE(cfg.find("[PROVIDER USER]"), std::string::npos) << cfg;
  usleep(1500000);
  capture("DISPLAY=" + display + " import -window " + tokens + " '" + artefacts() + "/tokens-session-module.png'");

  // The request: logged in on the token, the daemon makes a P-256 key pair (or the first type it offers) there.
  PKCS11::TokenInfo token;
  ASSERT_TRUE(sessionToken(token)) << root.eventLog();
  PinStateMessage refused;
  ASSERT_TRUE(VpnTokensController().TokenLogin(token, "2468", false, &refused)) << refused.english << root.eventLog();
  std::string text;
  uint32_t made = 0;
  {
    VpnCertsController certs;
    std::vector<CertRequestKeyInfo> types;
    ASSERT_TRUE(certs.GetCertRequestKeyInfo(token, types)) << root.eventLog();
    ASSERT_FALSE(types.empty());
    CertRequestKeyInfo chosen = types[0];
    for (const CertRequestKeyInfo& type : types) {
      if (std::find(type.keyBits.begin(), type.keyBits.end(), 256u) != type.keyBits.end()) chosen = type;
    }
    ASSERT_FALSE(chosen.keyBits.empty());
    ASSERT_FALSE(chosen.hashAlgs.empty());
    CertRequestInfo request;
    request.keyAlg = chosen.keyAlg;
    request.keyBits = chosen.keyBits[0];
    for (uint32_t bits : chosen.keyBits) {
      if (bits == 256 || (request.keyBits != 256 && request.keyBits < 2048 && bits >= 2048)) request.keyBits = bits;
    }
    request.hashAlg = chosen.hashAlgs[0];
    request.subject = "CN=Session Request";
    made = certs.MakeCertRequest(token, request, text);
  }
  SessionsPool::CloseSession(SessionCertificates);
  SessionsPool::CloseSession(SessionTokens);
  unsetenv("VELTRAN_ROOT");
  ASSERT_EQ(made, 0u) << readFile(home + "/load.out") << root.eventLog();
  ASSERT_NE(text.find("REQUEST-----"), std::string::npos) << text;
  const std::string csr = root.path + "/hsm/session.csr";
  std::ofstream(csr) << text;
  const tunneld_test::RunResult verified =
      root.runTool({"openssl", "req", "-verify", "-noout", "-subject", "-in", csr});
  EXPECT_EQ(tunneld_test::exitCode(verified.status), 0) << verified.out;
  EXPECT_NE(verified.out.find("Session Request"), std::string::npos) << verified.out;
  const tunneld_test::RunResult objects =
      root.runTool({"pkcs11-tool", "--module", tunneld_test::kSoftHsm, "--token-label", "agent", "--login", "--pin",
                    "2468", "--list-objects"});
  EXPECT_EQ(tunneld_test::exitCode(objects.status), 0) << objects.out;
  EXPECT_NE(objects.out.find("Private Key Object"), std::string::npos) << objects.out;
  EXPECT_NE(objects.out.find("Public Key Object"), std::string::npos) << objects.out;

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended << readFile(home + "/load.out");
  root.stop();
}

// The daemon asks the front end for the PIN of a token without a saved one (an import onto the session token): the
// PIN dialog comes up; a wrong PIN fails the import and the login-result box says so; the right one, typed into
// the dialog, logs in and the import succeeds.
TEST_F(OnDisplay, AnImportAsksForThePinOnTheDisplay) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc and openssl";
  }
  tunneld_test::Root root;
  const std::string softEnv = sessionSoftToken(root);
  const std::string hsm = root.path + "/hsm";
  const tunneld_test::RunResult pki = root.runTool(
      {"sh", "-c",
       "cd " + hsm +
           " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout pin.key -out pin.pem"
           " -subj '/CN=Pin Import' -days 5 2>&1 && openssl pkcs12 -export -inkey pin.key -in pin.pem -out pin.p12"
           " -passout pass:pw 2>&1"});
  ASSERT_EQ(tunneld_test::exitCode(pki.status), 0) << pki.out;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-tray"}, home + "/pin.out", root.path, {softEnv});
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  DaemonTokens daemon;
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/pin.out") << root.eventLog();
  PKCS11::TokenInfo token;
  ASSERT_TRUE(sessionToken(token));

  // One import in the background; the display answers the daemon's question meanwhile.
  const auto importing = [&](std::atomic<uint32_t>& result) {
    return std::thread([&, out = &result] {
      VpnCertsController certs;
      std::vector<PKCS11::TokenInfo> tokens;
      std::vector<CertImportOption> options;
      std::vector<CRLInfo> crls;
      if (certs.ParseCertFile((hsm + "/pin.p12").c_str(), "pw", tokens, options, crls) != 0 || options.empty()) {
        *out = 1000;
        return;
      }
      *out = certs.ImportCertificate(token, 0, CertImportPersonal, false, nullptr);
    });
  };
  const auto answer = [&](const std::string& pin, const std::string& shot) {
    std::string ids;
    if (!vt_test::waitUntil([&] { return !(ids = windows("^Enter PIN-code$")).empty(); }, std::chrono::seconds(30)))
      return false;
    const std::string id = ids.substr(0, ids.find('\n'));
    usleep(300000);
    if (!shot.empty()) capture("DISPLAY=" + display + " import -window " + id + " '" + artefacts() + "/" + shot + "'");
    capture("DISPLAY=" + display + " xdotool windowfocus --sync " + id + " type --delay 30 '" + pin + "'");
    capture("DISPLAY=" + display + " xdotool windowfocus --sync " + id + " key --clearmodifiers Return");
    return true;
  };

  // A wrong PIN: the import fails, and ends while the login result is still shown.
  constexpr uint32_t kRunning = 0xFFFFFFFF;
  std::atomic<uint32_t> wrong{kRunning};
  std::thread first = importing(wrong);
  const bool askedFirst = answer("9999", "pin-dialog.png");
  std::string box;
  const bool boxShown =
      askedFirst && vt_test::waitUntil([&] { return !(box = windows("^Error$")).empty(); }, std::chrono::seconds(30));
  const bool endedFirst =
      askedFirst && vt_test::waitUntil([&] { return wrong.load() != kRunning; }, std::chrono::seconds(20));
  const bool boxStillShown = !windows("^Error$").empty();
  first.join();
  ASSERT_TRUE(askedFirst) << readFile(home + "/pin.out") << root.eventLog();
  EXPECT_TRUE(endedFirst) << "the import waited for the box to close";
  EXPECT_NE(wrong.load(), static_cast<uint32_t>(ImportCertOk));
  ASSERT_TRUE(boxShown) << readFile(home + "/pin.out") << root.eventLog();
  EXPECT_TRUE(boxStillShown);
  box = box.substr(0, box.find('\n'));
  usleep(300000);
  const std::string failedShot = artefacts() + "/pin-login-failed.png";
  capture("DISPLAY=" + display + " import -window " + box + " '" + failedShot + "'");
  if (canRead()) {
    const std::string said = readText(failedShot);
    EXPECT_NE(said.find("Bad token PIN-code"), std::string::npos) << said;
  }
  capture("DISPLAY=" + display + " xdotool windowfocus --sync " + box + " key --clearmodifiers Return");
  EXPECT_TRUE(vt_test::waitUntil([&] { return windows("^Error$").empty(); }, std::chrono::seconds(10)));

  // The right PIN: logged in, the key and its certificate on the token.
  std::atomic<uint32_t> right{kRunning};
  std::thread second = importing(right);
  const bool askedSecond = answer("2468", "");
  second.join();
  ASSERT_TRUE(askedSecond) << readFile(home + "/pin.out") << root.eventLog();
  EXPECT_EQ(right.load(), static_cast<uint32_t>(ImportCertOk)) << root.eventLog();
  const tunneld_test::RunResult objects =
      root.runTool({"pkcs11-tool", "--module", tunneld_test::kSoftHsm, "--token-label", "agent", "--login", "--pin",
                    "2468", "--list-objects"});
  EXPECT_NE(objects.out.find("Pin Import"), std::string::npos) << objects.out;
  EXPECT_NE(objects.out.find("Private Key Object"), std::string::npos) << objects.out;

  SessionsPool::CloseSession(SessionCertificates);
  SessionsPool::CloseSession(SessionTokens);
  unsetenv("VELTRAN_ROOT");
  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended << readFile(home + "/pin.out");
  root.stop();
}

// One call a PKCS#11 spy module logged: the function, its flags argument when it has one, what it returned and
// when (seconds into the day).
struct SpiedCall {
  std::string function, flags, returned;
  double at = 0;
};

std::vector<SpiedCall> spiedCalls(const std::string& log) {
  std::vector<SpiedCall> calls;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(": C_");
    int h = 0, m = 0;
    double sec = 0;
    if (at != std::string::npos && line.find_first_not_of("0123456789") == at) {
      calls.push_back({line.substr(at + 2), "", "", 0});
    } else if (calls.empty()) {
      continue;
    } else if (calls.back().at == 0 && std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%lf", &h, &m, &sec) == 3) {
      calls.back().at = h * 3600 + m * 60 + sec;
    } else if (line.rfind("[in] flags = ", 0) == 0) {
      calls.back().flags = line.substr(13);
    } else if (line.rfind("Returned:", 0) == 0) {
      calls.back().returned = line.substr(line.find_last_of(' ') + 1);
    }
  }
  return calls;
}

size_t countOf(const std::vector<SpiedCall>& calls, const std::string& function) {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const SpiedCall& c) { return c.function == function; }));
}

// The session module seen through a logging PKCS#11 module in front of SoftHSM2: initialised once, asked for
// slot events blocking first and then without blocking (its blocking wait is not supported), finalised only when
// the front end ends, which tells the daemon once that the module stopped.
TEST_F(OnDisplay, ASpiedSessionModuleIsInitialisedOnceAndFinalisedAtExit) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  const std::string spy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
  if (tunneld_test::softTokenToolsMissing() || !fs::exists(spy)) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, opensc, opensc-pkcs11 and openssl";
    GTEST_SKIP() << "needs softhsm2, opensc, opensc-pkcs11 and openssl";
  }
  tunneld_test::Root root;
  const std::string softEnv = sessionSoftToken(root, false);
  std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
      << "[PROVIDER USER]\r\nname=spied soft\r\npath=" << spy << "\r\n";
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const std::string spyLog = home + "/spy.log";
  pid_t app = start({"-tray"}, home + "/spy.out", root.path,
                    {softEnv, "PKCS11SPY=" + std::string(tunneld_test::kSoftHsm), "PKCS11SPY_OUTPUT=" + spyLog});
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  DaemonTokens daemon;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return daemon.hosted(); }, std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << readFile(home + "/spy.out") << root.eventLog();
  EXPECT_TRUE(daemon.loadedFor("root", "spied soft")) << root.eventLog();
  // Two periods of the slot watcher's polling.
  usleep(11 * 1000 * 1000);
  const std::vector<SpiedCall> running = spiedCalls(readFile(spyLog));
  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended << readFile(home + "/spy.out");
  const std::vector<SpiedCall> calls = spiedCalls(readFile(spyLog));
  std::string all;
  for (const SpiedCall& c : calls) all += c.function + " " + c.flags + " " + c.returned + "\n";

  EXPECT_EQ(countOf(calls, "C_Initialize"), 1u) << all;
  EXPECT_EQ(countOf(running, "C_Finalize"), 0u) << all;
  EXPECT_EQ(countOf(calls, "C_Finalize"), 1u) << all;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().function, "C_Finalize") << all;
  // Blocking first; refused, then polls without blocking about every 5 s.
  std::vector<SpiedCall> waits;
  for (const SpiedCall& c : running) {
    if (c.function == "C_WaitForSlotEvent") waits.push_back(c);
  }
  ASSERT_GE(waits.size(), 3u) << all;
  EXPECT_EQ(waits[0].flags, "0x0") << all;
  EXPECT_EQ(waits[0].returned, "CKR_FUNCTION_NOT_SUPPORTED") << all;
  for (size_t i = 1; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].flags, "0x1") << all;
    EXPECT_EQ(waits[i].returned, "CKR_NO_EVENT") << all;
    if (i >= 2) {
      EXPECT_GT(waits[i].at - waits[i - 1].at, 4.5) << all;
      EXPECT_LT(waits[i].at - waits[i - 1].at, 7.5) << all;
    }
  }

  // The daemon heard of the stop once and no longer runs the module.
  EXPECT_TRUE(vt_test::waitUntil([&] { return daemon.read() && !daemon.loadedFor("root", "spied soft"); },
                                 std::chrono::seconds(20), std::chrono::milliseconds(500)))
      << root.eventLog();
  const char* const stopped = "Request to unload PKCS11 provider: spied soft";
  vt_test::waitUntil([&] { return tunneld_test::count(root.eventLog(), stopped) > 0; }, std::chrono::seconds(10));
  EXPECT_EQ(tunneld_test::count(root.eventLog(), stopped), 1u) << root.eventLog();
  unsetenv("VELTRAN_ROOT");
  root.stop();
}

// The log window over a real daemon's live log: the control panel's "Log" button opens it.
TEST_F(OnDisplay, TheLogWindowShowsTheDaemonsLiveLog) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  start({"-bar"}, home + "/log.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/log.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  // The "Log" tool button, second in the panel's tool bar (there is no window manager to pass keys on).
  capture("DISPLAY=" + display + " xdotool mousemove --window " + panel + " 82 26 click 1");
  EXPECT_TRUE(vt_test::waitUntil([&] { return !windows("VELTRAN Client - Log").empty(); }, std::chrono::seconds(30)))
      << readFile(home + "/log.out");
  usleep(1000000);
  screenshot("log-viewer-live");
  root.stop();
}

// The monitor window opened from the control panel's shortcut, against a real daemon: its title and the Statistics
// tab with the daemon's counters, kept as a screenshot.
TEST_F(OnDisplay, TheMonitorWindowOpensOnTheStatistics) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/monitor.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/monitor.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string monitor;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+m");
        return !(monitor = windows(" - Monitor")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/monitor.out");
  monitor = monitor.substr(0, monitor.find('\n'));
  EXPECT_NE(title(monitor).find("VELTRAN Client - Monitor"), std::string::npos) << title(monitor);
  // Two ticks: the summaries and pages from the daemon's first replies.
  usleep(2500000);
  const std::string path = artefacts() + "/monitor-statistics.png";
  capture("DISPLAY=" + display + " import -window " + monitor + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 400);
  EXPECT_GE(shot.height(), 200);

  // The "Filters list" tab (the third, right of "Statistics" and "SA list"); a click on its first row, then typing
  // searches the rows and paints the cell that holds the text pure yellow.
  const std::string win = " --window " + monitor + " ";
  capture("DISPLAY=" + display + " xdotool mousemove" + win + "265 22 click 1");
  usleep(2500000);
  capture("DISPLAY=" + display + " xdotool mousemove" + win + "60 78 click 1");
  usleep(300000);
  capture("DISPLAY=" + display + " xdotool type --delay 100 boot");
  usleep(800000);
  const std::string filters = artefacts() + "/monitor-filters.png";
  capture("DISPLAY=" + display + " import -window " + monitor + " '" + filters + "'");
  const QImage found = QImage(QString::fromStdString(filters)).convertToFormat(QImage::Format_RGB32);
  int yellow = 0;
  for (int y = 0; y < found.height(); ++y)
    for (int x = 0; x < found.width(); ++x) yellow += found.pixel(x, y) == qRgb(255, 255, 0);
  EXPECT_GT(yellow, 100) << filters;

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The update question sent by a bridge server of the test's own (the daemon never sends it) to the program in the
// notification area: the box counts "Install (3)" down to "(1)" on the display, presses itself and answers 1.
TEST_F(OnDisplay, TheUpdateQuestionCountsDownOnTheDisplay) {
  if (!canRead()) GTEST_SKIP() << "needs tesseract";
  const std::string bridgeRoot = home + "/bridge";
  fs::create_directories(bridgeRoot);
  setenv("VELTRAN_ROOT", bridgeRoot.c_str(), 1);
  BridgeServerSide_init();
  startTray();
  const pid_t app = start({"-tray"}, home + "/update.out", bridgeRoot);

  std::string text;
  {
    CommandStreamOut out(text);
    for (const char* s : {"sys-cmd", "", "2.0", "", "", ""}) out.writeString(s);
    out.writeU32(3);
    out.writeString("");
  }
  std::atomic<bool> done{false};
  bool answered = false;
  std::thread asker([&] {
    // The program's receiver connects on its own schedule: ask until it is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string payload = text;
    do {
      text = payload;
      answered = bridge::server::NotifyUserClientAndWaitResponse(NOTIFY_UPDATE_AVAILABLE, text, 20, getuid());
      if (!answered) usleep(200000);
    } while (!answered && std::chrono::steady_clock::now() < until);
    done = true;
  });
  // Pictures of the box while it counts, read afterwards. The program stands still for each picture and runs a
  // third of a second in between, so that every count is pictured however slow the machine is.
  std::vector<std::string> shots;
  std::string box;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done && std::chrono::steady_clock::now() < limit) {
    if (box.empty()) {
      kill(app, SIGSTOP);
      box = windows("^VELTRAN Client update$");
      box = box.substr(0, box.find('\n'));
      if (box.empty()) kill(app, SIGCONT);
      if (box.empty()) usleep(300000);
      continue;
    }
    const std::string path = artefacts() + "/update-countdown-" + std::to_string(shots.size()) + ".png";
    kill(app, SIGSTOP);  // still stopped when the box was found just now
    // A window that closes under import would hold it for ever.
    capture("DISPLAY=" + display + " timeout 5 import -window " + box + " '" + path + "'");
    kill(app, SIGCONT);
    if (fs::exists(path)) shots.push_back(path);
    usleep(330000);
  }
  kill(app, SIGCONT);
  asker.join();
  BridgeServerSide_finit();
  unsetenv("VELTRAN_ROOT");
  ASSERT_TRUE(answered) << readFile(home + "/update.out");
  EXPECT_EQ(text, std::string(1, '\x01'));
  QStringList labels;
  for (const std::string& path : shots) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Install \\(\\d\\)")).match(QString::fromStdString(readText(path)));
    if (m.hasMatch() && (labels.isEmpty() || labels.last() != m.captured(0)))
      labels << m.captured(0);
    else
      fs::remove(path);  // the artefacts keep one picture of each count
  }
  EXPECT_EQ(labels.join(QLatin1Char('|')).toStdString(), "Install (3)|Install (2)|Install (1)") << shots.size();
}

constexpr char kPamMatrix[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// The daemon's PAM service in the private root takes root with "root-password" from a password file of the test's
// own; false (the test failed or skipped) when pam_matrix or setpriv is missing.
bool pamMatrixService(tunneld_test::Root& root) {
  if (!fs::exists(kPamMatrix) || onPath("setpriv").empty()) {
    if (vt_test::under_ci()) ADD_FAILURE() << "needs pam_matrix (libpam-wrapper) and setpriv";
    return false;
  }
  const std::string passdb = root.path + "/passdb";
  std::ofstream(passdb) << "root:root-password:tunneld\n";
  std::ofstream(root.path + "/etc/pam.d/tunneld", std::ios::trunc)
      << "auth required " << kPamMatrix << " passdb=" << passdb << "\naccount required " << kPamMatrix
      << " passdb=" << passdb << "\n";
  return true;
}

// The login probe as nobody: `arguments` are its options, the login and the passwords to type.
tunneld_test::RunResult loginProbe(tunneld_test::Root& root, const std::string& arguments) {
  return root.runTool({"sh", "-c",
                       "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp XDG_RUNTIME_DIR= "
                       "XDG_DATA_HOME= ASAN_OPTIONS=detect_leaks=0 " +
                           std::string(LOGIN_PROBE) + " " + arguments + " 2>/dev/null"});
}

// The administrator login of a user other than root (nobody) against the daemon's PAM (a password file of the
// test's own): saving the LOG group asks for it, naming the group; a wrong password is reported and asked again;
// root's right one logs in and the group reaches the daemon's settings file.
TEST(TrayappAgainstTheDaemon, AnotherUsersAdministratorLoginSavesTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  if (!pamMatrixService(root)) GTEST_SKIP() << "needs pam_matrix (libpam-wrapper) and setpriv";
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const std::string settings = root.path + "/var/lib/veltran/localsettings.ini";
  const auto probe = [&](const std::string& passwords) { return loginProbe(root, "root " + passwords); };

  const tunneld_test::RunResult cancelled = probe("");
  EXPECT_NE(
      cancelled.out.find("title=Admin login\nprompt=Authorization for access to the module: Local Settings (LOG)\n"),
      std::string::npos)
      << cancelled.out;
  EXPECT_NE(cancelled.out.find("\nsaved=0\n"), std::string::npos) << cancelled.out;

  const tunneld_test::RunResult saved = probe("not-the-password root-password");
  const std::string out = saved.out;
  EXPECT_NE(out.find("prompt=Authorization for access to the module: Local Settings (LOG)\nmessage=Invalid Login name "
                     "or Password.\ntitle=Admin login\n"),
            std::string::npos)
      << out << root.eventLog();
  ASSERT_NE(out.find("\nsaved=1\n"), std::string::npos) << out << root.eventLog();
  const size_t at = out.find("depth=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string depth = out.substr(at + 6, out.find('\n', at) - at - 6);
  const std::string file = readFile(settings);
  const size_t group = file.find("/LOG=");
  ASSERT_NE(group, std::string::npos) << file;
  const std::string section = file.substr(group, file.find("end=", group) - group);
  EXPECT_NE(section.find("BACKUP_DEPTH=" + depth + "\r\n"), std::string::npos) << section;
  EXPECT_NE(depth, "5") << "the default";
  root.stop();
}

// Save in the settings window and OK in the policy edit dialog of a user other than root: each asks for the
// administrator login first. Cancelled, the daemon's settings file stays as it was, byte for byte; given, the new
// key lifetime and the new policy file reach it. Cancel in the window or the dialog sends nothing and asks nothing.
TEST(TrayappAgainstTheDaemon, AnotherUsersWindowsAskTheLoginBeforeSaving) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  if (!pamMatrixService(root)) GTEST_SKIP() << "needs pam_matrix (libpam-wrapper) and setpriv";
  const std::string first = root.path + "/first.lsp";
  const std::string second = root.path + "/second.lsp";
  for (const std::string& file : {first, second})
    std::ofstream(file) << "# encoding: UTF-8\nheader header( title = \"policy of another user\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", first);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const std::string settings = root.path + "/var/lib/veltran/localsettings.ini";
  // The message boxes the probe closed, one "message=" line each.
  const auto messages = [](const std::string& out) {
    std::string found;
    for (size_t at = 0; (at = out.find("message=", at)) != std::string::npos; at = out.find('\n', at))
      found += out.substr(at, out.find('\n', at) - at + 1);
    return found;
  };

  struct Case {
    std::string options;
    std::string prompt;          // the login's prompt
    std::string cancelMessages;  // the boxes after the cancelled login
    std::string savedMessages;   // the boxes after the given one
    std::string written;         // the line the saved file holds; "=" stands for the probe's "lifetime=" value
  };
  const std::vector<Case> cases = {
      {"-settings", "Authorization for access to the module: Local Settings (PRIVKEY)",
       "message=Cannot save local parameters for PRIVKEY\n", "", "LIFETIME_IMPORTED_HW="},
      {"-policy '" + second + "'", "Authorization for access to the module: Policy",
       "message=Could not set policy parameters.\n", "message=Do you want to activate changed policy?\n",
       "SYSTEM_LSP_FROM_FILE=" + second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string before = readFile(settings);
    ASSERT_FALSE(before.empty());
    const tunneld_test::RunResult closed = loginProbe(root, c.options + " -cancel root root-password");
    EXPECT_EQ(closed.out.find("title="), std::string::npos) << closed.out;
    EXPECT_EQ(messages(closed.out), "") << closed.out;
    EXPECT_NE(closed.out.find("cancelled=1\n"), std::string::npos) << closed.out;
    EXPECT_EQ(readFile(settings), before) << closed.out;

    const tunneld_test::RunResult cancelled = loginProbe(root, c.options + " root");
    EXPECT_NE(cancelled.out.find("title=Admin login\nprompt=" + c.prompt + "\n"), std::string::npos) << cancelled.out;
    EXPECT_EQ(messages(cancelled.out), c.cancelMessages) << cancelled.out;
    EXPECT_EQ(readFile(settings), before) << cancelled.out;

    const tunneld_test::RunResult saved = loginProbe(root, c.options + " root root-password");
    EXPECT_NE(saved.out.find("title=Admin login\nprompt=" + c.prompt + "\n"), std::string::npos) << saved.out;
    EXPECT_EQ(messages(saved.out), c.savedMessages) << saved.out;
    std::string line = c.written;
    if (line.back() == '=') {
      const size_t at = saved.out.find("lifetime=");
      ASSERT_NE(at, std::string::npos) << saved.out;
      line += saved.out.substr(at + 9, saved.out.find('\n', at) - at - 9);
    }
    const std::string after = readFile(settings);
    EXPECT_NE(after.find(line + "\r\n"), std::string::npos) << saved.out << after;
  }
  root.stop();
}

// The policy window opened from the control panel's shortcut against a real daemon whose system policy comes from
// a file: the startup entries and, selected by the keyboard, the file source, kept as a screenshot.
TEST_F(OnDisplay, ThePolicyWindowOpensFromTheControlPanel) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  const std::string policy = root.path + "/system-policy.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"window policy\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/policy.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/policy.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string window;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+p");
        return !(window = windows(" - Policy Management")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/policy.out");
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(title(window), "VELTRAN Client - Policy Management");
  // Down three times from the first entry: the system policy.
  capture("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " key --clearmodifiers Home Down Down Down");
  usleep(1000000);
  const std::string path = artefacts() + "/policy-window.png";
  capture("DISPLAY=" + display + " import -window " + window + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 300);
  EXPECT_GE(shot.height(), 150);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The settings window opened from the control panel's shortcut against a real daemon, kept as a screenshot.
TEST_F(OnDisplay, TheSettingsWindowOpensFromTheControlPanel) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/settings.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/settings.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string window;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+s");
        return !(window = windows(" - Miscellaneous Settings")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/settings.out");
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(title(window), "VELTRAN Client - Miscellaneous Settings");
  usleep(1000000);
  const std::string path = artefacts() + "/settings-window.png";
  capture("DISPLAY=" + display + " import -window " + window + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 300);
  EXPECT_GE(shot.height(), 200);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The plug-in window opened from the control panel's shortcut against a real daemon over a kernel host with the
// kernel GOST plug-in (installed with provtool), its algorithms unfolded; kept as a screenshot.
TEST_F(OnDisplay, ThePluginWindowOpensFromTheControlPanel) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel host and the daemon in a private root need root";
  tunneld_test::Root root;
  root.engineProgram = KHOST_PROGRAM;
  root.startEngine();
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return fs::exists(root.path + "/run/veltran/dev/KHOST"); }, std::chrono::seconds(30)))
      << readFile(root.path + "/engine.out");
  const tunneld_test::RunResult installed = root.runTool(
      {PROVTOOL_PROGRAM, "-i", std::string(VT_SOURCE_DIR) + "/kmods/kcrypt_mod/kcrypt.cfg", "-b", KCRYPT_MOD});
  ASSERT_NE(installed.out.find(" - [ok]"), std::string::npos) << installed.out;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/plugins.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/plugins.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string window;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+u");
        return !(window = windows(" - Plugins")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/plugins.out");
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(title(window), "VELTRAN Client - Plugins");
  // The plug-in first in the tree, unfolded.
  capture("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " key --clearmodifiers Home Right");
  usleep(1000000);
  const std::string path = artefacts() + "/plugin-window.png";
  capture("DISPLAY=" + display + " import -window " + window + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 300);
  EXPECT_GE(shot.height(), 100);
  // The tree above the buttons holds text: the plug-in and its six algorithms (an empty tree is white there).
  int dark = 0;
  for (int y = 0; y < shot.height() * 7 / 10; ++y)
    for (int x = 0; x < shot.width(); ++x) dark += qGray(shot.pixel(x, y)) < 80;
  EXPECT_GT(dark, 1500) << path;

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

// The certificates window opened from the control panel's shortcut, against a real daemon whose SoftHSM2 token
// holds a personal certificate: its title and the Personal tab with that certificate, kept as a screenshot.
TEST_F(OnDisplay, TheCertificatesWindowListsTheTokensCertificate) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (tunneld_test::softTokenToolsMissing()) {
    if (vt_test::under_ci()) FAIL() << "needs softhsm2, pkcs11-tool and openssl";
    GTEST_SKIP() << "needs softhsm2, pkcs11-tool and openssl";
  }
  tunneld_test::Root root;
  ASSERT_NO_FATAL_FAILURE(tunneld_test::makeTokenWithPersonalCertificate(root, ""));
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  pid_t app = start({"-bar"}, home + "/certs.out", root.path);
  std::string ids;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(ids = windows(kPanelTitle)).empty(); }, std::chrono::seconds(60)))
      << readFile(home + "/certs.out");
  const std::string panel = ids.substr(0, ids.find('\n'));
  std::string certs;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        capture("DISPLAY=" + display + " xdotool windowfocus --sync " + panel + " key --clearmodifiers ctrl+c");
        return !(certs = windows(" - Certificates and Keys")).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1000)))
      << readFile(home + "/certs.out");
  certs = certs.substr(0, certs.find('\n'));
  EXPECT_NE(title(certs).find("VELTRAN Client - Certificates and Keys"), std::string::npos) << title(certs);
  usleep(1500000);
  const std::string path = artefacts() + "/certificates-window.png";
  capture("DISPLAY=" + display + " import -window " + certs + " '" + path + "'");
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 400);
  EXPECT_GE(shot.height(), 200);

  const int ended = finish(app, 30000);
  EXPECT_TRUE(WIFEXITED(ended)) << ended;
  root.stop();
}

}  // namespace
