// The plug-in configuration's algorithm query: which crypto plug-in, at user or at kernel level, offers an
// algorithm. For now it answers from the crypto-provider core's own algorithms at user level and finds nothing at
// kernel level; the plug-in database takes its place when it exists.
#pragma once

#include <cstdint>
#include <zp_conf/export.h>

#include <zp/zp_record.h>

// Location flag of a kernel plug-in.
inline constexpr uint32_t kZpConfKernel = 0x80000000u;

// (0, the request and answer, 0, location flag): 1 when an algorithm of that location offers what the record asks
// (Id, Type as the usage class, Mode, KeyLength, OutputLength), and the record is filled (PluginParam, UseLimit,
// Name, Flags); 12 when none does; 10 for a record that asks for nothing.
ZP_CONF_API int32_t ZP_Conf_GetAlg(uint32_t reserved, ZPAlgRecord& record, uint32_t reserved2, uint32_t location);
