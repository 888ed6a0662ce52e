// dirmap (also built as "paths"): product identity, installation folders and the helpers that
// create files and folders with the system's restrictive permissions.
//
// Every function has C linkage. Returned texts belong to the library and stay valid until it is
// unloaded; callers copy what they keep. Folder texts end with '/'.
//
// Folder map (R = the environment variable VELTRAN_ROOT when set, else empty; read at load):
//   agentBinDir                                   folder of the running executable (B/bin/)
//   agentLibDir                                   its sibling B/lib/: libraries, plug-ins, their data files
//   agentEtcDir, systemEtcDir                     R/etc/veltran/
//   systemVarDir, systemVarEtcDir                 R/var/lib/veltran/
//   systemLogDir                                  R/var/log/veltran/
//   agentHelpDir                                  R/usr/share/doc/veltran/help/
//   systemTmpDir (the private runtime folder)     R/run/veltran/; for a process that is not root and
//                                                 runs without VELTRAN_ROOT: $XDG_RUNTIME_DIR/veltran/
//   per-user base                                 $XDG_DATA_HOME, else ~/.local/share
#pragma once

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#include <dirmap/export.h>

// The 16 bytes a program puts at the start of the area it passes to setProductAndVendorShortName.
#define DIRMAP_PRODUCT_MARKER "VT-DIRMAP-RENAME"
#define DIRMAP_PRODUCT_MARKER_SIZE 16

// Identity.
DIRMAP_API const char* productName(void);
DIRMAP_API const char* vendorShortName(void);
DIRMAP_API const char* vendorName(void);
DIRMAP_API const char* productVendor(void);
DIRMAP_API const char* productVersion(void);
DIRMAP_API const char* productBuild(void);
DIRMAP_API const char* productBuildDate(void);
DIRMAP_API const char* productCpu(void);
DIRMAP_API const char* productOs(void);
DIRMAP_API const char* productTarget(void);
DIRMAP_API const char* productSpecs(void);
// "MAC:XX-XX-XX-XX-XX-XX" of the Ethernet interface with the lowest index that has a non-zero
// address (loopback excluded); empty when there is none. Built at the first call.
DIRMAP_API const char* agentMachineId(void);
// Replaces the product name and vendor short name when the first DIRMAP_PRODUCT_MARKER_SIZE bytes
// at marker equal DIRMAP_PRODUCT_MARKER; otherwise (or for a null text) changes nothing.
DIRMAP_API void setProductAndVendorShortName(const char* product, const char* vendor, const void* marker);

// Folders built at load.
DIRMAP_API const char* agentBinDir(void);
DIRMAP_API const char* agentEtcDir(void);
DIRMAP_API const char* agentLibDir(void);
DIRMAP_API const char* systemEtcDir(void);
DIRMAP_API const char* systemVarDir(void);
DIRMAP_API const char* systemVarEtcDir(void);
DIRMAP_API const char* agentHelpDir(void);
DIRMAP_API const char* systemLogDir(void);
DIRMAP_API const char* systemTmpDir(void);
// The registry key of the parameters, relative to the local-machine root: SOFTWARE\<vendor>\VELTRAN Client.
DIRMAP_API const char* regKeyAgentParams(void);
DIRMAP_API const char* curproc_userName(void);

// Vendor and product folders, built at the first call (V = vendorShortName, P = productName then).
DIRMAP_API const char* agentTmpDir(void);  // systemTmpDir + V/P/
// Every call creates (when missing) the runtime folder, V and V/P, each as a private folder. When a
// level is not a private folder of this user (a symlink, another owner, writable by others), the
// result is the empty text and nothing is created below it.
DIRMAP_API const char* agentTmpDirForWrite(void);
DIRMAP_API const char* userDataBaseDir_utf8(void);  // base/V/
DIRMAP_API const char* userDataDir_utf8(void);      // base/V/P/
// The two ForWrite functions give the paths of userDataDir_utf8 and userDataCommonDir_utf8. Every call until
// it worked creates the missing levels of the base (0700), then V and V/P (or V/Common) as private folders; a
// folder that cannot be made leaves the path as it is. The result is the empty text only while V or the last
// level exists but is not a private folder of this user.
DIRMAP_API const char* userDataDirForWrite_utf8(void);
DIRMAP_API const char* userDataCommonDir_utf8(void);  // base/V/Common/
DIRMAP_API const char* userDataCommonDirForWrite_utf8(void);
DIRMAP_API const char* userLogDir_utf8(void);  // userDataDirForWrite_utf8 + log/ (not created)

// Permissions. Paths are UTF-8. The file functions create the file empty when it does not exist
// (never through a symlink) and leave an existing regular file as it is. Each returns false when the
// file or folder neither existed nor could be created, or when the path is a symlink.
DIRMAP_API bool agent_fs_chmod_rw_usr(const char* path);        // owner only: 0600
DIRMAP_API bool agent_fs_chmod_rw_usr_r_oth(const char* path);  // 0644
// A new file gets the owner, group and mode of the model; without a readable model, as agent_fs_chmod_rw_usr.
DIRMAP_API bool agent_fs_chmod_bak_rw_usr(const char* path, const char* model);
DIRMAP_API bool agent_fs_mkdir_if_not_exist_rwx_usr(const char* path);  // 0700
DIRMAP_API bool agent_fs_mkdir_if_not_exist_inherit(const char* path);  // 0755 less the umask
// Creates every missing level of an absolute folder path: new levels above the last get 0755, a new last level
// exactly `mode`. Levels it creates, and the last level, are never entered through a symlink; levels that existed
// before are the system's and are taken as they are. False (errno set) when a level cannot be made or entered.
DIRMAP_API bool agent_fs_mkdir_path(const char* path, unsigned mode);
// Creates the folder 0700 when missing; true only when it is then a real folder (not a symlink)
// owned by this process's user and writable by nobody else. Used for runtime and per-user folders.
DIRMAP_API bool agent_fs_private_dir(const char* path);

#ifdef __cplusplus
}
#endif
