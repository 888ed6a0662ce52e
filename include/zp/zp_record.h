// The algorithm descriptor and the status codes shared by the crypto-provider core, the plug-in
// configuration library, the packet driver and the front ends. Fixed little-endian layouts: they are
// written to files and carried over the command bridge.
#pragma once

#include <cstddef>
#include <cstdint>

// One algorithm: Id (which algorithm), Type (what kind of operation), Mode (how it is applied), then
// the plug-in's size words, the display name and the flags.
struct ZPAlgRecord {
  uint32_t Id;              // 0: algorithm number (the vocabulary's type number)
  uint32_t Type;            // 4: kind of operation (ZPAlgType)
  uint32_t Mode;            // 8: mode of operation (the vocabulary's mode number)
  uint32_t PluginParam;     // 12: handed back to the caller by a lookup
  uint32_t KeySize1;        // 16
  uint32_t KeySize2;        // 20
  uint32_t KeyLength;       // 24: key length in bytes asked for by the caller
  uint32_t Size2a;          // 28
  uint32_t Size2b;          // 32
  uint32_t Size2c;          // 36
  uint32_t OutputLength;    // 40: MAC or integrity tag length in bytes
  uint32_t IvLength;        // 44
  uint32_t ExtraKeyLength;  // 48: salt bytes that follow the key
  uint32_t UseLimit;        // 52
  char Name[96];            // 56
  uint32_t Flags;           // 152
};
static_assert(sizeof(ZPAlgRecord) == 156);
static_assert(offsetof(ZPAlgRecord, KeyLength) == 24);
static_assert(offsetof(ZPAlgRecord, OutputLength) == 40);
static_assert(offsetof(ZPAlgRecord, ExtraKeyLength) == 48);
static_assert(offsetof(ZPAlgRecord, Name) == 56);
static_assert(offsetof(ZPAlgRecord, Flags) == 152);

// Values of ZPAlgRecord::Type.
enum ZPAlgType : uint32_t {
  ZP_TYPE_CIPHER = 1,
  ZP_TYPE_COMPRESSION = 2,
  ZP_TYPE_HASH = 3,
  ZP_TYPE_KEYGEN = 4,
  ZP_TYPE_MAC = 64,
  ZP_TYPE_AEAD = 65,
};

// Bits of ZPAlgRecord::Flags.
enum ZPAlgFlags : uint32_t {
  ZP_ALG_KERNEL = 0x1,
  ZP_ALG_USER = 0x2,
  ZP_ALG_ENABLED = 0x4,
  ZP_ALG_MULTICORE = 0x8,
  ZP_ALG_DRIVER_OWNED = 0x80,
  ZP_ALG_ACTIVE = 0x100,
};

