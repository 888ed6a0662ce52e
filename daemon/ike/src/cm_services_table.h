// The preshared-key table behind the stand-in of CM::GetPresharedKeyByName.
#pragma once

#include <string>

namespace CM {

void SetPresharedKey(const std::string& name, const std::string& key);
void ClearPresharedKeys();

}  // namespace CM
