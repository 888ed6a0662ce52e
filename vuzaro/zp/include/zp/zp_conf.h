// The plug-in configuration's algorithm query as the daemon asks it: which crypto plug-in, at user or at kernel
// level, offers an algorithm.
#pragma once

#include <cstdint>
#include <zp/export.h>

#include <zp/zp_record.h>

// Location flag of a kernel plug-in.
inline constexpr uint32_t kZpConfKernel = 0x80000000u;

// (0, the request and answer, 0, location flag): the request (Id, Type as the usage class, Mode, KeyLength,
// OutputLength) is asked of the plug-in configuration at the level the location flag gives (its level bits are
// set from it). Kernel level: the built-in algorithms and the loaded kernel plug-ins. User level: the loaded user
// plug-ins, then this core's own algorithms. 1 when one offers it, and the record is filled (PluginParam, UseLimit,
// Name, Flags); 12 when none does; 10 for a record that asks for nothing.
ZP_API int32_t ZP_Conf_GetAlg(uint32_t reserved, ZPAlgRecord& record, uint32_t reserved2, uint32_t location);
