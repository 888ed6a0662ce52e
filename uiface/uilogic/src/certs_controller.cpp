/*
 * Carries out the front end's certificate, CRL, certificate request and preshared key operations
 * as requests to the daemon. A controller takes the "Certificates" session out of the pool when
 * constructed and gives it back when destroyed, and its operations all send on that one session.
 * Each operation writes its arguments into a request's payload, passes it to run, which executes
 * it with this controller as the idle loop and wipes the payload, and then decodes the reply in
 * the order the daemon wrote it. Without a session the operations fail before sending anything.
 */
#include <uilogic/certs_controller.h>
#include <uilogic/sessions_pool.h>
#include <uilogic/texts.h>

#include <bridge/tuning.h>
#include <tokenhub/wire.h>

#include <secret/secret_string.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// The certificate module's commands.
enum CertCommand : uint32_t {
  // These numbers go into the requests unchanged, so they have to agree with the daemon's and
  // cannot be renumbered on this side alone.
  kDeleteCertificate = 3,
  kParseCertFile = 4,
  kImportCertificate = 5,
  kImportCRL = 6,
  kExportCertificate = 7,
  kGetCertRequestKeyInfo = 8,
  kMakeCertRequest = 9,
  kEnumPresharedKeys = 10,
  kCreatePresharedKey = 11,
  kDeletePresharedKey = 12,
  kEnumCRLs = 13,
  kDeleteCRL = 14,
  kGetCertChain = 15,
  kGetCertDetails = 16,
  kVerifyCert = 17,
  kReloadAll = 18,
  kEnumCertificates = 19,
};
// The token module's token list.
constexpr uint32_t kTokensList = 1;

// A token generates the key pair of a request while the daemon holds the reply: far longer than an ordinary wait,
// yet bounded, so a daemon that never answers cannot hold the front end for good.
constexpr int kCertRequestWaitSeconds = 900;

// The smallest wire forms, to refuse a count the rest of a reply cannot hold before anything is allocated.
constexpr uint64_t kMinTokenInfo = 8 + 4 * 4 + 4;
// Four empty strings of a 4-byte length each, two 8-byte times, two algorithms, one byte for the
// CA flag and three more numbers: 53 bytes.
constexpr uint64_t kMinCertInfo = 4 * 4 + 8 + 8 + 4 + 4 + 1 + 4 + 4 + 4;
// 36 bytes: four empty strings take 16, the two times 16 and the algorithm 4.
constexpr uint64_t kMinCRLInfo = 4 + 4 + 8 + 8 + 4 + 4 + 4;
// Only the name travels, so an empty one leaves just its 4-byte length.
constexpr uint64_t kMinPresharedKeyInfo = 4;

// Reads an element count and checks it against the bytes that follow it, so callers can size their
// vectors by the result. With 100 bytes left and a minimum of 32, a count of 3 passes and 4
// throws. Passing does not promise that the elements are complete, since real ones are usually
// longer than the minimum; the element reads still find that out.
uint32_t readCount(CommandStreamIn& in, uint64_t minElement) {
  const uint32_t n = in.readU32();
  if (n > in.remaining() / minElement) throw CommandStreamError;
  return n;
}

// A request that may take as long as a key pair generation on a token.
class LongRequest : public SendCommandProgress {
public:
  using SendCommandProgress::SendCommandProgress;
  // Sends the same payload and fills the same reply as an ordinary request; what differs is the
  // explicit wait limit of 900 seconds, a quarter of an hour.
  bool DoWork() override {
    return session && session->__SendCommand(static_cast<ModuleIdType>(moduleId), command, payload.data(),
                                             static_cast<uint32_t>(payload.size()), &reply, kCertRequestWaitSeconds);
  }
};

