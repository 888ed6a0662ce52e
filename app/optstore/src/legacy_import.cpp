// One-time import of the older settings form "localsettings.xml" from the variable-data folder.
#include <basecore/chpair.h>
#include <basecore/mldoc.h>
#include <basecore/numtext.h>
#include <basecore/ttt.h>
#include <dirmap/dirmap.h>
#include <optstore/groups.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

namespace ZOZIDUV::Server {

namespace {

std::string legacyXmlPath() { return std::string(systemVarDir()) + "localsettings.xml"; }

// An element's text with its entities decoded (the raw text when they cannot be); empty for <x/>.
std::string elementText(MLDoc& doc, MLDoc::Token& token) {
  if (token.closes) return {};
  const ChPair raw = doc.content(token);
  std::string text;
  try {
    doc.convertEscape(raw, text);
  } catch (const TTT&) {
    text = raw.std();
  }
  return text;
}

void store(TextParam& p, const std::string& v) { p.set(v); }  // a text with a line break is left out

void store(EnumParam& p, int32_t v) { p.set(v); }

}  // namespace

int32_t legacyNattPolicy(const char* text) {
  int v = 0;
  if (!strtoint(text, &v)) v = 0;
  switch (v) {
    case 0:
      return 0;
    case 2:
      return 1;
    case 3:
      return 3;
    case 101:
      return 132;
    case 102:
      return 129;
    case 103:
      return 131;
    default:
      return 4;
  }
}

void Server_t::readLegacyXml(const std::string& path) {
  MLDoc doc;
  doc.load(path.c_str());
  MLDoc::Token token;
  MLDoc::ChildIterator roots(&doc, token);
  while (roots("LocalSettings")) {
    MLDoc::ChildIterator modules(&doc, token);
    while (modules("Module")) {
      const ChPair module = doc.getAttributeValue(token, "Name");
      if (module == "USER_ACT_MODULE_ID") {
        std::optional<std::string> sourceType;
        std::optional<std::string> source;
        MLDoc::ChildIterator params(&doc, token);
        while (params("Param")) {
          const ChPair key = doc.getAttributeValue(token, "Name");
          if (key == "POLICY_SOURCE_TYPE") {
            sourceType = elementText(doc, token);
          } else if (key == "POLICY_SOURCE") {
            source = elementText(doc, token);
          } else if (key == "LOCAL_CERT_FOR_PM_SUBJECT") {
            store(POLICY.LOCAL_CERT_SUBJECT, elementText(doc, token));
          } else if (key == "PMS_LOG_LEVEL") {
            const std::string level = elementText(doc, token);
            store(POLICY.PMP_LOGLEVEL, MLDoc::getInt32(ChPair(level.c_str(), static_cast<int>(level.size()))));
          }
        }
        if (sourceType && source) {
          if (*sourceType == "1") {
            store(POLICY.SYSTEM_LSP_SOURCE, 2);  // SOURCE_PMP
            store(POLICY.PMP_SERVERS, *source);
            store(POLICY.PMP_AUTH, 0);    // PMPAUTH_SIG
            store(POLICY.PMP_IDTYPE, 4);  // PMPID_DN
            store(POLICY.PMP_IDDATA, "");
          } else if (*sourceType == "2") {
            store(POLICY.SYSTEM_LSP_FROM_FILE, *source);
            store(POLICY.SYSTEM_LSP_SOURCE, 1);  // SOURCE_FILE
          }
        }
      } else if (module == "ISAKMP_MODULE_ID") {
        MLDoc::ChildIterator params(&doc, token);
        while (params("Param")) {
          if (doc.getAttributeValue(token, "Name") == "ike_nat_t_policy")
            store(IKE.NATT_POLICY, legacyNattPolicy(elementText(doc, token).c_str()));
        }
      }
    }
  }
}

bool Server_t::importLegacyXml() {
  const std::string path = legacyXmlPath();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  try {
    readLegacyXml(path);
  } catch (const TTT&) {
    // A malformed document: what was read before the fault stays.
  }
  // Imported once: the next save writes the settings file.
  unlink(path.c_str());
  return true;
}

}  // namespace ZOZIDUV::Server