// Status codes: 1 is success, every other value a failure.
enum ZPStatus : int32_t {
  ZP_OK = 1,
  ZP_ERR_NOT_SUPPORTED = 2,
  ZP_ERR_INTERNAL = 3,
  ZP_ERR_INCONSISTENT_TEMPLATE = 4,
  ZP_ERR_INVALID_HANDLE = 5,
  ZP_ERR_BAD_HANDLE = 6,
  ZP_ERR_BUFFER_TOO_SMALL = 7,
  ZP_ERR_WEAK_KEY = 8,
  ZP_ERR_NO_MEMORY = 9,
  ZP_ERR_BAD_PARAMETERS = 10,
  ZP_ERR_BAD_DEVICE_HANDLE = 11,
  ZP_ERR_NOT_FOUND = 12,
  ZP_ERR_NOT_FOUND_CFG = 13,
  ZP_ERR_CANT_OPEN_DRIVER = 14,
  ZP_ERR_NOT_EQUAL = 15,
  ZP_ERR_CANT_LOAD_LIBRARY = 16,
  ZP_ERR_CANT_GET_PROC = 17,
  ZP_ERR_ALREADY_EXISTS = 18,
  ZP_ERR_FAILURE = 19,
  ZP_ERR_IOCTL = 20,
  ZP_ERR_YOU_USER = 21,
  ZP_ERR_CANT_GET_VALUE = 22,
  ZP_ERR_CANT_GET_KEY = 23,
  ZP_ERR_CANT_INIT = 24,
  ZP_ERR_CANT_CREATE = 25,
  ZP_ERR_CANT_OPEN = 26,
  ZP_ERR_CANT_CLOSE = 27,
  ZP_ERR_CANT_COPY = 28,
  ZP_ERR_CANT_DELETE = 29,
  ZP_ERR_CANT_ADD = 30,
  ZP_ERR_MUST_REBOOT = 31,
  ZP_ERR_BAD_CFG_FILE = 32,
  ZP_ERR_CANT_WRITE_CFG = 33,
  ZP_ERR_BAD_FLAGS = 34,
  ZP_ERR_NOT_LOADED = 35,
  ZP_ERR_REF_COUNT = 36,
  ZP_ERR_CANT_GET_PLUGIN_CONF = 37,
  ZP_ERR_LOAD_PLUGIN = 38,
  ZP_ERR_UNLOAD_PLUGIN = 39,
  ZP_ERR_INSTALL_DRIVER = 40,
  ZP_ERR_OPEN_DRIVER = 41,
  ZP_ERR_DRIVER_IOCTL = 42,
  ZP_ERR_START_DRIVER = 43,
  ZP_ERR_STOP_DRIVER = 44,
  ZP_ERR_DELETE_DRIVER = 45,
  ZP_ERR_DUPLICATED_DRIVER = 46,
  ZP_ERR_FILE_INSTALL = 47,
  ZP_ERR_FILE_LOCK = 48,
  ZP_ERR_FILE_DELETE = 49,
  ZP_ERR_TWIN_ALGORITHMS = 50,
  ZP_ERR_ALG_NOT_FOUND = 51,
  ZP_ERR_NOT_LOADED2 = 52,
  ZP_ERR_ERROR_NAME = 53,
  ZP_ERR_NOT_INITIALIZED = 54,
  ZP_ERR_KEY_NOT_FOUND = 55,
};

// The constant text of a status code from 1 to 55, null for any other code.
inline const char* zp_status_text(int32_t code) {
  static const char* const texts[] = {"Success",
                                      "Not supported",
                                      "Internal error",
                                      "Inconsistence template",
                                      "Invalid handle",
                                      "Bad handle",
                                      "Not enough output buffer size",
                                      "Weak key for this cryptoalgorithm",
                                      "Not enough memory",
                                      "Bad parameters",
                                      "Bad device handle",
                                      "Result for look up: not found",
                                      "Result for look up: not found cfg file",
                                      "Can't open driver",
                                      "Value not equal",
                                      "Can't load library",
                                      "Can't get proc address from library",
                                      "Already exist",
                                      "Failure",
                                      "Error ioctl call",
                                      "You user",
                                      "Can't get value",
                                      "Can't get key",
                                      "Can't init",
                                      "Can't create",
                                      "Can't open",
                                      "Can't close",
                                      "Can't copy",
                                      "Can't delete",
                                      "Can't add",
                                      "You must reboot",
                                      "Bad cfg file",
                                      "Can't write cfg",
                                      "Bad flags",
                                      "Not loaded",
                                      "Ref count",
                                      "Can't get plugin conf",
                                      "Load plugin error",
                                      "Unload plugin error",
                                      "Install driver error",
                                      "Open driver error",
                                      "Driver ioctl error",
                                      "Start driver error",
                                      "Stop driver error",
                                      "Delete driver error",
                                      "Duplicated driver",
                                      "File install error",
                                      "File lock error",
                                      "File delete error",
                                      "Twin algorithms",
                                      "Algorithm not found",
                                      "Not loaded(2)",
                                      "Error name",
                                      "Not initialized",
                                      "Key not found"};
  static_assert(sizeof(texts) / sizeof(texts[0]) == 55);
  if (code < 1 || code > 55) return nullptr;
  return texts[code - 1];
}

// The six values a plug-in supplies for each algorithm; for a kernel plug-in they are kernel addresses that user
// mode only stores and forwards. Slot 5 is the owning plug-in's control block, not a function.
struct ZPKernelAlgOps {
  uint64_t Open;
  uint64_t Param;
  uint64_t Close;
  uint64_t Forward;
  uint64_t Backward;
  uint64_t Owner;
};
static_assert(sizeof(ZPKernelAlgOps) == 48);