// The whole content of a regular file; false when it cannot be opened, is empty, or cannot be read whole.
bool readWholeFile(const char* path, std::string& content) {
  if (path == nullptr) return false;
  // Not blocking: a FIFO in place of the file must not hold the caller.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  // Closes the descriptor on each return below, which also releases the shared lock taken on it.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Writers are shut out as far as they take the advisory lock.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read even if the path is replaced meanwhile. Files that report a size of 0, as many under
  // /proc do, are refused along with empty ones.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  // Beyond what one request may carry, the daemon would end the session.
  if (static_cast<uint64_t>(st.st_size) > bridge::tuning::kMaxRequestPayload - (1u << 16)) return false;
  // The size is fixed here: bytes appended to the file later are not read, and a file cut short
  // meanwhile makes the read fail.
  content.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // One read may return less than was asked for, so the loop goes on from `done` until the buffer
  // is full.
  while (done < content.size()) {
    const ssize_t n = read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before its reported size. The part already read may hold key
    // material, so it is wiped before the failure is returned.
    if (n <= 0) {
      secret::wipe(content);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// LockSession empties the pool's slot, so nobody else sends on this session while the controller
// lives. It returns null when the daemon cannot be reached; the operations then keep failing, as
// none of them asks the pool again. The pool takes no lock and belongs to the main thread, so
// controllers have to be constructed and destroyed there.
VpnCertsController::VpnCertsController() : session_(SessionsPool::LockSession(SessionCertificates)) {}

// The pool decides whether to cache the session or close it: it is closed when it has failed or
// when the slot has been filled in the meantime.
VpnCertsController::~VpnCertsController() {
  if (session_) SessionsPool::UnlockSession(SessionCertificates, session_);
}

void VpnCertsController::OnExecuteCommand(const SendCommandProgress&) { std::this_thread::yield(); }

void VpnCertsSilentController::OnExecuteCommand(const SendCommandProgress&) { std::this_thread::yield(); }

// Shows progress as one dot per second and returns only when the request has ended. A request
// already finished on entry prints nothing. One that takes 2.5 seconds gives a line break, three
// dots and a closing line break, and is noticed at second 3, because `running` is looked at only
// after each sleep.
void VpnCertsCLIController::OnExecuteCommand(const SendCommandProgress& progress) {
  if (!progress.running) return;
  bool dotted = false;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (!dotted) std::printf("\n");
    dotted = true;
    std::printf(".");
    // A dot ends no line, so a line-buffered terminal would hold it back without the flush.
    std::fflush(stdout);
  } while (progress.running);
  std::printf("\n");
  std::fflush(stdout);
}

// The common path of the operations. Passing `this` as the idle loop lets a derived controller's
// OnExecuteCommand decide what happens during the wait. The payload is spent afterwards whatever
// the result, so a request cannot be run twice; the reply is left for the caller to decode.
bool VpnCertsController::run(SendCommandProgress& request) {
  request.idleLoop = this;
  const bool ok = request.Execute();
  // Payloads carry PINs, passwords, key values and key files.
  secret::wipe(request.payload);
  return ok;
}

// No result is decoded from the reply: success is simply that the request went through.
// DeletePresharedKey, DeleteCRL and ReloadAll work the same way.
bool VpnCertsController::DeleteCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kDeleteCertificate, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  WriteCertInfo(out, cert);
  return run(request);
}

// Sends the content of the file, not its path, so it is read with the front end's own rights. The
// file comes before the session check: an unreadable one gives ParseCertFileReadError even when
// there is no session. The three lists are filled only when the result is ParseCertFileOk, and are
// otherwise left as the caller passed them.
uint32_t VpnCertsController::ParseCertFile(const char* path, const std::string& password,
                                           std::vector<PKCS11::TokenInfo>& tokens,
                                           std::vector<CertImportOption>& options, std::vector<CRLInfo>& crls) {
  std::string content;
  if (!readWholeFile(path, content)) return ParseCertFileReadError;
  if (!session_) {
    secret::wipe(content);
    return ParseCertFileError;
  }
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kParseCertFile, {});
  // Room for both strings and their two 4-byte lengths, so the secrets are written without the
  // buffer moving: 3000 bytes of file and a 10-byte password need exactly 3018.
  request.payload.reserve(content.size() + password.size() + 8);
  CommandStreamOut out(request.payload, CommandStreamOut::WipeOnGrowth{});
  out.writeString(content);
  out.writeString(password);
  // The payload now has its own copy, which run wipes; this one would otherwise outlive the wait
  // for the daemon.
  secret::wipe(content);
  if (!run(request)) return ParseCertFileError;
  CommandStreamIn in(request.reply);
  const uint32_t result = in.readU32();
  if (result != ParseCertFileOk) return result;
  in.readList(
      tokens, [](CommandStreamIn& s, PKCS11::TokenInfo& t) { PKCS11::ReadWire(s, t); }, kMinTokenInfo);
  // An option is at least a CertInfo, its mode and the count of its token list: 53 + 4 + 4 = 61
  // bytes.
  in.readList(options, ReadCertImportOption, kMinCertInfo + 8);
  in.readList(crls, ReadCRLInfo, kMinCRLInfo);
  return result;
}

