// The event manager's data blocks for the engine.
#include <wiring/daemon_neighbours.h>

#include <notifyhub/notifyhub.h>

#include <cstdint>

namespace {

// Forwards the engine's block requests to the event manager's global functions; the leading ::
// keeps each override from calling itself. One function-local instance serves every caller.
class DaemonDataBlocks final : public IkeDataBlocks {
public:
  uint8_t* EM_AllocateData(uint32_t size) override { return static_cast<uint8_t*>(::EM_AllocateData(size)); }
  void EM_FreeData(uint8_t* block) override { ::EM_FreeData(block); }
};

}  // namespace

IkeDataBlocks& ike_daemon_data_blocks() {
  static DaemonDataBlocks instance;
  return instance;
}
