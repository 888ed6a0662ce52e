#pragma once
// The Python interpreter and the shared Python test helpers (tests/support/python).
#include <string>

namespace vt_test {

// The path of python3, or empty when it is missing.
std::string python();
// The folder of the shared Python helpers, to put on a script's import path (PYTHONPATH).
std::string pythonHelperDir();
// The independent command-bridge client, "bridge_client.py".
std::string bridgeClientScript();

}  // namespace vt_test