// The key argument of an open.
struct ZPKeyDescriptor {
  uint16_t Type;
  uint8_t Unused1[6];
  uint64_t Value;
  uint16_t Length;
  uint8_t Unused2[6];
};
static_assert(sizeof(ZPKeyDescriptor) == 24);

enum ZPKeyDescriptorType : uint16_t {
  ZPA_BLOB = 0x1001,
  ZPA_DATA = 0x1002,
  ZPA_HCRYPTKEY = 0x8001,
  ZPA_HCRYPTHASH = 0x8002,
  ZPA_HCRYPTKEYMAT = 0x8003,
};

// An algorithm as the plug-in database keeps it.
struct ZPAlgEntry {
  ZPAlgRecord Alg;       // 0
  uint32_t Unused1;      // 156
  ZPKernelAlgOps Ops;    // 160
  uint32_t KernelIndex;  // 208: 1-based position in the kernel twin's table, 0 when none
  uint32_t Unused2;      // 212
};
static_assert(sizeof(ZPAlgEntry) == 216);
static_assert(offsetof(ZPAlgEntry, Ops) == 160);
static_assert(offsetof(ZPAlgEntry, KernelIndex) == 208);

// An opened algorithm, and the row of a plug-in's own algorithm table.
struct ZPAlgInstance {
  ZPAlgRecord Alg;       // 0
  uint32_t Unused1;      // 156
  ZPKernelAlgOps Ops;    // 160
  uint64_t State;        // 208: set by the plug-in's open, cleared by its close
  uint64_t Reserved;     // 216
  uint32_t KernelIndex;  // 224
  uint32_t Unused2;      // 228
};
static_assert(sizeof(ZPAlgInstance) == 232);
static_assert(offsetof(ZPAlgInstance, State) == 208);
static_assert(offsetof(ZPAlgInstance, KernelIndex) == 224);

// How a plug-in describes itself.
struct ZPPluginHeader {
  char Name[256];         // 0
  uint32_t VersionMajor;  // 256
  uint32_t VersionMinor;  // 260
  char Date[8];           // 264: "YYYYMMDD", no terminator
  char Company[256];      // 272
  uint32_t Flags;         // 528: ZPPluginFlags
  uint32_t AlgCount;      // 532
};
static_assert(sizeof(ZPPluginHeader) == 536);
static_assert(offsetof(ZPPluginHeader, Date) == 264);
static_assert(offsetof(ZPPluginHeader, Flags) == 528);

// A plug-in of the database. The handles and entries at the end mean something only in the process that filled
// them; receivers ignore them.
struct ZPPluginRecord {
  ZPPluginHeader Header;    // 0
  uint32_t ActiveAlgs;      // 536
  uint32_t OpenInstances;   // 540
  uint32_t FirstAlg;        // 544
  char Service[64];         // 548
  char Path[516];           // 612
  uint64_t Device;          // 1128: all bits set when none
  uint64_t Module;          // 1136
  uint64_t GetPluginConf;   // 1144
  uint64_t GetProvider;     // 1152
  uint64_t ReturnProvider;  // 1160
  uint64_t SetPlgCryptKey;  // 1168
  uint64_t InitPluginRNG;   // 1176
  uint64_t CheckPluginRNG;  // 1184
};
static_assert(sizeof(ZPPluginRecord) == 1192);
static_assert(offsetof(ZPPluginRecord, Service) == 548);
static_assert(offsetof(ZPPluginRecord, Path) == 612);
static_assert(offsetof(ZPPluginRecord, Device) == 1128);

// Bits of ZPPluginHeader::Flags.
enum ZPPluginFlags : uint32_t {
  ZP_PLG_KERNEL = 0x1,
  ZP_PLG_USER = 0x2,
  ZP_PLG_ENABLE = 0x4,
  ZP_PLG_NOT_LOADED = 0x40,
  ZP_PLG_RNG_NOT_SEEDED = 0x200,
};
