// One negotiated (or proposed) transform of an SA as the engine hands it to the policy for rating: the ids it
// carries, the lifetimes it asks for, and the values the policy writes back.
#pragma once

#include <zp/alg_vocabulary.h>

#include <cstdint>

struct IkeSaTransform {
  uint32_t protocol = 0;   // proposal protocol kind: 1 AH, 2 ESP, 4 IPcomp, 8 IKE
  uint32_t mode = 0;       // low 4 bits: 1 tunnel, 2 transport
  IkeAlgId integrity = 0;  // 1: no integrity
  IkeAlgId cipher = 0;
  IkeAlgId compression = 0;
  IkeAlgId prf = 0;
  IkeAlgId ke = 0;
  IkeAlgId ake[7] = {};
  // What the proposal asks for; 0 is no limit.
  uint32_t requestedSeconds = 0;
  uint64_t requestedTraffic = 0;  // kilobytes
  // Written by the policy when the transform fits.
  uint32_t lifeSeconds = 0;
  uint64_t lifeTraffic = 0;  // kilobytes
  uint32_t exchangeLimit = 0;
  // The key exchange and additional key exchanges of the IKE SA that carries a Child SA.
  IkeAlgId carrierKe = 0;
  IkeAlgId carrierAke[7] = {};

  IkeAlgId saKe() const { return carrierKe; }
  IkeAlgId saAke(uint32_t number) const { return number >= 1 && number <= 7 ? carrierAke[number - 1] : 0; }
};