// A null `pin` leaves the field out altogether, while an empty string is still written as a PIN.
// The value returned is the daemon's own code, or ImportCertError when the request was not carried
// out.
uint32_t VpnCertsController::ImportCertificate(const PKCS11::TokenInfo& token, uint32_t index, uint32_t mode,
                                               bool exportable, const char* pin) {
  if (!session_) return ImportCertError;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kImportCertificate, {});
  CommandStreamOut out(request.payload, CommandStreamOut::WipeOnGrowth{});
  PKCS11::WriteWire(out, token);
  out.writeU32(index);
  out.writeU32(mode);
  out.writeBool(exportable);
  // The daemon reads a PIN only when bytes remain.
  if (pin) out.writeCString(pin);
  if (!run(request)) return ImportCertError;
  return CommandStreamIn(request.reply).readU32();
}

uint32_t VpnCertsController::ImportCRL(const PKCS11::TokenInfo& token, uint32_t index) {
  if (!session_) return ImportCRLError;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kImportCRL, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  out.writeU32(index);
  if (!run(request)) return ImportCRLError;
  return CommandStreamIn(request.reply).readU32();
}

// The refusal of an unprotected key comes before the session check, so it is reported even without
// a daemon. `why` may be null and is written in that case alone. `data` stays untouched until a
// reply has arrived.
uint32_t VpnCertsController::ExportCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert, uint32_t format,
                                               const std::string& password, bool includeChain, bool exportKey,
                                               std::string& data, std::string* why) {
  // A PKCS#12 file under an empty password carries the private key in the clear.
  if (format == CertExportPkcs12 && exportKey && password.empty()) {
    // The variable holds the text in the language now loaded, and the assignment copies it.
    if (why) *why = uilogic::txt::txt_A_private_key_is_exported_only_under_a_password;
    return ExportCertError;
  }
  if (!session_) return ExportCertError;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kExportCertificate, {});
  CommandStreamOut out(request.payload, CommandStreamOut::WipeOnGrowth{});
  PKCS11::WriteWire(out, token);
  WriteCertInfo(out, cert);
  out.writeU32(format);
  out.writeString(password);
  out.writeBool(includeChain);
  out.writeBool(exportKey);
  if (!run(request)) return ExportCertError;
  // The reply may contain an exported private key. The guard wipes it on return and also when a
  // read below throws; being declared after `request`, it is destroyed first, while the reply
  // still exists.
  struct WipeReply {
    std::string& reply;
    ~WipeReply() { secret::wipe(reply); }
  } wipeReply{request.reply};
  CommandStreamIn in(request.reply);
  const uint32_t result = in.readU32();
  // An earlier export may still be in the caller's string, and replacing its content could free
  // the old buffer with the key in it.
  secret::wipe(data);
  in.readString(data);
  return result;
}

