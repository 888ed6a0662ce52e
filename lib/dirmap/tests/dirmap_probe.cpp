// Prints what dirmap answers in a fresh process, so the tests can choose the environment it loads
// with. Arguments are steps run in order:
//   rename | rename-bad           setProductAndVendorShortName with the right marker / a wrong last byte
//   tmpwrite | userwrite          the "ForWrite" folders
//   rm-tmp                        removes the product and vendor levels of agentTmpDir
//   unlink PATH                   removes the file PATH
//   show                          prints every text as name=value lines
#include <dirmap/dirmap.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void show() {
  struct Item {
    const char* name;
    const char* (*get)();
  } items[] = {
      {"productName", productName},
      {"vendorShortName", vendorShortName},
      {"productSpecs", productSpecs},
      {"agentBinDir", agentBinDir},
      {"agentLibDir", agentLibDir},
      {"agentEtcDir", agentEtcDir},
      {"systemEtcDir", systemEtcDir},
      {"systemVarDir", systemVarDir},
      {"systemVarEtcDir", systemVarEtcDir},
      {"agentHelpDir", agentHelpDir},
      {"systemLogDir", systemLogDir},
      {"systemTmpDir", systemTmpDir},
      {"regKeyAgentParams", regKeyAgentParams},
      {"curproc_userName", curproc_userName},
      {"agentTmpDir", agentTmpDir},
      {"userDataBaseDir_utf8", userDataBaseDir_utf8},
      {"userDataDir_utf8", userDataDir_utf8},
      {"userDataCommonDir_utf8", userDataCommonDir_utf8},
      {"agentMachineId", agentMachineId},
  };
  for (const Item& item : items) std::printf("%s=%s\n", item.name, item.get());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "rename" || step == "rename-bad") {
      char marker[DIRMAP_PRODUCT_MARKER_SIZE];
      std::memcpy(marker, DIRMAP_PRODUCT_MARKER, sizeof marker);
      if (step == "rename-bad") marker[15] ^= 1;
      setProductAndVendorShortName("Other Product", "OtherVendor", marker);
    } else if (step == "tmpwrite") {
      std::printf("agentTmpDirForWrite=%s\n", agentTmpDirForWrite());
    } else if (step == "userwrite") {
      std::printf("userDataDirForWrite_utf8=%s\n", userDataDirForWrite_utf8());
      std::printf("userDataCommonDirForWrite_utf8=%s\n", userDataCommonDirForWrite_utf8());
      std::printf("userLogDir_utf8=%s\n", userLogDir_utf8());
    } else if (step == "rm-tmp") {
      std::string product = agentTmpDir();
      product.pop_back();
      std::string vendor = product.substr(0, product.rfind('/'));
      if (rmdir(product.c_str()) != 0 || rmdir(vendor.c_str()) != 0) return 2;
    } else if (step == "unlink" && i + 1 < argc) {
      if (unlink(argv[++i]) != 0) return 2;
    } else if (step == "show") {
      show();
    } else {
      return 1;
    }
  }
  return 0;
}