bool VpnCertsController::GetCertRequestKeyInfo(const PKCS11::TokenInfo& token,
                                               std::vector<CertRequestKeyInfo>& keyTypes) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kGetCertRequestKeyInfo, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  if (!run(request)) return false;
  CommandStreamIn in(request.reply);
  // 12 is the smallest entry: the algorithm and the counts of two empty lists, 4 bytes each.
  in.readList(keyTypes, ReadCertRequestKeyInfo, 12);
  return true;
}

// Uses LongRequest because the key pair is generated before the daemon answers. `text` is read
// whatever the result code is, so it is replaced even when the daemon reports a failure.
uint32_t VpnCertsController::MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& info,
                                             std::string& text) {
  if (!session_) return MakeCertRequestError;
  LongRequest request(session_, MODULE_CERTIFICATES, kMakeCertRequest, {});
  CommandStreamOut out(request.payload, CommandStreamOut::WipeOnGrowth{});
  PKCS11::WriteWire(out, token);
  WriteCertRequestInfo(out, info);
  if (!run(request)) return MakeCertRequestError;
  CommandStreamIn in(request.reply);
  const uint32_t result = in.readU32();
  in.readString(text);
  return result;
}

// Fills two parallel lists: keys[i] lies on tokens[i]. An empty reply counts as failure, whereas
// having no keys is a reply with a count of 0, which gives true and two empty lists.
bool VpnCertsController::EnumPresharedKeys(std::vector<PresharedKeyInfo>& keys,
                                           std::vector<PKCS11::TokenInfo>& tokens) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kEnumPresharedKeys, {});
  if (!run(request) || request.reply.empty()) return false;
  CommandStreamIn in(request.reply);
  // A pair takes at least 28 + 4 = 32 bytes.
  const uint32_t n = readCount(in, kMinTokenInfo + kMinPresharedKeyInfo);
  keys.resize(n);
  tokens.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    PKCS11::ReadWire(in, tokens[i]);
    in.readString(keys[i].name);
  }
  return true;
}

bool VpnCertsController::CreatePresharedKey(const PKCS11::TokenInfo& token, const std::string& name,
                                            const std::string& value) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kCreatePresharedKey, {});
  // The 256 bytes are an allowance for the token and the length fields. Should the token need
  // more, the stream wipes the old buffer as it grows.
  request.payload.reserve(name.size() + value.size() + 256);
  CommandStreamOut out(request.payload, CommandStreamOut::WipeOnGrowth{});
  PKCS11::WriteWire(out, token);
  out.writeString(name);
  out.writeString(value);
  if (!run(request)) return false;
  return CommandStreamIn(request.reply).readBool();
}

bool VpnCertsController::DeletePresharedKey(const PKCS11::TokenInfo& token, const PresharedKeyInfo& key) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kDeletePresharedKey, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  out.writeString(key.name);
  return run(request);
}

// Fills parallel lists from a reply in two parts, a counted one and a tail that runs to the end of
// the reply. The count therefore covers only the first part, and the lists may end up longer than
// it.
bool VpnCertsController::EnumCRLs(std::vector<CRLInfo>& crls, std::vector<PKCS11::TokenInfo>& tokens) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kEnumCRLs, {});
  if (!run(request) || request.reply.empty()) return false;
  CommandStreamIn in(request.reply);
  const uint32_t n = readCount(in, kMinTokenInfo + kMinCRLInfo);
  crls.resize(n);
  tokens.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    PKCS11::ReadWire(in, tokens[i]);
    ReadCRLInfo(in, crls[i]);
  }
  // The daemon's downloaded CRLs follow without a count.
  while (in.remaining() > 0) {
    // Both records are read before either is stored, so a tail that breaks off midway throws
    // without leaving the two lists at different lengths.
    PKCS11::TokenInfo token;
    CRLInfo crl;
    PKCS11::ReadWire(in, token);
    ReadCRLInfo(in, crl);
    tokens.push_back(std::move(token));
    crls.push_back(std::move(crl));
  }
  return true;
}

bool VpnCertsController::DeleteCRL(const PKCS11::TokenInfo& token, const CRLInfo& crl) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kDeleteCRL, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  WriteCRLInfo(out, crl);
  return run(request);
}

// Unlike the Enum operations, this one empties both lists first, so after a plain failure the
// caller never sees an older chain. Here too tokens[i] holds chain[i].
bool VpnCertsController::GetCertChain(const PKCS11::TokenInfo& token, const CertInfo& cert,
                                      std::vector<PKCS11::TokenInfo>& tokens, std::vector<CertInfo>& chain) {
  tokens.clear();
  chain.clear();
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kGetCertChain, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  WriteCertInfo(out, cert);
  if (!run(request) || request.reply.empty()) return false;
  CommandStreamIn in(request.reply);
  (void)in.readU32();  // how the chain ended; the lists say what the caller shows
  const uint32_t n = readCount(in, kMinTokenInfo + kMinCertInfo);
  for (uint32_t i = 0; i < n; ++i) {
    PKCS11::TokenInfo holder;
    CertInfo link;
    PKCS11::ReadWire(in, holder);
    ReadCertInfo(in, link);
    tokens.push_back(std::move(holder));
    chain.push_back(std::move(link));
  }
  return true;
}

// `cert` works both ways: it is sent to name the certificate and then overwritten with the record
// the daemon returns, so a caller that needs the old one has to keep a copy.
bool VpnCertsController::GetCertDetails(const PKCS11::TokenInfo& token, CertInfo& cert, CertExtentions& extensions,
                                        std::string& text) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kGetCertDetails, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  WriteCertInfo(out, cert);
  if (!run(request) || request.reply.empty()) return false;
  CommandStreamIn in(request.reply);
  ReadCertInfo(in, cert);
  ReadCertExtentions(in, extensions);
  in.readString(text);
  return true;
}

// False means either that the daemon found the certificate invalid or that it gave no answer. Only
// an answer replaces `verdict`, so clearing it before the call helps to tell the two apart.
bool VpnCertsController::VerifyCert(const PKCS11::TokenInfo& token, const CertInfo& cert, uint32_t crlMode,
                                    std::string& verdict) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kVerifyCert, {});
  CommandStreamOut out(request.payload);
  PKCS11::WriteWire(out, token);
  WriteCertInfo(out, cert);
  out.writeU32(crlMode);
  if (!run(request) || request.reply.empty()) return false;
  CommandStreamIn in(request.reply);
  const bool valid = in.readBool();
  in.readString(verdict);
  return valid;
}

bool VpnCertsController::ReloadAll(bool flag) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kReloadAll, {});
  // The stream is a temporary, but it writes into the request's payload, which stays.
  CommandStreamOut(request.payload).writeBool(flag);
  return run(request);
}

bool VpnCertsController::EnumCertificates(uint32_t selector, std::vector<CertInfo>& certs,
                                          std::vector<PKCS11::TokenInfo>& tokens) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_CERTIFICATES, kEnumCertificates, {});
  CommandStreamOut(request.payload).writeU32(selector);
  if (!run(request) || request.reply.empty()) return false;
  CommandStreamIn in(request.reply);
  // At least 28 + 53 = 81 bytes per pair, so a reply with 800 bytes after the count can announce
  // nine certificates at most.
  const uint32_t n = readCount(in, kMinTokenInfo + kMinCertInfo);
  certs.resize(n);
  tokens.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    PKCS11::ReadWire(in, tokens[i]);
    ReadCertInfo(in, certs[i]);
  }
  return true;
}

// Asks the token module over the certificate session. This works because the module is named in
// each request and is not tied to the session, and it spares the controller a second one.
bool VpnCertsController::GetTokensList(std::vector<PKCS11::TokenInfo>& tokens) {
  if (!session_) return false;
  SendCommandProgress request(session_, MODULE_TOKENS, kTokensList, {});
  if (!run(request)) return false;
  CommandStreamIn in(request.reply);
  in.readList(
      tokens, [](CommandStreamIn& s, PKCS11::TokenInfo& t) { PKCS11::ReadWire(s, t); }, kMinTokenInfo);
  return true;
}
